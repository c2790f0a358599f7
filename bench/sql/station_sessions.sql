-- The server sessions of the stations' logins.
SELECT count(*) FROM pg_stat_activity WHERE usename IN ('station', 'teevend_pool')
