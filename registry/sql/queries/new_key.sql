-- A station's ($1) key made anew: $2, its SHA-256 in hex.
UPDATE teevend.stations SET key_hash = decode($2, 'hex') WHERE name = $1 RETURNING name
