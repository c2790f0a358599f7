CREATE OR REPLACE FUNCTION teevend.double_use_told(p_station text, p_ticket text,
  p_other_station text, p_other_at_ms bigint, p_voided boolean)
RETURNS void LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
  PERFORM teevend.check_station(p_station);
  UPDATE teevend.double_uses d
  SET station_told = CASE WHEN d.station <> p_station THEN d.station_told
                          WHEN d.voided = coalesce(p_voided, false) THEN true
                          WHEN d.voided THEN false ELSE d.station_told END,
      other_told = CASE WHEN d.other_station <> p_station THEN d.other_told
                        WHEN d.voided = coalesce(p_voided, false) THEN true
                        WHEN d.voided THEN false ELSE d.other_told END
  WHERE d.ticket = p_ticket AND d.other_station = p_other_station
    AND d.other_at = teevend.ms_time(p_other_at_ms);
END
$$;

-- The mark of a station of an earlier version, which knows no void
-- double use: told, as it was, so that it is not asked again and again
-- until it is upgraded.
CREATE OR REPLACE FUNCTION teevend.double_use_told(p_station text, p_ticket text,
  p_other_station text, p_other_at_ms bigint)
RETURNS void LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
  PERFORM teevend.check_station(p_station);
  UPDATE teevend.double_uses d
  SET station_told = d.station_told OR d.station = p_station,
      other_told = d.other_told OR d.other_station = p_station
  WHERE d.ticket = p_ticket AND d.other_station = p_other_station
    AND d.other_at = teevend.ms_time(p_other_at_ms);
END
$$;
