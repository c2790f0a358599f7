-- The token of the last ticket request (or request lost) recorded; the
-- time of the last event before the latest start.
SELECT (SELECT token FROM events WHERE token IS NOT NULL AND kind IN ('ticket_honoured', 'request_lost') ORDER BY id DESC LIMIT 1), (SELECT coalesce(max(at), 0) FROM events WHERE id < (SELECT coalesce(max(id), 0) FROM events WHERE kind = 'start'))
