-- A function added after init, of the owner's, which no station may run.
CREATE FUNCTION teevend.later() RETURNS text LANGUAGE sql SECURITY DEFINER
  SET search_path = pg_catalog AS $$ SELECT current_user::text $$
