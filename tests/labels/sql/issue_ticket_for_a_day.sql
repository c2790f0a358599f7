-- The ticket $1 of 2 balls, valid for a day.
INSERT INTO teevend.issued (ticket, balls, valid_until) VALUES ($1, 2, now() + interval '1 day')
