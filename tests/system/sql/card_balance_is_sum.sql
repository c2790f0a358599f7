-- Whether the ball card $1's balance is the sum of its ledger's rows.
SELECT c.balance = (SELECT sum(l.balls) FROM teevend.card_ledger l WHERE l.card = c.card)
FROM teevend.cards c
WHERE c.card = $1
