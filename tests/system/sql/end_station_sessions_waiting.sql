-- Ends every session of the login station, waiting up to 5 s for each.
SELECT pg_terminate_backend(pid, 5000) FROM pg_stat_activity WHERE usename = 'station'
