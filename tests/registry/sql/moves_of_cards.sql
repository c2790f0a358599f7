-- The moves between the cards $1 and $2 in their ledger, as "kind balls", in order.
SELECT string_agg(kind || ' ' || balls, ', ' ORDER BY id)
FROM teevend.card_ledger
WHERE card IN ($1, $2) AND kind LIKE 'moved%'
