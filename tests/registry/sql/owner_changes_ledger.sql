-- The ledger's rows changed, which no one may.
UPDATE teevend.card_ledger SET balls = balls + 1
