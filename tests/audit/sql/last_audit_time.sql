-- The last event's time (Unix ms).
SELECT max(at) FROM events
