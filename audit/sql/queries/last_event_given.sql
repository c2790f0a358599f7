-- The last event id given before old days were removed (0: none).
SELECT coalesce((SELECT value FROM meta WHERE key = 'last_event'), 0)
