-- What a station gave of its draw `p_ref` (online or delivered from its
-- outbox): the draw's end, and at once, in the same transaction, a credit
-- back to the card of the balls not given (the hoppers ran out, the station
-- was stopped), so that nobody has to make them good. Told twice, the
-- second changes nothing. no_draw: the registry holds no such draw of this
-- station (one whose answer never came, never recorded). Without
-- `p_given` (the station cannot tell what was given) only asked: open or
-- ended, nothing changed. A card voided since the draw, its balance moved
-- to another, gets nothing back: the credit goes where its balance went.
CREATE OR REPLACE FUNCTION teevend.end_draw(p_station text, p_ref text, p_given integer)
RETURNS text LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  v_id bigint;
  v_card text;
  v_taken integer;
  v_next text;
BEGIN
  PERFORM teevend.check_station(p_station);
  IF NOT coalesce(p_ref ~ '^[0-9]{1,20}-[0-9]{1,20}$', false) THEN
    PERFORM teevend.refuse('a draw''s reference is the station''s run and a number');
  END IF;
  SELECT l.id, l.card, -l.balls INTO v_id, v_card, v_taken FROM teevend.card_ledger l
  WHERE l.station = p_station AND l.ref = p_ref AND l.kind IN ('drawn', 'drawn_offline');
  PERFORM teevend.contact(p_station);
  IF v_id IS NULL THEN
    RETURN 'no_draw';
  END IF;
  IF p_given IS NULL THEN
    RETURN CASE WHEN EXISTS (SELECT 1 FROM teevend.card_draw_ends e WHERE e.draw_id = v_id)
                THEN 'ended' ELSE 'open' END;
  END IF;
  IF p_given NOT BETWEEN 0 AND v_taken THEN
    PERFORM teevend.refuse('a draw gives from none to the balls it took');
  END IF;
  INSERT INTO teevend.card_draw_ends (draw_id, given) VALUES (v_id, p_given)
  ON CONFLICT (draw_id) DO NOTHING;
  IF NOT FOUND THEN
    RETURN 'ended';  -- told before
  END IF;
  IF p_given < v_taken THEN
    -- The card's row first, locked as a draw locks it; a move of its
    -- balance under way is waited for, and followed.
    FOR hop IN 1..100 LOOP
      SELECT c.moved_to INTO v_next FROM teevend.cards c WHERE c.card = v_card FOR UPDATE;
      EXIT WHEN v_next IS NULL;
      v_card := v_next;
    END LOOP;
    UPDATE teevend.cards c SET balance = c.balance + (v_taken - p_given) WHERE c.card = v_card;
    INSERT INTO teevend.card_ledger (card, kind, balls, station, draw_id)
    VALUES (v_card, 'credited_back', v_taken - p_given, p_station, v_id);
    RETURN 'credited';
  END IF;
  RETURN 'ended';
END
$$;
