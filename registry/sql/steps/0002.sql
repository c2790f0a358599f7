-- a ticket is kept as the bytes the station read, in the ticket code
-- (ASCII whatever the bytes: every byte that is not printable ASCII, and
-- the backslash, as \xHH); stations are added by the owner; a claim
-- knows the run of the station that made it and whether it was
-- dispensed; an event is keyed on its station's record too; both sides
-- of a double use are told.

CREATE FUNCTION teevend.ticket_code(p_bytes bytea) RETURNS text
LANGUAGE sql IMMUTABLE STRICT SET search_path = pg_catalog, pg_temp
AS $$
  SELECT coalesce(string_agg(CASE WHEN b BETWEEN 32 AND 126 AND b <> 92 THEN chr(b)
                                  ELSE '\x' || lpad(to_hex(b), 2, '0') END, '' ORDER BY i), '')
  FROM (SELECT i, get_byte(p_bytes, i) AS b
        FROM generate_series(0, length(p_bytes) - 1) AS i) AS s
$$;
UPDATE teevend.claims SET ticket = teevend.ticket_code(convert_to(ticket, getdatabaseencoding())) WHERE ticket !~ '^[ -\[\]-~]*$';
UPDATE teevend.issued SET ticket = teevend.ticket_code(convert_to(ticket, getdatabaseencoding())) WHERE ticket !~ '^[ -\[\]-~]*$';
UPDATE teevend.double_uses SET ticket = teevend.ticket_code(convert_to(ticket, getdatabaseencoding())) WHERE ticket !~ '^[ -\[\]-~]*$';
UPDATE teevend.events SET token = teevend.ticket_code(convert_to(token, getdatabaseencoding())) WHERE token !~ '^[ -\[\]-~]*$';
-- A claim of an earlier version was checked against its station's
-- log by then: it counts as dispensed.
ALTER TABLE teevend.claims
  ADD COLUMN run bigint,
  ADD COLUMN state text NOT NULL DEFAULT 'dispensed'
    CHECK (state IN ('open', 'dispensed', 'not_dispensed'));
ALTER TABLE teevend.claims ALTER COLUMN state SET DEFAULT 'open';
ALTER TABLE teevend.stations ALTER COLUMN last_contact DROP NOT NULL;
ALTER TABLE teevend.stations ALTER COLUMN login DROP DEFAULT;
-- The side that held the ticket was never told before.
ALTER TABLE teevend.double_uses
  ADD COLUMN station_told boolean NOT NULL DEFAULT false,
  ADD COLUMN other_told boolean NOT NULL DEFAULT true;
ALTER TABLE teevend.double_uses ALTER COLUMN other_told SET DEFAULT false;
-- Every worker round asks for the double uses its station was not
-- told of: found without a pass over them all.
CREATE INDEX double_uses_untold_holder ON teevend.double_uses (station) WHERE NOT station_told;
CREATE INDEX double_uses_untold_other ON teevend.double_uses (other_station) WHERE NOT other_told;
CREATE INDEX claims_open ON teevend.claims (station) WHERE state = 'open';
ALTER TABLE teevend.events ADD COLUMN record bigint NOT NULL DEFAULT 0;
ALTER TABLE teevend.events DROP CONSTRAINT events_pkey;
ALTER TABLE teevend.events ADD PRIMARY KEY (station, record, id);
-- The registry's own rules. issued: required takes only tickets that
-- `teevend-registry issue` made, whatever a station asks.
CREATE TABLE teevend.settings (
  key text PRIMARY KEY,
  value text NOT NULL
);
INSERT INTO teevend.settings (key, value) VALUES ('issued', 'optional');
-- What the registry refused of a station (a claim, an event), set
-- aside for the attendant; the items behind it went on.
CREATE TABLE teevend.set_aside (
  station text NOT NULL,
  kind text NOT NULL CHECK (kind IN ('claim', 'event')),
  item text NOT NULL,
  reason text NOT NULL,
  at timestamptz NOT NULL DEFAULT now()
);
CREATE VIEW teevend.not_dispensed AS
  SELECT c.station, c.ticket, c.claimed_at, c.balls FROM teevend.claims c
  WHERE c.state = 'not_dispensed';
DROP FUNCTION IF EXISTS teevend.claim(text, text, bigint, integer, boolean);
DROP FUNCTION IF EXISTS teevend.deliver_claim(text, text, bigint, integer);
DROP FUNCTION IF EXISTS teevend.claims_since(text, bigint);
DROP FUNCTION IF EXISTS teevend.add_event(text, bigint, bigint, text, text, text, integer, integer, integer, integer, integer, integer, integer, text, text);
