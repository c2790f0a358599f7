-- A station's claim ($1 ticket, $2 station, $3 time in ms, $4 balls, $5 the
-- station's own demand for issued tickets, $6 run, $7 key).
SELECT result, holder, holder_at_ms
FROM teevend.claim($1, teevend.keyed($2, $7), $3, $4, $5, $6)
