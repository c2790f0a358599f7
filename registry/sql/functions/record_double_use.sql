-- A double use: `p_holder`'s claim holds the ticket, `p_other` honoured
-- it too. Recorded once a pair of stations; never one station's own.
CREATE OR REPLACE FUNCTION teevend.record_double_use(p_ticket text, p_holder text,
  p_held timestamptz, p_other text, p_other_at timestamptz)
RETURNS void LANGUAGE sql SECURITY DEFINER SET search_path = pg_catalog, pg_temp
AS $$
  INSERT INTO teevend.double_uses (ticket, station, claimed_at, other_station, other_at)
  SELECT p_ticket, p_holder, p_held, p_other, p_other_at
  WHERE p_holder <> p_other AND NOT EXISTS (
    SELECT 1 FROM teevend.double_uses d
    WHERE d.ticket = p_ticket AND d.station = p_holder AND d.other_station = p_other
      AND NOT d.voided)
  ON CONFLICT DO NOTHING
$$;
