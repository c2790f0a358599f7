-- The station own-1 of a login of its own, shared-1 and shared-2 of the login station.
INSERT INTO teevend.stations (name, login)
VALUES ('own-1', 'own_login'), ('shared-1', 'station'), ('shared-2', 'station')
