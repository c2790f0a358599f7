-- The station tee-1 of the login station.
INSERT INTO teevend.stations (name, login) VALUES ('tee-1', 'station')
