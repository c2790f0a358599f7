-- The ticket OLDISSUED1, expired 100 days ago.
INSERT INTO teevend.issued (ticket, balls, valid_until)
VALUES ('OLDISSUED1', 1, now() - interval '100 days')
