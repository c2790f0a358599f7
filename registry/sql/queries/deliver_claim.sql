-- A claim honoured offline, delivered ($1 ticket, $2 station, $3 time in
-- ms, $4 balls, $5 run, $6 key).
SELECT result, holder, holder_at_ms
FROM teevend.deliver_claim($1, teevend.keyed($2, $6), $3, $4, $5)
