-- teevend-registry status: the latest $1 open draws of earlier runs: a draw
-- whose station never said how many of its balls it gave (no end, no
-- credit back) and has run again since (its latest claim or draw is of
-- another run), so that it never will. The station, the card, the draw's
-- reference, its balls and its time (UTC).
WITH latest AS (
  SELECT DISTINCT ON (station) station, run FROM (
    SELECT station, run::text, claimed_at FROM teevend.claims WHERE run IS NOT NULL
    UNION ALL
    SELECT station, split_part(ref, '-', 1), at FROM teevend.card_ledger WHERE ref IS NOT NULL
  ) AS s(station, run, at)
  ORDER BY station, at DESC
)
SELECT d.station, d.card, d.ref, -d.balls, to_char(d.at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS')
FROM teevend.card_ledger d JOIN latest l ON l.station = d.station
WHERE d.kind = 'drawn' AND l.run <> split_part(d.ref, '-', 1)
  AND NOT EXISTS (SELECT 1 FROM teevend.card_draw_ends e WHERE e.draw_id = d.id)
  AND NOT EXISTS (SELECT 1 FROM teevend.card_ledger c WHERE c.draw_id = d.id)
ORDER BY d.at DESC, d.id DESC LIMIT $1
