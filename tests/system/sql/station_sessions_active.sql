-- The login station's active sessions, and how many of them wait for the standby.
SELECT count(*) || ', ' || count(*) FILTER (WHERE wait_event = 'SyncRep') ||
  ' of them for the standby'
FROM pg_stat_activity
WHERE usename = 'station' AND state = 'active'
