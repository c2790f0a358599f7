-- A ticket issued ($1 its code) for one ball, valid for a day.
INSERT INTO teevend.issued (ticket, balls, valid_until) VALUES ($1, 1, now() + interval '1 day')
