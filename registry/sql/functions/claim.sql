-- A claim. Whether only issued tickets are taken is the registry's
-- setting (`issued`); `p_issued_required` is the station's own demand
-- on top of it.
CREATE OR REPLACE FUNCTION teevend.claim(p_ticket text, p_station text, p_at_ms bigint,
  p_balls integer, p_issued_required boolean, p_run bigint,
  OUT result text, OUT holder text, OUT holder_at_ms bigint)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  v_at timestamptz := teevend.ms_time(p_at_ms);
  v_until timestamptz;
  v_held timestamptz;
  v_issued boolean;
BEGIN
  PERFORM teevend.check_station(p_station);
  PERFORM teevend.check_claim(p_ticket, p_at_ms, p_balls);
  -- A ticket the owner voided is refused. The issued row stays share-locked
  -- to the end of the claim: a void waits for a claim under way, and sees it.
  IF (SELECT i.voided_at IS NOT NULL FROM teevend.issued i WHERE i.ticket = p_ticket
      FOR SHARE) THEN
    result := 'voided';
    PERFORM teevend.touch(p_station);
    RETURN;
  END IF;
  v_issued := coalesce(p_issued_required, false) OR EXISTS (
    SELECT 1 FROM teevend.settings WHERE key = 'issued' AND value = 'required');
  IF v_issued THEN
    SELECT i.valid_until INTO v_until FROM teevend.issued i WHERE i.ticket = p_ticket;
    IF NOT FOUND THEN
      -- Moved to the archive: used there, or expired unused.
      SELECT a.station, a.claimed_at INTO holder, v_held
      FROM teevend.archive a WHERE a.ticket = p_ticket;
      IF NOT FOUND THEN
        result := 'not_issued';
      ELSIF holder IS NULL THEN
        result := 'expired';
      ELSE
        holder_at_ms := teevend.ms_of(v_held);
        result := CASE WHEN holder = p_station AND v_held = v_at THEN 'claimed'
                       ELSE 'already_claimed' END;
      END IF;
      PERFORM teevend.touch(p_station);
      RETURN;
    END IF;
  END IF;
  FOR attempt IN 1..3 LOOP
    IF NOT v_issued OR v_until > now() THEN
      INSERT INTO teevend.claims (ticket, station, claimed_at, balls, run)
      VALUES (p_ticket, p_station, v_at, p_balls, p_run)
      ON CONFLICT (ticket) DO NOTHING;
      IF FOUND THEN
        SELECT h.holder, h.held_at INTO holder, v_held FROM teevend.held_in_archive(p_ticket) h;
        IF holder IS NULL THEN
          result := 'claimed';
          PERFORM teevend.contact(p_station, 1);
          RETURN;
        END IF;
        holder_at_ms := teevend.ms_of(v_held);
        result := CASE WHEN holder = p_station AND v_held = v_at THEN 'claimed'
                       ELSE 'already_claimed' END;
        PERFORM teevend.touch(p_station);
        RETURN;
      END IF;
    END IF;
    SELECT c.station, c.claimed_at INTO holder, v_held
    FROM teevend.claims c WHERE c.ticket = p_ticket;
    IF FOUND THEN
      holder_at_ms := teevend.ms_of(v_held);
      IF holder = p_station AND v_held = v_at THEN
        result := 'claimed';  -- this very claim, made before
      ELSE
        result := 'already_claimed';
      END IF;
      PERFORM teevend.touch(p_station);
      RETURN;
    END IF;
    IF v_issued AND v_until <= now() THEN
      -- Its claim may have moved to the archive since it was looked for.
      SELECT a.station, a.claimed_at INTO holder, v_held
      FROM teevend.archive a WHERE a.ticket = p_ticket AND a.station IS NOT NULL;
      IF FOUND THEN
        holder_at_ms := teevend.ms_of(v_held);
        result := 'already_claimed';
      ELSE
        result := 'expired';
      END IF;
      PERFORM teevend.touch(p_station);
      RETURN;
    END IF;
    -- The claim that stood in the way was taken back meanwhile: try again.
  END LOOP;
  RAISE EXCEPTION 'ticket % keeps changing hands', p_ticket;
END
$$;
