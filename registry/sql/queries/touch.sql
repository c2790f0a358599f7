-- The station $1 (key $2) is alive.
SELECT teevend.touch(teevend.keyed($1, $2))
