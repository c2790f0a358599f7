-- The stations $1 and $2 of the login station.
INSERT INTO teevend.stations (name, login) VALUES ($1, 'station'), ($2, 'station')
