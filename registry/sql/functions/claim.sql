-- A claim. Whether only issued tickets are taken is the registry's
-- setting (`issued`); `p_issued_required` is the station's own demand
-- on top of it. Every scan comes here, so the way of almost every scan
-- is two statements and no call: a call of a function costs about as
-- much as the insert, and the claim's checks (those of check_claim) are
-- written out for that.
CREATE OR REPLACE FUNCTION teevend.claim(p_ticket text, p_station text, p_at_ms bigint,
  p_balls integer, p_issued_required boolean, p_run bigint,
  OUT result text, OUT holder text, OUT holder_at_ms bigint)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  v_at timestamptz;
  v_until timestamptz;
  v_held timestamptz;
  v_issued boolean := coalesce(p_issued_required, false);
  v_bad text;
BEGIN
  v_bad := CASE
    WHEN NOT coalesce(p_ticket ~ '^([ -\[\]-~]|\\x(5c|[89a-f][0-9a-f])){10}$', false)
      THEN 'not a ticket a station can scan'
    WHEN p_at_ms IS NULL OR p_at_ms NOT BETWEEN 946684800000 AND 4102444800000
      THEN 'a claim''s time out of range'
    -- A ticket as checked above ends in an escape where its fourth last
    -- character is a backslash (a backslash is never itself).
    WHEN p_balls IS DISTINCT FROM (CASE WHEN substr(p_ticket, char_length(p_ticket) - 3, 1) = '\'
                                          THEN 1
                                        WHEN ascii(right(p_ticket, 1)) BETWEEN 49 AND 52
                                          THEN ascii(right(p_ticket, 1)) - 48
                                        WHEN ascii(right(p_ticket, 1)) BETWEEN 53 AND 57 THEN 0
                                        ELSE 1 END)
      THEN 'the balls are not those the ticket asks for (0 to 4)' END;
  IF v_bad IS NOT NULL THEN
    PERFORM teevend.check_station(p_station);  -- a station refused is told that first
    PERFORM teevend.refuse(v_bad);
  END IF;
  v_at := timestamptz 'epoch' + p_at_ms * interval '1 millisecond';
  -- A ticket the owner voided is refused. The issued row stays share-locked
  -- to the end of the claim: a void waits for a claim under way, and sees it.
  IF (SELECT i.voided_at IS NOT NULL FROM teevend.issued i WHERE i.ticket = p_ticket
      FOR SHARE) THEN
    PERFORM teevend.touch(p_station);  -- a station refused is told that first
    result := 'voided';
    RETURN;
  END IF;
  IF NOT v_issued THEN
    -- The claim, made only for a station whose login and key are its own
    -- and that is not retired, where the range takes any ticket (as
    -- check_station and the setting would tell, in the same statement); any
    -- other case (the ticket claimed, the station refused, a range that
    -- takes only issued tickets) makes nothing here and goes the long way
    -- below, which tells which.
    INSERT INTO teevend.claims (ticket, station, claimed_at, balls, run)
    SELECT p_ticket, p_station, v_at, p_balls, p_run FROM teevend.stations s
    WHERE s.name = p_station AND s.login = session_user AND s.retired_at IS NULL
      AND (s.key_hash IS NULL OR s.key_hash =
           sha256(convert_to(coalesce(current_setting('teevend.key', true), ''), 'UTF8')))
      AND NOT s.issued_required  -- the range's rule, kept on the station's row
    ON CONFLICT (ticket) DO NOTHING;
    IF FOUND THEN
      -- A claim moved to the archive that holds the ticket there: looked
      -- for in a statement after the insert, which waited for a move of
      -- the ticket under way, so that no move comes between. The station's
      -- row is not written: its last contact is its worker's, and its
      -- claims are counted where they are read.
      IF NOT EXISTS (SELECT 1 FROM teevend.archive a
                     WHERE a.ticket = p_ticket AND a.station IS NOT NULL) THEN
        result := 'claimed';
        RETURN;
      END IF;
      -- Held in the archive: the row just made is taken back, and the long
      -- way answers.
      DELETE FROM teevend.claims c WHERE c.ticket = p_ticket;
    END IF;
  END IF;
  PERFORM teevend.check_station(p_station);
  -- Its last contact, once the station is known, is written when the
  -- answer is: a claim that waits for another transaction's row of the
  -- ticket (the check of the log at the station's start marks its claims
  -- of an earlier run, then writes the station's row) must not hold the
  -- station's row meanwhile, or the two deadlock.
  <<long_way>>
  BEGIN
    v_issued := v_issued OR EXISTS (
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
        EXIT long_way;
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
            EXIT long_way;
          END IF;
          holder_at_ms := teevend.ms_of(v_held);
          result := CASE WHEN holder = p_station AND v_held = v_at THEN 'claimed'
                         ELSE 'already_claimed' END;
          EXIT long_way;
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
        EXIT long_way;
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
        EXIT long_way;
      END IF;
      -- The claim that stood in the way was taken back meanwhile: try again.
      IF attempt = 3 THEN
        RAISE EXCEPTION 'ticket % keeps changing hands', p_ticket;
      END IF;
    END LOOP;
  END long_way;
  UPDATE teevend.stations s SET last_contact = now() WHERE s.name = p_station;
END
$$;
