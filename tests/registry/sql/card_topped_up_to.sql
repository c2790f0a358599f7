-- The ledger's row of the ball card $1 topped up to $2 balls.
INSERT INTO teevend.card_ledger (card, kind, balls)
SELECT card, 'topped_up', $2 - balance
FROM teevend.cards
WHERE card = $1
