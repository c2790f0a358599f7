-- A change of a ball card's balance ($1 the card, $2 the ledger's kind, $3
-- the balls, signed): its ledger row and the card's balance in one
-- statement; the balance after it.
WITH row AS (
  INSERT INTO teevend.card_ledger (card, kind, balls)
  VALUES ($1, $2, $3::integer)
  RETURNING card, balls
)
UPDATE teevend.cards c SET balance = c.balance + r.balls
FROM row r WHERE c.card = r.card
RETURNING c.balance
