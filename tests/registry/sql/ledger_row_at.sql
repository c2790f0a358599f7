-- The ball card $1's ledger row of $4 balls of the kind $3, at $2.
INSERT INTO teevend.card_ledger (card, at, recorded_at, kind, balls)
VALUES ($1, $2::timestamptz, $2::timestamptz, $3, $4::integer)
