-- Right after a claim of `p_ticket` was inserted: a claim moved to the
-- archive holds the ticket there. Looked at after the insert, which waited
-- for a move of the ticket under way: no move comes between the two. Where
-- one holds it, its station and time, and the row just made is taken out
-- again; else NULLs.
CREATE OR REPLACE FUNCTION teevend.held_in_archive(p_ticket text, OUT holder text,
  OUT held_at timestamptz)
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
  SELECT a.station, a.claimed_at INTO holder, held_at
  FROM teevend.archive a WHERE a.ticket = p_ticket AND a.station IS NOT NULL;
  IF FOUND THEN
    DELETE FROM teevend.claims c WHERE c.ticket = p_ticket;  -- the row just made
  END IF;
END
$$;
