-- The last event's id.
SELECT max(id) FROM events
