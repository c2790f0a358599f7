-- The stations range-1 and range-2 of the login station.
INSERT INTO teevend.stations (name, login)
SELECT n, 'station'
FROM unnest(ARRAY['range-1', 'range-2']) AS n
