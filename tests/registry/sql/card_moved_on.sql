-- The card BBBBCCCCDDDDGGGG lost and voided, its 4 balls moved on to HHHHJJJJKKKKLLLL, as the
-- till moves them: one statement each.
UPDATE teevend.cards SET voided_at = now(), moved_to = 'HHHHJJJJKKKKLLLL', balance = 0
WHERE card = 'BBBBCCCCDDDDGGGG';
UPDATE teevend.cards SET balance = 5 WHERE card = 'HHHHJJJJKKKKLLLL';
INSERT INTO teevend.card_ledger (card, kind, balls)
VALUES ('BBBBCCCCDDDDGGGG', 'moved_out', -4), ('HHHHJJJJKKKKLLLL', 'moved_in', 4);
