-- The ticket log against the registry, by content: every ticket of the
-- log (`p_tickets`) is claimed (made again, as a claim of this run at
-- `p_at_ms`, where the registry lacks it; a double use where another
-- station holds it) and counts as dispensed; this station's claims of
-- earlier runs that are still open and not in the log were never
-- dispensed, also those that moved to the archive meanwhile. Returns
-- what it found: claimed_again, double_use or not_dispensed; and a row
-- issued_required, without a ticket, when the range takes only issued
-- tickets.
CREATE OR REPLACE FUNCTION teevend.reconcile(p_station text, p_run bigint,
  p_at_ms bigint, p_tickets text[])
RETURNS TABLE (ticket text, result text, holder text, holder_at_ms bigint)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  v_at timestamptz := teevend.ms_time(p_at_ms);
  v_ticket text;
  v_holder text;
  v_held timestamptz;
  v_state text;
BEGIN
  PERFORM teevend.check_station(p_station);
  IF p_tickets IS NULL OR cardinality(p_tickets) > 1100 OR p_run IS NULL
     OR p_at_ms NOT BETWEEN 946684800000 AND 4102444800000 THEN
    PERFORM teevend.refuse('a ticket log of at most 1100 tickets, a run and a time');
  END IF;
  IF EXISTS (SELECT 1 FROM unnest(p_tickets) t WHERE NOT teevend.is_ticket(t)) THEN
    PERFORM teevend.refuse('not a ticket a station can scan');
  END IF;
  FOREACH v_ticket IN ARRAY p_tickets LOOP
    SELECT c.station, c.claimed_at, c.state INTO v_holder, v_held, v_state
    FROM teevend.claims c WHERE c.ticket = v_ticket;
    IF NOT FOUND THEN
      INSERT INTO teevend.claims AS c (ticket, station, claimed_at, balls, run, state)
      VALUES (v_ticket, p_station, v_at, teevend.ticket_balls(v_ticket), p_run, 'dispensed')
      ON CONFLICT ON CONSTRAINT claims_pkey DO NOTHING;
      IF FOUND THEN
        SELECT h.holder, h.held_at INTO v_holder, v_held FROM teevend.held_in_archive(v_ticket) h;
        IF v_holder IS NULL THEN
          PERFORM teevend.contact(p_station);
          ticket := v_ticket; result := 'claimed_again'; holder := NULL; holder_at_ms := NULL;
          RETURN NEXT;
        ELSE
          IF v_holder = p_station THEN
            UPDATE teevend.archive a SET state = 'dispensed'
            WHERE a.ticket = v_ticket AND a.state <> 'dispensed';
          ELSIF NOT EXISTS (
               SELECT 1 FROM teevend.double_uses d WHERE d.ticket = v_ticket AND NOT d.voided
               AND (d.station = p_station OR d.other_station = p_station)) THEN
            PERFORM teevend.record_double_use(v_ticket, v_holder, v_held, p_station, v_at);
            ticket := v_ticket; result := 'double_use'; holder := v_holder;
            holder_at_ms := teevend.ms_of(v_held);
            RETURN NEXT;
          END IF;
        END IF;
      END IF;
    ELSIF v_holder = p_station THEN
      IF v_state <> 'dispensed' THEN
        UPDATE teevend.claims c SET state = 'dispensed' WHERE c.ticket = v_ticket;
      END IF;
    ELSIF NOT EXISTS (SELECT 1 FROM teevend.double_uses d WHERE d.ticket = v_ticket
                      AND NOT d.voided
                      AND (d.station = p_station OR d.other_station = p_station)) THEN
      PERFORM teevend.record_double_use(v_ticket, v_holder, v_held, p_station, v_at);
      ticket := v_ticket; result := 'double_use'; holder := v_holder;
      holder_at_ms := teevend.ms_of(v_held);
      RETURN NEXT;
    END IF;
  END LOOP;
  RETURN QUERY
    WITH found AS (
      UPDATE teevend.claims c SET state = 'not_dispensed'
      WHERE c.station = p_station AND c.state = 'open' AND c.run IS DISTINCT FROM p_run
        AND NOT (c.ticket = ANY (p_tickets))
      RETURNING c.ticket, c.claimed_at),
    archived AS (
      UPDATE teevend.archive a SET state = 'not_dispensed'
      WHERE a.station = p_station AND a.state = 'open' AND a.run IS DISTINCT FROM p_run
        AND NOT (a.ticket = ANY (p_tickets))
      RETURNING a.ticket, a.claimed_at)
    SELECT f.ticket, 'not_dispensed'::text, NULL::text, teevend.ms_of(f.claimed_at)
    FROM (SELECT * FROM found UNION ALL SELECT * FROM archived) AS f
    ORDER BY f.claimed_at, f.ticket;
  -- The range's own rule, for a station to keep while the registry is away.
  IF EXISTS (SELECT 1 FROM teevend.settings WHERE key = 'issued' AND value = 'required') THEN
    ticket := NULL; result := 'issued_required'; holder := NULL; holder_at_ms := NULL;
    RETURN NEXT;
  END IF;
  PERFORM teevend.touch(p_station);
END
$$;
