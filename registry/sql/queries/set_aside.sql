-- What the station $1 (key $5) could not deliver, set aside: its kind $2,
-- the item $3, the reason $4.
SELECT teevend.set_aside(teevend.keyed($1, $5), $2, $3, $4)
