-- Audit events of a station's record `p_record`, at most 100 a call,
-- idempotent on (station, record, id). A request's figures are those a
-- request can release (4 balls at most, the hoppers' adding up); a
-- ticket honoured that the registry holds as this station's claim
-- counts as dispensed.
CREATE OR REPLACE FUNCTION teevend.add_events(p_station text, p_record bigint,
  p_id bigint[], p_at bigint[], p_day text[], p_kind text[], p_token text[], p_asked integer[],
  p_released integer[], p_hopper1 integer[], p_hopper2 integer[], p_hopper3 integer[],
  p_hopper4 integer[], p_hopper integer[], p_outcome text[], p_detail text[],
  p_utc_offset integer[])
RETURNS integer LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  n integer := coalesce(cardinality(p_id), 0);
  v_added integer;
BEGIN
  PERFORM teevend.check_station(p_station);
  IF p_record IS NULL OR n > 100 OR EXISTS (
       SELECT 1 FROM unnest(ARRAY[cardinality(p_at), cardinality(p_day), cardinality(p_kind),
         cardinality(p_token), cardinality(p_asked), cardinality(p_released),
         cardinality(p_hopper1), cardinality(p_hopper2), cardinality(p_hopper3),
         cardinality(p_hopper4), cardinality(p_hopper), cardinality(p_outcome),
         cardinality(p_detail), cardinality(p_utc_offset)]) AS k(c)
       WHERE k.c IS DISTINCT FROM n) THEN
    PERFORM teevend.refuse('at most 100 events a call, each with every field');
  END IF;
  IF n = 0 THEN
    RETURN 0;
  END IF;
  -- A station's records (a new one each time its audit database is
  -- started anew) are few: a record id is a number from 0 up, and a station
  -- has at most 1000 of them.
  IF p_record < 0 THEN
    PERFORM teevend.refuse('a record''s id is a number from 0 up');
  END IF;
  INSERT INTO teevend.records (station, record) VALUES (p_station, p_record)
  ON CONFLICT DO NOTHING;
  IF FOUND AND (SELECT count(*) FROM teevend.records r WHERE r.station = p_station) > 1000 THEN
    PERFORM teevend.refuse('this station has 1000 records already');
  END IF;
  IF EXISTS (
    SELECT 1 FROM unnest(p_id, p_at, p_day, p_kind, p_token, p_asked, p_released, p_hopper1,
                         p_hopper2, p_hopper3, p_hopper4, p_hopper, p_outcome, p_detail,
                         p_utc_offset)
      AS v(id, at, day, kind, token, asked, released, h1, h2, h3, h4, hopper, outcome, detail,
           utc_offset)
    WHERE NOT coalesce(
      v.id > 0 AND v.at BETWEEN 946684800000 AND 4102444800000
      AND v.day ~ '^[0-9]{4}-[0-9]{2}-[0-9]{2}$' AND v.kind ~ '^[a-z_]{1,32}$'
      AND (v.token IS NULL OR teevend.is_token(v.token))
      AND (v.asked IS NULL OR v.asked BETWEEN 0 AND 9)
      AND (v.released IS NULL OR (v.released BETWEEN 0 AND 4
           AND v.released = coalesce(v.h1, 0) + coalesce(v.h2, 0) + coalesce(v.h3, 0)
                            + coalesce(v.h4, 0)))
      AND coalesce(v.h1, 0) BETWEEN 0 AND 4 AND coalesce(v.h2, 0) BETWEEN 0 AND 4
      AND coalesce(v.h3, 0) BETWEEN 0 AND 4 AND coalesce(v.h4, 0) BETWEEN 0 AND 4
      AND (v.hopper IS NULL OR v.hopper BETWEEN 1 AND 4)
      AND (v.outcome IS NULL OR v.outcome ~ '^[a-z_]{1,16}$')
      AND (v.detail IS NULL OR octet_length(v.detail) <= 8192)
      AND (v.utc_offset IS NULL OR v.utc_offset BETWEEN -86399 AND 86399), false)) THEN
    PERFORM teevend.refuse('an event with a field out of range');
  END IF;
  INSERT INTO teevend.events (station, record, id, at, day, kind, token, asked, released,
                              hopper1, hopper2, hopper3, hopper4, hopper, outcome, detail,
                              utc_offset)
  SELECT p_station, p_record, v.id, v.at, v.day, v.kind, v.token, v.asked, v.released,
         v.h1, v.h2, v.h3, v.h4, v.hopper, v.outcome, coalesce(v.detail, ''), v.utc_offset
  FROM unnest(p_id, p_at, p_day, p_kind, p_token, p_asked, p_released, p_hopper1, p_hopper2,
              p_hopper3, p_hopper4, p_hopper, p_outcome, p_detail, p_utc_offset)
    AS v(id, at, day, kind, token, asked, released, h1, h2, h3, h4, hopper, outcome, detail,
         utc_offset)
  ON CONFLICT (station, record, id) DO NOTHING;
  GET DIAGNOSTICS v_added = ROW_COUNT;
  UPDATE teevend.claims c SET state = 'dispensed'
  WHERE c.station = p_station AND c.state <> 'dispensed'
    AND c.ticket IN (SELECT t FROM unnest(p_kind, p_token) AS u(k, t)
                     WHERE u.k = 'ticket_honoured' AND u.t IS NOT NULL);
  UPDATE teevend.archive a SET state = 'dispensed'
  WHERE a.station = p_station AND a.state <> 'dispensed'
    AND a.ticket IN (SELECT t FROM unnest(p_kind, p_token) AS u(k, t)
                     WHERE u.k = 'ticket_honoured' AND u.t IS NOT NULL);
  PERFORM teevend.contact(p_station);
  RETURN v_added;
END
$$;
