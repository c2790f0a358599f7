-- teevend-registry status: the ball cards (at most $1) that offline draws
-- took below zero: the card, its balance, the station and time (UTC) of its
-- latest offline draw.
SELECT c.card, c.balance, d.station, to_char(d.at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS')
FROM teevend.cards c
LEFT JOIN LATERAL (
  SELECT l.station, l.at FROM teevend.card_ledger l
  WHERE l.card = c.card AND l.kind = 'drawn_offline'
  ORDER BY l.at DESC, l.id DESC LIMIT 1) d ON true
WHERE c.balance < 0
ORDER BY c.card COLLATE "C" LIMIT $1
