-- The number of stations of the name $1.
SELECT count(*) FROM teevend.stations WHERE name = $1
