-- The number of cards whose balance is not the sum of their ledger's rows.
SELECT count(*)
FROM teevend.cards c
WHERE balance <> (SELECT coalesce(sum(balls), 0) FROM teevend.card_ledger l WHERE l.card = c.card)
