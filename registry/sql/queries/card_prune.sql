-- prune: the ledgers of at most $2 ball cards folded, each of a card that
-- holds nothing and was voided, or expired, before $1, no row of which
-- came after $1, and no draw of which is open (not ended, not credited
-- back). Its rows are added to card_ledger_folded, per quarter-hour, kind
-- and station, and then removed with their draws' ends; the card itself
-- stays, voided or expired, so that every station still refuses it. Its
-- transaction sets teevend.card_prune, which the ledger's trigger asks.
-- The cards and the rows that went.
WITH gone AS (
  SELECT c.card FROM teevend.cards c
  WHERE c.balance = 0
    AND coalesce(c.voided_at, c.valid_until) < $1::timestamptz
    AND EXISTS (SELECT 1 FROM teevend.card_ledger l WHERE l.card = c.card)
    AND NOT EXISTS (SELECT 1 FROM teevend.card_ledger l
                    WHERE l.card = c.card AND (l.at >= $1::timestamptz
                                               OR l.recorded_at >= $1::timestamptz))
    AND NOT EXISTS (SELECT 1 FROM teevend.card_ledger d
                    WHERE d.card = c.card AND d.kind = 'drawn'
                      AND NOT EXISTS (SELECT 1 FROM teevend.card_draw_ends e
                                      WHERE e.draw_id = d.id)
                      AND NOT EXISTS (SELECT 1 FROM teevend.card_ledger b
                                      WHERE b.draw_id = d.id))
  ORDER BY c.card
  LIMIT $2::integer
  FOR UPDATE OF c
), folded AS (
  INSERT INTO teevend.card_ledger_folded (quarter, kind, station, balls)
  SELECT to_timestamp(floor(extract(epoch FROM l.at) / 900) * 900), l.kind, l.station,
    sum(l.balls)
  FROM teevend.card_ledger l JOIN gone g ON g.card = l.card
  GROUP BY 1, 2, 3
), ends AS (
  DELETE FROM teevend.card_draw_ends e USING teevend.card_ledger l, gone g
  WHERE e.draw_id = l.id AND l.card = g.card
), removed AS (
  DELETE FROM teevend.card_ledger l USING gone g WHERE l.card = g.card RETURNING 1
)
SELECT (SELECT count(*) FROM gone), (SELECT count(*) FROM removed)
