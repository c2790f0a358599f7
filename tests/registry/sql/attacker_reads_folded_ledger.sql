-- The folded ledger read by a station.
SELECT * FROM teevend.card_ledger_folded
