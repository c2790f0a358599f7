-- Every card with its balance and when it was voided, in order.
SELECT string_agg(card || balance || coalesce(voided_at::text, ''), ',' ORDER BY card)
FROM teevend.cards
