-- How the streaming standby $1 is counted by its primary ("sync", "async", ...).
SELECT sync_state FROM pg_stat_replication WHERE application_name = $1 AND state = 'streaming'
