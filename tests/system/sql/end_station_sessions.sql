-- Ends every session of the login station but this one.
SELECT pg_terminate_backend(pid)
FROM pg_stat_activity
WHERE usename = 'station' AND pid <> pg_backend_pid()
