-- A station adding a station of its own.
INSERT INTO teevend.stations (name, login) VALUES ('lockout', 'station')
