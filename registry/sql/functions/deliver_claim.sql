-- A claim honoured while the registry did not answer, delivered later.
-- Another station's claim of the ticket makes it a double use; this
-- station's own claim of it (made again when its log was checked) is
-- this claim. A claim of a ticket the range refuses (it takes only
-- issued tickets) is recorded all the same, the ticket used, and set
-- aside for the attendant once: its answer is not_issued or expired.
-- So is a claim of a ticket the owner voided (before or after it was
-- honoured here: it was honoured all the same): its answer is voided.
CREATE OR REPLACE FUNCTION teevend.deliver_claim(p_ticket text, p_station text,
  p_at_ms bigint, p_balls integer, p_run bigint,
  OUT result text, OUT holder text, OUT holder_at_ms bigint)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  v_at timestamptz := teevend.ms_time(p_at_ms);
  v_held timestamptz;
  v_found boolean;
  v_voided timestamptz;
BEGIN
  PERFORM teevend.check_station(p_station);
  PERFORM teevend.check_claim(p_ticket, p_at_ms, p_balls);
  FOR attempt IN 1..3 LOOP
    INSERT INTO teevend.claims (ticket, station, claimed_at, balls, run)
    VALUES (p_ticket, p_station, v_at, p_balls, p_run)
    ON CONFLICT (ticket) DO NOTHING;
    IF FOUND THEN
      SELECT h.holder, h.held_at INTO holder, v_held FROM teevend.held_in_archive(p_ticket) h;
      IF holder IS NULL THEN
        SELECT i.voided_at INTO v_voided FROM teevend.issued i WHERE i.ticket = p_ticket;
        IF v_voided IS NULL THEN
          SELECT a.voided_at INTO v_voided FROM teevend.archive a WHERE a.ticket = p_ticket;
        END IF;
        IF v_voided IS NOT NULL THEN
          result := 'voided';
          INSERT INTO teevend.set_aside (station, kind, item, reason)
          VALUES (p_station, 'claim', 'ticket ' || p_ticket || ' at '
                    || to_char(v_at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS') || ' UTC',
                  'honoured offline ' || CASE WHEN v_voided <= v_at THEN 'after' ELSE 'before' END
                  || ' the owner voided it at '
                  || to_char(v_voided AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS') || ' UTC');
          PERFORM teevend.contact(p_station);
          RETURN;
        END IF;
        result := coalesce(teevend.range_refuses(p_ticket, v_at), 'claimed');
        IF result <> 'claimed' THEN
          INSERT INTO teevend.set_aside (station, kind, item, reason)
          VALUES (p_station, 'claim', 'ticket ' || p_ticket || ' at '
                    || to_char(v_at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS') || ' UTC',
                  CASE result WHEN 'expired' THEN 'honoured offline after its end'
                    ELSE 'honoured offline, never issued' END
                  || '; the range takes only issued tickets');
        END IF;
        PERFORM teevend.contact(p_station);
        RETURN;
      END IF;
      v_found := true;
    ELSE
      SELECT c.station, c.claimed_at INTO holder, v_held
      FROM teevend.claims c WHERE c.ticket = p_ticket;
      v_found := FOUND;
    END IF;
    IF v_found THEN
      holder_at_ms := teevend.ms_of(v_held);
      IF holder = p_station THEN
        -- Delivered before (set aside then, if the range refused it), or
        -- claimed again from the log.
        result := 'claimed';
        IF v_held = v_at THEN
          result := coalesce(teevend.range_refuses(p_ticket, v_at), 'claimed');
          IF EXISTS (SELECT 1 FROM teevend.issued i WHERE i.ticket = p_ticket
                     AND i.voided_at IS NOT NULL
                     UNION ALL
                     SELECT 1 FROM teevend.archive a WHERE a.ticket = p_ticket
                     AND a.voided_at IS NOT NULL) THEN
            result := 'voided';
          END IF;
        END IF;
      ELSE
        result := 'already_claimed';
        PERFORM teevend.record_double_use(p_ticket, holder, v_held, p_station, v_at);
      END IF;
      PERFORM teevend.touch(p_station);
      RETURN;
    END IF;
  END LOOP;
  RAISE EXCEPTION 'ticket % keeps changing hands', p_ticket;
END
$$;
