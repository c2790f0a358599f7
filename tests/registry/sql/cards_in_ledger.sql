-- The cards that have rows in the ledger, in order.
SELECT string_agg(DISTINCT card, ',' ORDER BY card) FROM teevend.card_ledger
