-- The claims the station $1 is counted.
SELECT claims FROM teevend.station_claims WHERE name = $1
