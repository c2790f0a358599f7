-- A card's ledger row written straight into the table.
INSERT INTO teevend.card_ledger (card, kind, balls) VALUES ('BBBBCCCCDDDDFFFF', 'topped_up', 1000)
