-- Station $1's key: the one whose bytes are $2.
UPDATE teevend.stations SET key_hash = sha256($2::bytea) WHERE name = $1
