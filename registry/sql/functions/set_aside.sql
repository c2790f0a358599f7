-- What the registry refused of this station's (a claim, an event),
-- set aside where `teevend-registry status` shows it.
CREATE OR REPLACE FUNCTION teevend.set_aside(p_station text, p_kind text, p_item text,
  p_reason text)
RETURNS void LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
  PERFORM teevend.check_station(p_station);
  IF p_kind IS NULL OR p_kind NOT IN ('claim', 'event') OR p_item IS NULL
     OR p_item !~ '^[ -~]+$' OR char_length(p_item) > 500 OR p_reason IS NULL
     OR char_length(p_reason) > 1000 THEN
    PERFORM teevend.refuse('an item set aside is a claim or an event, told in short');
  END IF;
  -- A station's login adds rows here: bounded, so that it cannot fill the
  -- registry's disk. Past the bound what is refused stays in the station's
  -- own record and on its operator's line.
  IF (SELECT count(*) FROM (SELECT 1 FROM teevend.set_aside a WHERE a.station = p_station
                            LIMIT 1000) AS k) >= 1000 THEN
    PERFORM teevend.refuse('this station has 1000 items set aside already');
  END IF;
  INSERT INTO teevend.set_aside (station, kind, item, reason)
  VALUES (p_station, p_kind, p_item, p_reason);
  PERFORM teevend.contact(p_station);
END
$$;
