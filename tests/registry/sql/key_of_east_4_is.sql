-- The station east-4's key is $1: true or false.
SELECT encode(key_hash, 'hex') = encode(sha256($1::bytea), 'hex')
FROM teevend.stations
WHERE name = 'east-4'
