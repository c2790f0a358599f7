-- The double uses this station is a side of and has not yet been told
-- of, and the void ones it was told of and not yet told are void
-- (`voided`); and the mark that it was told of one, as a double use or
-- as void (`p_voided`). A side told of a double use that went void
-- meanwhile (it asked before the claim was taken back) is still to be
-- told it is void.
CREATE OR REPLACE FUNCTION teevend.double_uses_untold(p_station text)
RETURNS TABLE (ticket text, station text, claimed_at_ms bigint, other_station text,
  other_at_ms bigint, voided boolean)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
  PERFORM teevend.check_station(p_station);
  PERFORM teevend.contact(p_station);  -- the worker's one call of an idle round
  RETURN QUERY
    SELECT d.ticket, d.station, teevend.ms_of(d.claimed_at), d.other_station,
      teevend.ms_of(d.other_at), d.voided
    FROM teevend.double_uses d
    WHERE (d.station = p_station AND NOT d.station_told)
       OR (d.other_station = p_station AND NOT d.other_told)
    ORDER BY d.found_at, d.ticket LIMIT 200;
END
$$;
