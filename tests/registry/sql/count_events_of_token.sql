-- The number of events of the token $1 with the detail $2.
SELECT count(*) FROM teevend.events WHERE token = $1 AND detail = $2
