-- A claim of ticket $1 for station $2 written by the owner, now, for one ball.
INSERT INTO teevend.claims (ticket, station, claimed_at, balls) VALUES ($1, $2, now(), 1)
