-- The ledger's credit back of $2 balls to the card of the draw of ledger row $1, at $3 (NULL: now).
INSERT INTO teevend.card_ledger (card, at, recorded_at, kind, balls, station, draw_id)
SELECT card, coalesce($3::timestamptz, now()), coalesce($3::timestamptz, now()), 'credited_back',
  $2::integer, station, id
FROM teevend.card_ledger
WHERE id = $1::bigint
