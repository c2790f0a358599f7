-- The login own_login, a station's, unless it is there.
DO $$ BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'own_login') THEN
    CREATE ROLE own_login LOGIN IN ROLE station;
  END IF;
END $$
