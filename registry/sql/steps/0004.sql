-- the registry's own retention. Old events are found by their time,
-- issued tickets by their end; an issued ticket that expired long ago
-- moves, with its claim, to the archive, where a used ticket stays used;
-- a ticket of the archive is never issued again.

CREATE INDEX events_by_at ON teevend.events (at);
CREATE INDEX issued_by_valid_until ON teevend.issued (valid_until);
CREATE TABLE teevend.archive (
  ticket text PRIMARY KEY,
  balls integer NOT NULL,           -- as issued
  issued_at timestamptz NOT NULL,
  valid_until timestamptz NOT NULL,
  station text,                     -- its claim's; NULL for a ticket never claimed
  claimed_at timestamptz,
  claim_balls integer,
  state text,
  run bigint,
  recorded_at timestamptz,
  archived_at timestamptz NOT NULL DEFAULT now()
);
CREATE FUNCTION teevend.issued_not_archived() RETURNS trigger
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
  IF EXISTS (SELECT 1 FROM teevend.archive a WHERE a.ticket = NEW.ticket) THEN
    RETURN NULL;  -- drawn again by the issuer, as a ticket issued already
  END IF;
  RETURN NEW;
END
$$;
CREATE TRIGGER issued_not_archived BEFORE INSERT ON teevend.issued FOR EACH ROW EXECUTE FUNCTION teevend.issued_not_archived();
-- A claim never dispensed is still to be made good once it moved.
CREATE OR REPLACE VIEW teevend.not_dispensed AS
  SELECT c.station, c.ticket, c.claimed_at, c.balls FROM teevend.claims c
  WHERE c.state = 'not_dispensed'
  UNION ALL
  SELECT a.station, a.ticket, a.claimed_at, a.claim_balls FROM teevend.archive a
  WHERE a.state = 'not_dispensed';
