-- A station's name is added by the registry's owner for one login role:
-- no other login may claim, take back or record anything in its name,
-- and a name nobody added is refused. Not for a station to run itself.
CREATE OR REPLACE FUNCTION teevend.check_station(p_station text)
RETURNS void LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  v_login name;
  v_hash bytea;
  v_retired timestamptz;
BEGIN
  SELECT s.login, s.key_hash, s.retired_at INTO v_login, v_hash, v_retired
  FROM teevend.stations s WHERE s.name = p_station;
  IF NOT FOUND THEN
    RAISE EXCEPTION 'the station % is not in the registry (its owner adds it with '
      'teevend-registry add-station)', p_station USING ERRCODE = 'insufficient_privilege';
  END IF;
  IF v_retired IS NOT NULL THEN
    RAISE EXCEPTION 'the station % was retired from the registry (teevend-registry '
      'remove-station) at % UTC', p_station,
      to_char(v_retired AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI')
      USING ERRCODE = 'insufficient_privilege';
  END IF;
  IF v_login <> session_user THEN
    RAISE EXCEPTION 'the station name % belongs to the login %, not to %', p_station, v_login,
      session_user USING ERRCODE = 'insufficient_privilege';
  END IF;
  IF v_hash IS NOT NULL AND v_hash IS DISTINCT FROM
     sha256(convert_to(coalesce(current_setting('teevend.key', true), ''), 'UTF8')) THEN
    RAISE EXCEPTION 'the station % did not prove its name: its key (registry.key) is missing '
      'or not the one the registry keeps', p_station USING ERRCODE = 'insufficient_privilege';
  END IF;
END
$$;
