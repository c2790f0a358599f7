-- The number of server sessions of the login station.
SELECT count(*) FROM pg_stat_activity WHERE usename = 'station'
