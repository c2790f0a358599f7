-- The hash of the station north's key, in hexadecimal.
SELECT encode(key_hash, 'hex') FROM teevend.stations WHERE name = 'north'
