-- The number of the login station's sessions waiting for a lock.
SELECT count(*) FROM pg_stat_activity WHERE usename = 'station' AND wait_event_type = 'Lock'
