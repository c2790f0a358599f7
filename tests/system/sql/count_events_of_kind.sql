-- The number of events of the kind $1.
SELECT count(*) FROM teevend.events WHERE kind = $1
