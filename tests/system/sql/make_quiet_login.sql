-- The login quiet, a station's, unless it is there.
DO $$ BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'quiet') THEN
    CREATE ROLE quiet LOGIN IN ROLE station;
  END IF;
END $$
