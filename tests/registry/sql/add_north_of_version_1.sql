-- The station north with 2 claims, in a registry of the first version.
INSERT INTO teevend.stations (name, login, last_contact, claims)
VALUES ('north', 'station', now(), 2)
