-- The number of ledger rows.
SELECT count(*) FROM teevend.card_ledger
