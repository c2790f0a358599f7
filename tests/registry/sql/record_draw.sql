-- A draw as the station's function writes it, in one transaction: the card $1's ledger row of
-- the station $2's draw $3, $4 balls of the kind $5 at $6 (NULL: now), and its balance; its id.
WITH row AS (INSERT INTO teevend.card_ledger (card, at, recorded_at, kind, balls, station, ref)
  VALUES ($1, coalesce($6::timestamptz, now()), coalesce($6::timestamptz, now()), $5, -$4::integer,
  $2, $3) RETURNING id, card, balls), took AS (UPDATE teevend.cards c SET balance = c.balance +
  r.balls FROM row r WHERE c.card = r.card)
SELECT id
FROM row
