-- teevend-registry status: whether this server is a standby, its settings
-- of synchronous replication, its standbys and how many of them are in
-- sync (-1 when this login may not see their state).
SELECT pg_is_in_recovery(), current_setting('synchronous_standby_names'),
  current_setting('synchronous_commit'), count(*),
  CASE WHEN bool_or(sync_state IS NULL) THEN -1
       ELSE count(*) FILTER (WHERE state = 'streaming' AND sync_state IN ('sync', 'quorum')) END
FROM pg_stat_replication
