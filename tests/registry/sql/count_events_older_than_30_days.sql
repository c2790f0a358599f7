-- The number of events older than 30 days.
SELECT count(*)
FROM teevend.events
WHERE at < floor(extract(epoch FROM now() - interval '30 days') * 1000)
