-- USEDOLDTK1 issued again, its ticket if it is new.
INSERT INTO teevend.issued (ticket, balls, valid_until)
VALUES ('USEDOLDTK1', 1, now() + interval '30 days')
ON CONFLICT DO NOTHING
RETURNING ticket
