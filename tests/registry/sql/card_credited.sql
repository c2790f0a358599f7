-- The balance of the card of the draw of ledger row $1 given back $2 balls.
UPDATE teevend.cards c
  SET balance = balance + $2::integer
FROM teevend.card_ledger l
WHERE l.id = $1::bigint AND c.card = l.card
