-- A claim whose answer never came, taken back later by the outbox: only
-- that very claim (its station and time), never a later one of the
-- same ticket. Claims delivered meanwhile that found it in their way
-- were no double use of it: the earliest of them holds the ticket now
-- (honoured from its station's log: dispensed), the others are double
-- uses of that one. The double use of the earliest is void: a side that
-- was told of it is to be told that (its told mark taken off), a side
-- never told hears nothing of it (its mark set).
CREATE OR REPLACE FUNCTION teevend.withdraw(p_ticket text, p_station text, p_at_ms bigint)
RETURNS boolean LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  v_at timestamptz := teevend.ms_time(p_at_ms);
  v_next text;
  v_next_at timestamptz;
  v_none_under_way boolean;
BEGIN
  PERFORM teevend.check_station(p_station);
  IF NOT teevend.is_ticket(p_ticket) THEN
    PERFORM teevend.refuse('not a ticket a station can scan');
  END IF;
  -- The claim may still be under way, its statement running on after its
  -- station gave up on the answer (behind a lock, say). An insert of the
  -- same ticket waits for it to end, so that the delete below finds it
  -- once it is made; where no claim of the ticket is there or under way,
  -- the row made here is taken back at once.
  INSERT INTO teevend.claims (ticket, station, claimed_at, balls)
  VALUES (p_ticket, p_station, v_at, teevend.ticket_balls(p_ticket))
  ON CONFLICT (ticket) DO NOTHING;
  v_none_under_way := FOUND;
  DELETE FROM teevend.claims c WHERE c.ticket = p_ticket AND c.station = p_station
    AND c.claimed_at = v_at;
  IF FOUND AND NOT v_none_under_way THEN
    PERFORM teevend.contact(p_station);
    SELECT d.other_station, d.other_at INTO v_next, v_next_at FROM teevend.double_uses d
    WHERE d.ticket = p_ticket AND d.station = p_station AND d.claimed_at = v_at
      AND NOT d.voided
    ORDER BY d.other_at, d.other_station LIMIT 1;
    IF FOUND THEN
      INSERT INTO teevend.claims (ticket, station, claimed_at, balls, state)
      VALUES (p_ticket, v_next, v_next_at, teevend.ticket_balls(p_ticket), 'dispensed');
      UPDATE teevend.double_uses d SET voided = true, station_told = NOT d.station_told,
        other_told = NOT d.other_told
      WHERE d.ticket = p_ticket AND d.station = p_station AND d.claimed_at = v_at
        AND d.other_station = v_next AND d.other_at = v_next_at;
      UPDATE teevend.double_uses d SET station = v_next, claimed_at = v_next_at,
        station_told = false
      WHERE d.ticket = p_ticket AND d.station = p_station AND d.claimed_at = v_at
        AND NOT d.voided;
    END IF;
    RETURN true;
  END IF;
  PERFORM teevend.touch(p_station);
  RETURN false;
END
$$;
