-- A station ($1 its name) of login $2 with the key whose bytes are $3.
INSERT INTO teevend.stations (name, login, key_hash) VALUES ($1, $2, sha256($3::bytea))
