-- A draw of `p_station` named `p_ref` that the registry holds already (its
-- answer lost, or an outbox delivering it twice): `made`, its balls and the
-- card's balance now. A name that another card's draw holds is the
-- station's fault, never a draw. Not for a station to run itself.
CREATE OR REPLACE FUNCTION teevend.draw_made(p_station text, p_ref text, p_card text,
  OUT made boolean, OUT balls integer, OUT balance integer)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  v_card text;
BEGIN
  SELECT l.card, -l.balls INTO v_card, balls FROM teevend.card_ledger l
  WHERE l.station = p_station AND l.ref = p_ref;
  made := FOUND;
  IF made THEN
    IF v_card IS DISTINCT FROM p_card THEN
      PERFORM teevend.refuse('this draw''s reference names another card''s draw');
    END IF;
    SELECT c.balance INTO balance FROM teevend.cards c WHERE c.card = p_card;
  END IF;
END
$$;
