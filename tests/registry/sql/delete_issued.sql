-- Every issued ticket deleted (which a station may not).
DELETE FROM teevend.issued
