-- The number of server sessions of the login $1, whatever they do.
SELECT count(*) FROM pg_stat_activity WHERE usename = $1
