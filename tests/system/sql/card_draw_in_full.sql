-- The ball card's balance, and the station and balls of its draw.
SELECT c.balance || ' ' || l.station || ' ' || l.balls
FROM teevend.cards c
  JOIN teevend.card_ledger l ON l.card = c.card AND l.kind = 'drawn'
