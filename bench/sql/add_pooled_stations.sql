-- The stations scale-<$1>-0 .. scale-<$1>-<$2 - 1> of the pooler's role.
INSERT INTO teevend.stations (name, login)
SELECT 'scale-' || $1 || '-' || s, 'teevend_pool' FROM generate_series(0, $2::integer - 1) AS s
