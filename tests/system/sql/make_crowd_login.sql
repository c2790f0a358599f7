-- The login crowd, a station's of 2 sessions at most, unless it is there.
DO $$ BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'crowd') THEN
    CREATE ROLE crowd LOGIN CONNECTION LIMIT 2 IN ROLE station;
  END IF;
END $$
