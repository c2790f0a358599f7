-- The outbox and its marks, where the station has used the registry.
SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN ('outbox', 'meta')
