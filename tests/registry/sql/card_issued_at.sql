-- The ball card $1 of 6 balls, 2 a draw, issued at $2 and voided at $3.
INSERT INTO teevend.cards (card, draw, balance, issued_at, voided_at)
VALUES ($1, 2, 6, $2::timestamptz, $3::timestamptz)
