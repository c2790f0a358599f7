-- The station $1 of the login station.
INSERT INTO teevend.stations (name, login) VALUES ($1, 'station')
