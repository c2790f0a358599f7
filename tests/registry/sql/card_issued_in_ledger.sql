-- The ledger's first row of the ball card $1, issued with $2 balls.
INSERT INTO teevend.card_ledger (card, kind, balls) VALUES ($1, 'issued', $2)
