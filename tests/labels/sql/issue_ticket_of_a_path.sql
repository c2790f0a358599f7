-- The ticket ../../x/y1, a path, valid for a day.
INSERT INTO teevend.issued (ticket, balls, valid_until)
VALUES ('../../x/y1', 1, now() + interval '1 day')
