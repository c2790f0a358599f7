-- The range report: the ball cards' ledger near the range ($1 first day, $2
-- last), per quarter-hour of its rows' times (so that the report puts them
-- on its own days, in any zone), kind and station: the quarter's Unix time
-- in ms, the kind, the station (NULL for the till's rows), the balls. The
-- rows prune folded count as the rows they were.
SELECT (floor(extract(epoch FROM l.at) / 900) * 900000)::bigint, l.kind, l.station, sum(l.balls)
FROM (
  SELECT at, kind, station, balls FROM teevend.card_ledger
  WHERE at >= $1::date - 2 AND at < $2::date + 3
  UNION ALL
  SELECT quarter, kind, station, balls FROM teevend.card_ledger_folded
  WHERE quarter >= $1::date - 2 AND quarter < $2::date + 3
) AS l(at, kind, station, balls)
GROUP BY 1, 2, 3
ORDER BY 1, 2, l.station COLLATE "C"
