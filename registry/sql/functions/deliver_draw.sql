-- A ball card's draw that a station honoured while the registry did not
-- answer (its allowance of offline draws), delivered later from its
-- outbox: recorded once by (station, ref), whatever the card's balance,
-- which may go below zero; the balance after it is told, so that the
-- station's operator learns a card taken below zero. A draw of that name
-- recorded before (the online draw whose answer was lost) is this one.
-- A card voided or expired meanwhile is drawn on all the same (it was
-- honoured); one the registry does not hold is set aside: unknown.
CREATE OR REPLACE FUNCTION teevend.deliver_draw(p_card text, p_station text, p_at_ms bigint,
  p_ref text, p_balls integer, OUT result text, OUT balance integer)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  v_at timestamptz;
  v_made boolean;
BEGIN
  PERFORM teevend.check_station(p_station);
  IF NOT coalesce(p_card ~ '^[BCDEFGHJKLNPRSTUVX]{16}$', false) THEN
    PERFORM teevend.refuse('not a ball card a station can scan');
  ELSIF p_at_ms IS NULL OR p_at_ms NOT BETWEEN 946684800000 AND 4102444800000 THEN
    PERFORM teevend.refuse('a draw''s time out of range');
  ELSIF NOT coalesce(p_ref ~ '^[0-9]{1,20}-[0-9]{1,20}$', false) THEN
    PERFORM teevend.refuse('a draw''s reference is the station''s run and a number');
  ELSIF p_balls IS NULL OR p_balls NOT BETWEEN 1 AND 4 THEN
    PERFORM teevend.refuse('a draw gives 1 to 4 balls');
  END IF;
  v_at := teevend.ms_time(p_at_ms);
  PERFORM teevend.contact(p_station);
  SELECT m.made, m.balance INTO v_made, balance FROM teevend.draw_made(p_station, p_ref, p_card) m;
  IF v_made THEN
    result := 'drawn';
    RETURN;
  END IF;
  UPDATE teevend.cards c SET balance = c.balance - p_balls WHERE c.card = p_card
  RETURNING c.balance INTO balance;
  IF NOT FOUND THEN
    INSERT INTO teevend.set_aside (station, kind, item, reason)
    VALUES (p_station, 'claim', 'ball card ' || p_card || ' at '
              || to_char(v_at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS') || ' UTC',
            'drawn offline (' || p_balls || ' balls), no such card in the registry');
    result := 'unknown';
    RETURN;
  END IF;
  INSERT INTO teevend.card_ledger (card, at, kind, balls, station, ref)
  VALUES (p_card, v_at, 'drawn_offline', -p_balls, p_station, p_ref);
  result := 'drawn';
END
$$;
