-- The number of server sessions of the pooler's login.
SELECT count(*) FROM pg_stat_activity WHERE usename = 'teevend_pool'
