-- The number of ledger rows of the kind $1.
SELECT count(*) FROM teevend.card_ledger WHERE kind = $1
