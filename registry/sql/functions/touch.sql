CREATE OR REPLACE FUNCTION teevend.touch(p_station text)
RETURNS void LANGUAGE sql SECURITY DEFINER SET search_path = pg_catalog, pg_temp
AS $$ SELECT teevend.check_station(p_station); SELECT teevend.contact(p_station) $$;
