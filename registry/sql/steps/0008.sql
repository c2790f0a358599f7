-- Ball credits. A member's card holds a balance of balls bought at the
-- till; a scan at any station of the range draws the card's bucket from it.
-- A card is 16 letters of BCDEFGHJKLNPRSTUVX: keys that stand at the same
-- place on the common keyboard layouts, so that a scanner types them
-- unchanged; no ticket is 16 long. Every change of a balance is a row of the
-- ledger, never changed once written, so that a card's balance is the sum
-- of its rows and what the range owes in balls not yet given is known for
-- any moment. `balance` is that sum kept on the card's row, so that a draw
-- checks and takes it under one row lock; the registry's checks keep the
-- two equal.

CREATE TABLE teevend.cards (
  card text PRIMARY KEY CHECK (card ~ '^[BCDEFGHJKLNPRSTUVX]{16}$'),
  draw integer NOT NULL CHECK (draw BETWEEN 1 AND 4),  -- the balls one draw gives
  balance integer NOT NULL DEFAULT 0,
  issued_at timestamptz NOT NULL DEFAULT now(),
  valid_until timestamptz,       -- NULL: valid until voided
  voided_at timestamptz,         -- refused at every station from then on
  moved_to text REFERENCES teevend.cards (card)  -- where a voided card's balance went
);
-- The ledger. `balls` is the change of the card's balance: issued,
-- topped_up, credited_back and moved_in add; drawn, drawn_offline,
-- voided and moved_out take. A draw is named by its station and the
-- station's own reference (`ref`: its run and a number), so that a draw
-- delivered twice (an offline draw from an outbox) is stored once. Its card
-- and station are those the functions that write it found and locked (a
-- draw's one statement takes the card's row and proves the station), so
-- they carry no foreign key: each would be one more look-up on the way of
-- every draw.
CREATE TABLE teevend.card_ledger (
  id bigserial PRIMARY KEY,
  card text NOT NULL,
  at timestamptz NOT NULL DEFAULT now(),     -- when the change was made (a draw: at the station)
  kind text NOT NULL CHECK (kind IN ('issued', 'topped_up', 'drawn', 'drawn_offline',
                                     'credited_back', 'voided', 'moved_in', 'moved_out')),
  balls integer NOT NULL CHECK (
    CASE WHEN kind IN ('issued', 'topped_up', 'moved_in') THEN balls >= 0
         WHEN kind = 'credited_back' THEN balls > 0
         WHEN kind IN ('drawn', 'drawn_offline') THEN balls < 0
         ELSE balls <= 0 END),
  station text,  -- a draw's and a credit back's
  ref text CHECK (ref ~ '^[0-9]{1,20}-[0-9]{1,20}$'),  -- a draw's: the station's run and number
  draw_id bigint REFERENCES teevend.card_ledger (id),  -- a credit back's draw
  recorded_at timestamptz NOT NULL DEFAULT now(),      -- when the registry got the row
  CHECK ((kind IN ('drawn', 'drawn_offline', 'credited_back')) = (station IS NOT NULL)),
  CHECK ((kind IN ('drawn', 'drawn_offline')) = (ref IS NOT NULL)),
  CHECK ((kind = 'credited_back') = (draw_id IS NOT NULL))
);
CREATE INDEX card_ledger_by_card ON teevend.card_ledger (card, at);
CREATE INDEX card_ledger_by_at ON teevend.card_ledger (at);
CREATE UNIQUE INDEX card_ledger_draw_ref ON teevend.card_ledger (station, ref)
  WHERE ref IS NOT NULL;
CREATE UNIQUE INDEX card_ledger_credit_of_draw ON teevend.card_ledger (draw_id)
  WHERE draw_id IS NOT NULL;
-- What a station said of a draw once its balls were given (or not): a draw
-- without an end is open, and listed until its station tells it.
CREATE TABLE teevend.card_draw_ends (
  draw_id bigint PRIMARY KEY REFERENCES teevend.card_ledger (id),
  given integer NOT NULL CHECK (given BETWEEN 0 AND 4),
  ended_at timestamptz NOT NULL DEFAULT now()
);

-- The office's rules for the ledger. Its rows are never changed: UPDATE is
-- refused, and so are DELETE and TRUNCATE, but for prune's own removal of
-- the ledger of a card long void or expired and empty, which it says with
-- teevend.card_prune set to 'on' for its transaction alone. What prune
-- removes it first adds to card_ledger_folded: the same balls per
-- quarter-hour of their time, kind and station, so that every day's
-- figures and the liability at any quarter-hour stay as they were.
CREATE FUNCTION teevend.card_ledger_kept() RETURNS trigger LANGUAGE plpgsql
SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  IF TG_OP = 'DELETE' AND current_setting('teevend.card_prune', true) = 'on' THEN
    RETURN OLD;
  END IF;
  RAISE EXCEPTION 'the card ledger is append-only: % refused', TG_OP
    USING ERRCODE = 'insufficient_privilege';
END $$;
CREATE TRIGGER card_ledger_no_update BEFORE UPDATE ON teevend.card_ledger
  FOR EACH ROW EXECUTE FUNCTION teevend.card_ledger_kept();
CREATE TRIGGER card_ledger_no_delete BEFORE DELETE ON teevend.card_ledger
  FOR EACH ROW EXECUTE FUNCTION teevend.card_ledger_kept();
CREATE TRIGGER card_ledger_no_truncate BEFORE TRUNCATE ON teevend.card_ledger
  FOR EACH STATEMENT EXECUTE FUNCTION teevend.card_ledger_kept();
CREATE TABLE teevend.card_ledger_folded (
  quarter timestamptz NOT NULL,  -- the start of the rows' quarter-hour
  kind text NOT NULL,
  station text,
  balls bigint NOT NULL
);
CREATE INDEX card_ledger_folded_by_quarter ON teevend.card_ledger_folded (quarter);
