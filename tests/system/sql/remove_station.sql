-- The station $1 removed.
DELETE FROM teevend.stations WHERE name = $1
