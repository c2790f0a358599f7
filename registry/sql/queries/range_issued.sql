-- The issued tickets near the range, per quarter-hour of their issue (so
-- that the report puts them on its own days, in any zone) and what became
-- of them (used, voided, expired or waiting) by the report's time ($3, Unix time in ms); those that expired
-- long ago are in the archive, with their claims.
SELECT (floor(extract(epoch FROM t.issued_at) / 900) * 900000)::bigint, t.station, t.fate,
  count(*), sum(t.balls)
FROM (
  SELECT i.issued_at, i.balls, c.station,
    CASE WHEN c.ticket IS NOT NULL THEN 'used'
         WHEN i.voided_at IS NOT NULL THEN 'voided'
         WHEN i.valid_until <= to_timestamp($3::bigint / 1000.0) THEN 'expired'
         ELSE 'waiting' END
  FROM teevend.issued i LEFT JOIN teevend.claims c ON c.ticket = i.ticket
  WHERE i.issued_at >= $1::date - 2 AND i.issued_at < $2::date + 3
  UNION ALL
  SELECT a.issued_at, a.balls, a.station,
    CASE WHEN a.station IS NOT NULL THEN 'used'
         WHEN a.voided_at IS NOT NULL THEN 'voided' ELSE 'expired' END
  FROM teevend.archive a
  WHERE a.issued_at >= $1::date - 2 AND a.issued_at < $2::date + 3
) AS t(issued_at, balls, station, fate)
GROUP BY 1, 2, 3
ORDER BY 1, t.station COLLATE "C", 3
