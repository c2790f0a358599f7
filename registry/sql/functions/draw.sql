-- A ball card's draw at a station: the card's bucket (its `draw`) taken
-- from its balance when the balance holds it, under the card's row lock, so
-- that stations drawing on one card at once never take more than it holds.
-- `p_ref` is the station's own name of the draw (its run and a number): a
-- draw asked again (its answer lost) is this very draw, taken once. The
-- answer tells the station no more than its own draw: the balls and the
-- balance left (short: the balance, nothing taken); voided, expired and
-- unknown tell nothing of the card.
CREATE OR REPLACE FUNCTION teevend.draw(p_card text, p_station text, p_at_ms bigint,
  p_ref text, OUT result text, OUT balls integer, OUT balance integer)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  v_card teevend.cards%ROWTYPE;
  v_bad text;
  v_made boolean;  -- a draw of this name made before
BEGIN
  v_bad := CASE
    WHEN NOT coalesce(p_card ~ '^[BCDEFGHJKLNPRSTUVX]{16}$', false)
      THEN 'not a ball card a station can scan'
    WHEN p_at_ms IS NULL OR p_at_ms NOT BETWEEN 946684800000 AND 4102444800000
      THEN 'a draw''s time out of range'
    WHEN NOT coalesce(p_ref ~ '^[0-9]{1,20}-[0-9]{1,20}$', false)
      THEN 'a draw''s reference is the station''s run and a number' END;
  -- The draw, taken only for a station whose login and key are its own and
  -- that is not retired (as check_station would tell), in one statement;
  -- any other case takes nothing here and goes the long way below, which
  -- tells which. The station's last contact is left to its worker's rounds.
  UPDATE teevend.cards c SET balance = c.balance - c.draw
  FROM teevend.stations s
  WHERE c.card = p_card AND c.voided_at IS NULL
    AND (c.valid_until IS NULL OR c.valid_until > now()) AND c.balance >= c.draw
    AND v_bad IS NULL
    AND s.name = p_station AND s.login = session_user AND s.retired_at IS NULL
    AND (s.key_hash IS NULL OR s.key_hash =
         sha256(convert_to(coalesce(current_setting('teevend.key', true), ''), 'UTF8')))
  RETURNING c.draw, c.balance INTO balls, balance;
  IF FOUND THEN
    INSERT INTO teevend.card_ledger (card, at, kind, balls, station, ref)
    VALUES (p_card, teevend.ms_time(p_at_ms), 'drawn', -balls, p_station, p_ref)
    ON CONFLICT (station, ref) WHERE ref IS NOT NULL DO NOTHING;
    IF FOUND THEN
      result := 'drawn';
      RETURN;
    END IF;
    -- Drawn before under this name: given back, and answered as before.
    UPDATE teevend.cards c SET balance = c.balance + balls WHERE c.card = p_card;
  END IF;
  PERFORM teevend.check_station(p_station);  -- a station refused is told that first
  PERFORM teevend.contact(p_station);
  IF v_bad IS NOT NULL THEN
    PERFORM teevend.refuse(v_bad);
  END IF;
  -- This very draw, made before (its answer lost).
  SELECT m.made, m.balls, m.balance INTO v_made, balls, balance
  FROM teevend.draw_made(p_station, p_ref, p_card) m;
  IF v_made THEN
    result := 'drawn';
    RETURN;
  END IF;
  SELECT * INTO v_card FROM teevend.cards c WHERE c.card = p_card;
  balls := NULL;
  balance := NULL;
  IF NOT FOUND THEN
    result := 'unknown';
  ELSIF v_card.voided_at IS NOT NULL THEN
    result := 'voided';
  ELSIF v_card.valid_until IS NOT NULL AND v_card.valid_until <= now() THEN
    result := 'expired';
  ELSE
    result := 'short';
    balance := v_card.balance;
  END IF;
END
$$;
