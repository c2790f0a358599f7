-- The last ledger row of the kind $1, 0 if none.
SELECT coalesce(max(id), 0) FROM teevend.card_ledger WHERE kind = $1
