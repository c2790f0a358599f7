-- The number of items set aside for the station $1.
SELECT count(*) FROM teevend.set_aside WHERE station = $1
