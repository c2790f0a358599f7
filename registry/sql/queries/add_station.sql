-- A station added ($1 name, $2 login, $3 its key's SHA-256 in hex, or
-- NULL): none when the name is taken.
INSERT INTO teevend.stations (name, login, last_contact, key_hash)
VALUES ($1, $2, NULL, decode($3, 'hex'))
ON CONFLICT (name) DO NOTHING RETURNING name
