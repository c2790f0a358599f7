-- The ledger read by a station.
SELECT * FROM teevend.card_ledger
