-- The number of events of the station $1.
SELECT count(*) FROM teevend.events WHERE station = $1
