-- A ball card's ledger ($1), oldest first: when (ms), the kind, the balls,
-- the station and the draw's reference (NULL for the till's rows), and for
-- a credit back the reference of its draw.
SELECT (extract(epoch FROM l.at) * 1000)::bigint, l.kind, l.balls, l.station, l.ref, d.ref
FROM teevend.card_ledger l LEFT JOIN teevend.card_ledger d ON d.id = l.draw_id
WHERE l.card = $1
ORDER BY l.at, l.id
