-- The pooler's own login teevend_pool, a station's with its time limits, unless it is there.
DO $$ BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'teevend_pool') THEN
    CREATE ROLE teevend_pool LOGIN IN ROLE station;
    ALTER ROLE teevend_pool SET statement_timeout = '6s';
    ALTER ROLE teevend_pool SET client_connection_check_interval = '500ms';
  END IF;
END $$
