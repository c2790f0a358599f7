-- The double uses a station ($1, key $2) is to be told of.
SELECT ticket, station, claimed_at_ms, other_station, other_at_ms, voided
FROM teevend.double_uses_untold(teevend.keyed($1, $2))
