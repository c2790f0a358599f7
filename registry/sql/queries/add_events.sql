-- At most 100 events of a station's record ($1 station, $2 record, $3 to
-- $17 the columns, one array each, $18 key).
SELECT teevend.add_events(teevend.keyed($1, $18), $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12,
  $13, $14, $15, $16, $17)
