-- The number of issued tickets.
SELECT count(*) FROM teevend.issued
