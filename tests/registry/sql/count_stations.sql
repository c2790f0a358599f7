-- The number of stations.
SELECT count(*) FROM teevend.stations
