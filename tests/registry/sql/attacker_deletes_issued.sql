-- The issued tickets deleted by a station.
DELETE FROM teevend.issued
