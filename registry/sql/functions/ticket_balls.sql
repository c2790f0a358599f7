-- The balls a request for the ticket can release: the count its last
-- byte asks for (1 for a byte that is no digit, or 0), none past 4.
CREATE OR REPLACE FUNCTION teevend.ticket_balls(p_ticket text) RETURNS integer
LANGUAGE sql IMMUTABLE SET search_path = pg_catalog, pg_temp
AS $$
  SELECT CASE WHEN p_ticket ~ '\\x[0-9a-f]{2}$' THEN 1
              WHEN p_ticket ~ '[1-4]$' THEN right(p_ticket, 1)::integer
              WHEN p_ticket ~ '[5-9]$' THEN 0 ELSE 1 END
$$;
