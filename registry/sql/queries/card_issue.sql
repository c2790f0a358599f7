-- One ball card made ($1 the card, $2 its draw, $3 its balance, $4 valid
-- until in ms, NULL: until voided) with its `issued` row: none when the card
-- is there already, and then drawn again. The card's time and the row's are
-- the transaction's, one instant.
WITH made AS (
  INSERT INTO teevend.cards (card, draw, balance, valid_until)
  VALUES ($1, $2::integer, $3::integer,
          timestamptz 'epoch' + $4::bigint * interval '1 millisecond')
  ON CONFLICT (card) DO NOTHING
  RETURNING card, draw, balance, issued_at, valid_until
), issued AS (
  INSERT INTO teevend.card_ledger (card, at, kind, balls)
  SELECT card, issued_at, 'issued', balance FROM made
)
SELECT card, draw, balance, (extract(epoch FROM issued_at) * 1000)::bigint,
  (extract(epoch FROM valid_until) * 1000)::bigint
FROM made
