-- The number of records of the station $1.
SELECT count(*) FROM teevend.records WHERE station = $1
