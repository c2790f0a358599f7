-- The ball card $1's balance and whether its ledger sums to it.
SELECT c.balance || ' ' || (c.balance = (SELECT sum(l.balls) FROM teevend.card_ledger l WHERE l.card
  = c.card))
FROM teevend.cards c
WHERE c.card = $1
