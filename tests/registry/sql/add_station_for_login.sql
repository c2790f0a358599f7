-- A station $1 added for the login $2 by the owner (none if it is there).
INSERT INTO teevend.stations (name, login) VALUES ($1, $2) ON CONFLICT DO NOTHING
