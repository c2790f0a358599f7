-- The card $1's draws in its ledger, as "kind balls station", in order.
SELECT string_agg(kind || ' ' || balls || ' ' || station, ', ' ORDER BY id)
FROM teevend.card_ledger
WHERE kind LIKE 'drawn%' AND card = $1
