-- The station's last contact. Not for a station to run itself.
CREATE OR REPLACE FUNCTION teevend.contact(p_station text)
RETURNS void LANGUAGE sql SECURITY DEFINER SET search_path = pg_catalog, pg_temp
AS $$
  UPDATE teevend.stations s SET last_contact = now() WHERE s.name = p_station
$$;
