-- The station $1's contact, with its key $2.
SELECT teevend.touch(teevend.keyed($1, $2))
