-- The number of synchronous standbys that stream.
SELECT count(*)
FROM pg_stat_replication
WHERE state = 'streaming' AND sync_state IN ('sync', 'quorum')
