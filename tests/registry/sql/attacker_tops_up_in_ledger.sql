-- A top-up written into the ledger by a station.
INSERT INTO teevend.card_ledger (card, kind, balls) VALUES ('BBBBBBBBBBBBBBBB', 'topped_up', 5)
