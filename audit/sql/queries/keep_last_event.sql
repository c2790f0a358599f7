-- The last id given, kept before any event goes.
INSERT INTO meta (key, value) SELECT 'last_event', max(coalesce((SELECT max(id) FROM events), 0), coalesce((SELECT value FROM meta WHERE key = 'last_event'), 0)) WHERE true ON CONFLICT (key) DO UPDATE SET value = excluded.value
