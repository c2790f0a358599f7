-- The station $1 of the login station, its key $2 kept as its hash.
INSERT INTO teevend.stations (name, login, key_hash) VALUES ($1, 'station', sha256($2::bytea))
