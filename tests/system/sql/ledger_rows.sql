-- Every ledger row as "kind balls", in order.
SELECT string_agg(kind || ' ' || balls, ', ' ORDER BY id) FROM teevend.card_ledger
