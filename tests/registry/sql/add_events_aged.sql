-- Events of range-1 of the ids $2 to $3, the interval $1 before the registry's now.
INSERT INTO teevend.events (station, record, id, at, day, kind)
SELECT 'range-1', 1, g, floor(extract(epoch FROM now() - $1::interval) * 1000)::bigint,
  '2025-01-01', 'start'
FROM generate_series($2::bigint, $3::bigint) AS g
