-- The events the registry does not hold yet (after kMetaShipped).
SELECT count(*) FROM events WHERE id > coalesce((SELECT CAST(value AS INTEGER) FROM meta WHERE key = 'shipped_events'), 0)
