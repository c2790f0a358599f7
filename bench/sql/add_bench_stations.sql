-- The many stations of the login station (bench-R-S) and the one alone
-- with a login of its own (bench-station).
INSERT INTO teevend.stations (name, login)
SELECT 'bench-' || r || '-' || s, 'station'
FROM generate_series(0, 25) AS r, generate_series(0, 255) AS s
UNION ALL SELECT 'bench-station', 'bench_station'
