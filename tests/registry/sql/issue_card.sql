-- The ball card $1 giving $2 balls a draw, of $3 balls, valid for the interval $4 from now
-- (NULL: for ever).
INSERT INTO teevend.cards (card, draw, balance, valid_until)
VALUES ($1, $2, $3, now() + $4::interval)
