-- The stations north-1, south-2 and west-3 of the login station.
INSERT INTO teevend.stations (name, login)
SELECT n, 'station'
FROM unnest(ARRAY['north-1', 'south-2', 'west-3']) AS n
