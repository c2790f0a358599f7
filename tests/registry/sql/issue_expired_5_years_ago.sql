-- The ticket OLDISSUED1, expired 5 years ago.
INSERT INTO teevend.issued (ticket, balls, valid_until)
VALUES ('OLDISSUED1', 1, now() - interval '5 years')
