-- A claim's time: a calendar time a station's clock can show.
CREATE OR REPLACE FUNCTION teevend.check_claim(p_ticket text, p_at_ms bigint,
  p_balls integer)
RETURNS void LANGUAGE plpgsql IMMUTABLE SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
  IF NOT teevend.is_ticket(p_ticket) THEN
    PERFORM teevend.refuse('not a ticket a station can scan');
  END IF;
  IF p_at_ms IS NULL OR p_at_ms NOT BETWEEN 946684800000 AND 4102444800000 THEN
    PERFORM teevend.refuse('a claim''s time out of range');
  END IF;
  IF p_balls IS DISTINCT FROM teevend.ticket_balls(p_ticket) THEN
    PERFORM teevend.refuse('the balls are not those the ticket asks for (0 to 4)');
  END IF;
END
$$;
