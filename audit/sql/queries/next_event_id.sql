-- The next id of the record, never one given before.
SELECT 1 + max(coalesce((SELECT max(id) FROM events), 0), coalesce((SELECT value FROM meta WHERE key = 'last_event'), 0))
