-- The login of the station $1.
SELECT login FROM teevend.stations WHERE name = $1
