-- teevend-registry status: the ball cards (at most $1) whose balance is not
-- the sum of their ledger's rows: the card, its balance, the sum. A card
-- whose ledger prune folded holds 0, as its rows did.
SELECT c.card, c.balance, coalesce(s.balls, 0)
FROM teevend.cards c
LEFT JOIN (SELECT card, sum(balls) AS balls FROM teevend.card_ledger GROUP BY card) s
  ON s.card = c.card
WHERE c.balance <> coalesce(s.balls, 0)
ORDER BY c.card COLLATE "C" LIMIT $1
