-- The server process of range-1's session.
SELECT pid FROM pg_stat_activity WHERE application_name = 'range-1'
