-- The number of claims of the station $1.
SELECT count(*) FROM teevend.claims WHERE station = $1
