-- Whether the range takes only issued tickets (`init --issued
-- required`), and the fate the range gives the ticket `p_ticket` at
-- `p_at` under that rule: NULL when it takes it, else not_issued or
-- expired (by the ticket's end against the claim's time; one in the
-- archive unclaimed expired long ago).
CREATE OR REPLACE FUNCTION teevend.range_refuses(p_ticket text, p_at timestamptz)
RETURNS text LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  v_until timestamptz;
BEGIN
  IF NOT EXISTS (SELECT 1 FROM teevend.settings WHERE key = 'issued' AND value = 'required') THEN
    RETURN NULL;
  END IF;
  SELECT i.valid_until INTO v_until FROM teevend.issued i WHERE i.ticket = p_ticket;
  IF NOT FOUND THEN
    SELECT a.valid_until INTO v_until FROM teevend.archive a WHERE a.ticket = p_ticket;
    IF NOT FOUND THEN
      RETURN 'not_issued';
    END IF;
  END IF;
  RETURN CASE WHEN v_until <= p_at THEN 'expired' END;
END
$$;
