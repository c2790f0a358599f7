-- The primary's commits wait for the standby :'standby', one statement each.
ALTER SYSTEM SET synchronous_standby_names = :'standby';
ALTER SYSTEM SET synchronous_commit = on;
SELECT pg_reload_conf();
