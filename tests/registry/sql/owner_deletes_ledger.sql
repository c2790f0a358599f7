-- The ledger's rows deleted, which no one may.
DELETE FROM teevend.card_ledger
