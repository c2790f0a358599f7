-- The number of server sessions of the login crowd.
SELECT count(*) FROM pg_stat_activity WHERE usename = 'crowd'
