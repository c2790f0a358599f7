-- The stations range-1, range-2 and range-3 of the login station.
INSERT INTO teevend.stations (name, login)
SELECT n, 'station'
FROM unnest(ARRAY['range-1', 'range-2', 'range-3']) AS n
