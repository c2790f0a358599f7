-- The station's last contact, and `p_claims` more claims (less, when
-- negative). Not for a station to run itself.
CREATE OR REPLACE FUNCTION teevend.contact(p_station text, p_claims integer)
RETURNS void LANGUAGE sql SECURITY DEFINER SET search_path = pg_catalog, pg_temp
AS $$
  UPDATE teevend.stations s SET last_contact = now(), claims = greatest(s.claims + p_claims, 0)
  WHERE s.name = p_station
$$;
