-- The ledger emptied at once, which no one may.
TRUNCATE teevend.card_ledger CASCADE
