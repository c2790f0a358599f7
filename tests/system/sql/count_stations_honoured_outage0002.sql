-- The number of stations that honoured OUTAGE0002.
SELECT count(DISTINCT station)
FROM teevend.events
WHERE kind = 'ticket_honoured' AND token = 'OUTAGE0002'
