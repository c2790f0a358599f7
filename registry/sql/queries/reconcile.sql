-- The ticket log against the registry ($1 station, $2 run, $3 time in ms,
-- $4 the log's tickets, $5 key).
SELECT ticket, result, holder, holder_at_ms
FROM teevend.reconcile(teevend.keyed($1, $5), $2, $3, $4)
