#include "registry/registry.h"

#include <errno.h>
#include <sodium.h>

#include <algorithm>
#include <stdexcept>
#include <string_view>

#include "platform/posix.h"
#include "records/text.h"

namespace teevend {
namespace {

// The statements of each version of the schema, in order; version N is
// reached by running those of every version up to N.
const std::vector<std::vector<const char*>> kMigrations = {
    // 1
    {
        R"sql(CREATE TABLE teevend.claims (
  ticket text PRIMARY KEY CHECK (char_length(ticket) BETWEEN 1 AND 99),
  station text NOT NULL CHECK (station ~ '^[A-Za-z0-9._-]{1,32}$'),
  claimed_at timestamptz NOT NULL,          -- when the station took the ticket
  balls integer NOT NULL CHECK (balls BETWEEN 0 AND 9),
  recorded_at timestamptz NOT NULL DEFAULT now()  -- when the registry got the claim
))sql",
        "CREATE INDEX claims_by_station ON teevend.claims (station, claimed_at)",
        R"sql(CREATE TABLE teevend.issued (
  ticket text PRIMARY KEY CHECK (char_length(ticket) BETWEEN 1 AND 99),
  balls integer NOT NULL CHECK (balls BETWEEN 1 AND 4),
  issued_at timestamptz NOT NULL DEFAULT now(),
  valid_until timestamptz NOT NULL
))sql",
        R"sql(CREATE TABLE teevend.stations (
  name text PRIMARY KEY CHECK (name ~ '^[A-Za-z0-9._-]{1,32}$'),
  login name NOT NULL DEFAULT session_user,  -- the login role that first used the name
  last_contact timestamptz NOT NULL,
  claims bigint NOT NULL DEFAULT 0  -- claims made, less those taken back
))sql",
        // A claim delivered after an outage that found the ticket claimed by
        // another station: the ticket was honoured twice.
        R"sql(CREATE TABLE teevend.double_uses (
  ticket text NOT NULL,
  station text NOT NULL,            -- the station whose claim holds the ticket
  claimed_at timestamptz NOT NULL,
  other_station text NOT NULL,      -- the station whose claim came later
  other_at timestamptz NOT NULL,
  found_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (ticket, other_station, other_at)
))sql",
        // Every station's audit events, as each station's own record holds them.
        R"sql(CREATE TABLE teevend.events (
  station text NOT NULL,
  id bigint NOT NULL,
  at bigint NOT NULL,
  day text NOT NULL,
  kind text NOT NULL,
  token text,
  asked integer,
  released integer,
  hopper1 integer,
  hopper2 integer,
  hopper3 integer,
  hopper4 integer,
  hopper integer,
  outcome text,
  detail text NOT NULL DEFAULT '',
  PRIMARY KEY (station, id)
))sql",
        "CREATE INDEX events_by_day ON teevend.events (day)",
    },
    // 2: a ticket is kept as the bytes the station read, in the ticket code
    // (ASCII whatever the bytes: every byte that is not printable ASCII, and
    // the backslash, as \xHH); stations are added by the owner; a claim
    // knows the run of the station that made it and whether it was
    // dispensed; an event is keyed on its station's record too; both sides
    // of a double use are told.
    {
        R"sql(CREATE FUNCTION teevend.ticket_code(p_bytes bytea) RETURNS text
LANGUAGE sql IMMUTABLE STRICT SET search_path = pg_catalog, pg_temp
AS $$
  SELECT coalesce(string_agg(CASE WHEN b BETWEEN 32 AND 126 AND b <> 92 THEN chr(b)
                                  ELSE '\x' || lpad(to_hex(b), 2, '0') END, '' ORDER BY i), '')
  FROM (SELECT i, get_byte(p_bytes, i) AS b
        FROM generate_series(0, length(p_bytes) - 1) AS i) AS s
$$)sql",
        "UPDATE teevend.claims SET ticket = teevend.ticket_code(convert_to(ticket, "
        "getdatabaseencoding())) WHERE ticket !~ '^[ -\\[\\]-~]*$'",
        "UPDATE teevend.issued SET ticket = teevend.ticket_code(convert_to(ticket, "
        "getdatabaseencoding())) WHERE ticket !~ '^[ -\\[\\]-~]*$'",
        "UPDATE teevend.double_uses SET ticket = teevend.ticket_code(convert_to(ticket, "
        "getdatabaseencoding())) WHERE ticket !~ '^[ -\\[\\]-~]*$'",
        "UPDATE teevend.events SET token = teevend.ticket_code(convert_to(token, "
        "getdatabaseencoding())) WHERE token !~ '^[ -\\[\\]-~]*$'",
        // A claim of an earlier version was checked against its station's
        // log by then: it counts as dispensed.
        R"sql(ALTER TABLE teevend.claims
  ADD COLUMN run bigint,
  ADD COLUMN state text NOT NULL DEFAULT 'dispensed'
    CHECK (state IN ('open', 'dispensed', 'not_dispensed')))sql",
        "ALTER TABLE teevend.claims ALTER COLUMN state SET DEFAULT 'open'",
        "ALTER TABLE teevend.stations ALTER COLUMN last_contact DROP NOT NULL",
        "ALTER TABLE teevend.stations ALTER COLUMN login DROP DEFAULT",
        // The side that held the ticket was never told before.
        R"sql(ALTER TABLE teevend.double_uses
  ADD COLUMN station_told boolean NOT NULL DEFAULT false,
  ADD COLUMN other_told boolean NOT NULL DEFAULT true)sql",
        "ALTER TABLE teevend.double_uses ALTER COLUMN other_told SET DEFAULT false",
        // Every worker round asks for the double uses its station was not
        // told of: found without a pass over them all.
        "CREATE INDEX double_uses_untold_holder ON teevend.double_uses (station) "
        "WHERE NOT station_told",
        "CREATE INDEX double_uses_untold_other ON teevend.double_uses (other_station) "
        "WHERE NOT other_told",
        "CREATE INDEX claims_open ON teevend.claims (station) WHERE state = 'open'",
        "ALTER TABLE teevend.events ADD COLUMN record bigint NOT NULL DEFAULT 0",
        "ALTER TABLE teevend.events DROP CONSTRAINT events_pkey",
        "ALTER TABLE teevend.events ADD PRIMARY KEY (station, record, id)",
        // The registry's own rules. issued: required takes only tickets that
        // `teevend-registry issue` made, whatever a station asks.
        R"sql(CREATE TABLE teevend.settings (
  key text PRIMARY KEY,
  value text NOT NULL
))sql",
        "INSERT INTO teevend.settings (key, value) VALUES ('issued', 'optional')",
        // What the registry refused of a station (a claim, an event), set
        // aside for the attendant; the items behind it went on.
        R"sql(CREATE TABLE teevend.set_aside (
  station text NOT NULL,
  kind text NOT NULL CHECK (kind IN ('claim', 'event')),
  item text NOT NULL,
  reason text NOT NULL,
  at timestamptz NOT NULL DEFAULT now()
))sql",
        R"sql(CREATE VIEW teevend.not_dispensed AS
  SELECT c.station, c.ticket, c.claimed_at, c.balls FROM teevend.claims c
  WHERE c.state = 'not_dispensed')sql",
        "DROP FUNCTION IF EXISTS teevend.claim(text, text, bigint, integer, boolean)",
        "DROP FUNCTION IF EXISTS teevend.deliver_claim(text, text, bigint, integer)",
        "DROP FUNCTION IF EXISTS teevend.claims_since(text, bigint)",
        "DROP FUNCTION IF EXISTS teevend.add_event(text, bigint, bigint, text, text, text, "
        "integer, integer, integer, integer, integer, integer, integer, text, text)",
    },
    // 3: an event carries its station's offset from UTC, so that the range
    // report shows each station's days and times as it saw them (NULL in
    // the events shipped before).
    {
        "ALTER TABLE teevend.events ADD COLUMN utc_offset integer",
        "DROP FUNCTION IF EXISTS teevend.add_events(text, bigint, bigint[], bigint[], text[], "
        "text[], text[], integer[], integer[], integer[], integer[], integer[], integer[], "
        "integer[], text[], text[])",
    },
    // 4: the registry's own retention. Old events are found by their time,
    // issued tickets by their end; an issued ticket that expired long ago
    // moves, with its claim, to the archive, where a used ticket stays used;
    // a ticket of the archive is never issued again.
    {
        "CREATE INDEX events_by_at ON teevend.events (at)",
        "CREATE INDEX issued_by_valid_until ON teevend.issued (valid_until)",
        R"sql(CREATE TABLE teevend.archive (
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
))sql",
        R"sql(CREATE FUNCTION teevend.issued_not_archived() RETURNS trigger
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
  IF EXISTS (SELECT 1 FROM teevend.archive a WHERE a.ticket = NEW.ticket) THEN
    RETURN NULL;  -- drawn again by the issuer, as a ticket issued already
  END IF;
  RETURN NEW;
END
$$)sql",
        "CREATE TRIGGER issued_not_archived BEFORE INSERT ON teevend.issued "
        "FOR EACH ROW EXECUTE FUNCTION teevend.issued_not_archived()",
        // A claim never dispensed is still to be made good once it moved.
        R"sql(CREATE OR REPLACE VIEW teevend.not_dispensed AS
  SELECT c.station, c.ticket, c.claimed_at, c.balls FROM teevend.claims c
  WHERE c.state = 'not_dispensed'
  UNION ALL
  SELECT a.station, a.ticket, a.claimed_at, a.claim_balls FROM teevend.archive a
  WHERE a.state = 'not_dispensed')sql",
    },
    // 5: a station proves its name with a key of its own (a long random
    // secret whose SHA-256 the registry keeps), so that stations sharing
    // one login (a pooler's one role towards the server) each keep a name
    // no other can use; a station's records are counted, and so bounded.
    {
        "ALTER TABLE teevend.stations ADD COLUMN key_hash bytea "
        "CHECK (key_hash IS NULL OR octet_length(key_hash) = 32)",
        R"sql(CREATE TABLE teevend.records (
  station text NOT NULL,
  record bigint NOT NULL,
  first_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (station, record)
))sql",
        "INSERT INTO teevend.records (station, record) "
        "SELECT DISTINCT station, record FROM teevend.events",
        "CREATE INDEX set_aside_by_station ON teevend.set_aside (station)",
    },
};

// The functions a station runs, made anew by every init. Each runs with its
// owner's rights (SECURITY DEFINER) and a fixed search_path, and names every
// object by its schema.
const char* const kFunctions[] = {
    R"sql(CREATE OR REPLACE FUNCTION teevend.ms_time(p_ms bigint) RETURNS timestamptz
LANGUAGE sql IMMUTABLE SET search_path = pg_catalog, pg_temp
AS $$ SELECT timestamptz 'epoch' + p_ms * interval '1 millisecond' $$)sql",

    R"sql(CREATE OR REPLACE FUNCTION teevend.ms_of(p_at timestamptz) RETURNS bigint
LANGUAGE sql IMMUTABLE SET search_path = pg_catalog, pg_temp
AS $$ SELECT (extract(epoch FROM p_at) * 1000)::bigint $$)sql",

    // An argument a function refuses: the station's call is refused, not
    // the station (SQLSTATE 22023).
    R"sql(CREATE OR REPLACE FUNCTION teevend.refuse(p_what text) RETURNS void
LANGUAGE plpgsql IMMUTABLE SET search_path = pg_catalog, pg_temp
AS $$ BEGIN RAISE EXCEPTION '%', p_what USING ERRCODE = 'invalid_parameter_value'; END $$)sql",

    // A ticket as a station can scan it, in the ticket code: ten bytes, none
    // of them a control byte.
    R"sql(CREATE OR REPLACE FUNCTION teevend.is_ticket(p_ticket text) RETURNS boolean
LANGUAGE sql IMMUTABLE SET search_path = pg_catalog, pg_temp
AS $$ SELECT coalesce(p_ticket ~ '^([ -\[\]-~]|\\x(5c|[89a-f][0-9a-f])){10}$', false) $$)sql",

    // Any token a station records (1 to 99 bytes), in the ticket code.
    R"sql(CREATE OR REPLACE FUNCTION teevend.is_token(p_token text) RETURNS boolean
LANGUAGE sql IMMUTABLE SET search_path = pg_catalog, pg_temp
AS $$ SELECT coalesce(p_token ~ '^([ -\[\]-~]|\\x[0-9a-f][0-9a-f]){1,99}$'
                      AND p_token !~ '\\x(2[0-9a-f]|[346][0-9a-f]|5[0-9abd-f]|7[0-9a-e])', false) $$)sql",

    // The balls a request for the ticket can release: the count its last
    // byte asks for (1 for a byte that is no digit, or 0), none past 4.
    R"sql(CREATE OR REPLACE FUNCTION teevend.ticket_balls(p_ticket text) RETURNS integer
LANGUAGE sql IMMUTABLE SET search_path = pg_catalog, pg_temp
AS $$
  SELECT CASE WHEN p_ticket ~ '\\x[0-9a-f]{2}$' THEN 1
              WHEN p_ticket ~ '[1-4]$' THEN right(p_ticket, 1)::integer
              WHEN p_ticket ~ '[5-9]$' THEN 0 ELSE 1 END
$$)sql",

    // A claim's time: a calendar time a station's clock can show.
    R"sql(CREATE OR REPLACE FUNCTION teevend.check_claim(p_ticket text, p_at_ms bigint,
  p_balls integer)
RETURNS void LANGUAGE plpgsql IMMUTABLE SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
  IF NOT teevend.is_ticket(p_ticket) THEN
    PERFORM teevend.refuse('not a ticket a station can scan');
  END IF;
  IF p_at_ms IS NULL OR p_at_ms NOT BETWEEN 946684800000 AND 4102444800000 THEN
    PERFORM teevend.refuse('a claim''s time out of range');
  END IF;
  IF p_balls IS DISTINCT FROM teevend.ticket_balls(p_ticket) THEN
    PERFORM teevend.refuse('the balls are not those the ticket asks for (0 to 4)');
  END IF;
END
$$)sql",

    // The station's last contact, and `p_claims` more claims (less, when
    // negative). Not for a station to run itself.
    R"sql(CREATE OR REPLACE FUNCTION teevend.contact(p_station text, p_claims integer)
RETURNS void LANGUAGE sql SECURITY DEFINER SET search_path = pg_catalog, pg_temp
AS $$
  UPDATE teevend.stations s SET last_contact = now(), claims = greatest(s.claims + p_claims, 0)
  WHERE s.name = p_station
$$)sql",

    // A station's name is added by the registry's owner for one login role:
    // no other login may claim, take back or record anything in its name,
    // and a name nobody added is refused. Not for a station to run itself.
    R"sql(CREATE OR REPLACE FUNCTION teevend.check_station(p_station text)
RETURNS void LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  v_login name;
  v_hash bytea;
BEGIN
  SELECT s.login, s.key_hash INTO v_login, v_hash FROM teevend.stations s
  WHERE s.name = p_station;
  IF NOT FOUND THEN
    RAISE EXCEPTION 'the station % is not in the registry (its owner adds it with '
      'teevend-registry add-station)', p_station USING ERRCODE = 'insufficient_privilege';
  END IF;
  IF v_login <> session_user THEN
    RAISE EXCEPTION 'the station name % belongs to the login %, not to %', p_station, v_login,
      session_user USING ERRCODE = 'insufficient_privilege';
  END IF;
  IF v_hash IS NOT NULL AND v_hash IS DISTINCT FROM
     sha256(convert_to(coalesce(current_setting('teevend.key', true), ''), 'UTF8')) THEN
    RAISE EXCEPTION 'the station % did not prove its name: its key (registry.key) is missing '
      'or not the one the registry keeps', p_station USING ERRCODE = 'insufficient_privilege';
  END IF;
END
$$)sql",

    // The key a station proves its name with, for the rest of the
    // transaction (a call is one statement: its own transaction), given
    // with the station's name as the argument of the call, which is
    // evaluated before the call: teevend.claim($1, teevend.keyed($2, $7), ...).
    // The setting is the transaction's own, gone at its end: nothing of it
    // stays on a server session that a pooler hands to another station.
    R"sql(CREATE OR REPLACE FUNCTION teevend.keyed(p_station text, p_key text)
RETURNS text LANGUAGE plpgsql VOLATILE
AS $$
BEGIN
  PERFORM pg_catalog.set_config('teevend.key', coalesce(p_key, ''), true);
  RETURN p_station;
END
$$)sql",

    // A double use: `p_holder`'s claim holds the ticket, `p_other` honoured
    // it too. Recorded once a pair of stations; never one station's own.
    R"sql(CREATE OR REPLACE FUNCTION teevend.record_double_use(p_ticket text, p_holder text,
  p_held timestamptz, p_other text, p_other_at timestamptz)
RETURNS void LANGUAGE sql SECURITY DEFINER SET search_path = pg_catalog, pg_temp
AS $$
  INSERT INTO teevend.double_uses (ticket, station, claimed_at, other_station, other_at)
  SELECT p_ticket, p_holder, p_held, p_other, p_other_at
  WHERE p_holder <> p_other AND NOT EXISTS (
    SELECT 1 FROM teevend.double_uses d
    WHERE d.ticket = p_ticket AND d.station = p_holder AND d.other_station = p_other)
  ON CONFLICT DO NOTHING
$$)sql",

    R"sql(CREATE OR REPLACE FUNCTION teevend.touch(p_station text)
RETURNS void LANGUAGE sql SECURITY DEFINER SET search_path = pg_catalog, pg_temp
AS $$ SELECT teevend.check_station(p_station); SELECT teevend.contact(p_station, 0) $$)sql",

    // A claim. Whether only issued tickets are taken is the registry's
    // setting (`issued`); `p_issued_required` is the station's own demand
    // on top of it. Every scan comes here, so the way of almost every scan
    // is two statements and no call: a call of a function costs about as
    // much as the insert, and the claim's checks (those of check_claim) are
    // written out for that.
    R"sql(CREATE OR REPLACE FUNCTION teevend.claim(p_ticket text, p_station text, p_at_ms bigint,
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
    WHEN p_balls IS DISTINCT FROM (CASE WHEN p_ticket ~ '\\x[0-9a-f]{2}$' THEN 1
                                        WHEN p_ticket ~ '[1-4]$' THEN right(p_ticket, 1)::integer
                                        WHEN p_ticket ~ '[5-9]$' THEN 0 ELSE 1 END)
      THEN 'the balls are not those the ticket asks for (0 to 4)' END;
  IF v_bad IS NOT NULL THEN
    PERFORM teevend.check_station(p_station);  -- a station refused is told that first
    PERFORM teevend.refuse(v_bad);
  END IF;
  v_at := timestamptz 'epoch' + p_at_ms * interval '1 millisecond';
  IF NOT v_issued THEN
    -- The claim, made only for a station whose login and key are its own,
    -- where the range takes any ticket (as check_station and the setting
    -- would tell, in the same statement); any other case (the ticket
    -- claimed, the station refused, a range that takes only issued
    -- tickets) makes nothing here and goes the long way below, which
    -- tells which.
    INSERT INTO teevend.claims (ticket, station, claimed_at, balls, run)
    SELECT p_ticket, p_station, v_at, p_balls, p_run FROM teevend.stations s
    WHERE s.name = p_station AND s.login = session_user
      AND (s.key_hash IS NULL OR s.key_hash =
           sha256(convert_to(coalesce(current_setting('teevend.key', true), ''), 'UTF8')))
      AND NOT EXISTS (SELECT 1 FROM teevend.settings g
                      WHERE g.key = 'issued' AND g.value = 'required')
    ON CONFLICT (ticket) DO NOTHING;
    IF FOUND THEN
      -- Its last contact and count, and a claim moved to the archive that
      -- holds the ticket there: looked at after the insert, which waited
      -- for a move of the ticket under way, so that no move comes between.
      UPDATE teevend.stations s SET last_contact = now(), claims = s.claims + 1
      WHERE s.name = p_station
      RETURNING (SELECT a.claimed_at FROM teevend.archive a
                 WHERE a.ticket = p_ticket AND a.station IS NOT NULL) INTO v_held;
      IF v_held IS NULL THEN
        result := 'claimed';
        RETURN;
      END IF;
      -- Held in the archive: the row just made is taken back, and the long
      -- way answers.
      DELETE FROM teevend.claims c WHERE c.ticket = p_ticket;
      UPDATE teevend.stations s SET claims = greatest(s.claims - 1, 0) WHERE s.name = p_station;
    END IF;
  END IF;
  PERFORM teevend.check_station(p_station);
  -- Its last contact, once the station is known (each way below adds its
  -- claim to its count).
  UPDATE teevend.stations s SET last_contact = now() WHERE s.name = p_station;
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
      RETURN;
    END IF;
  END IF;
  FOR attempt IN 1..3 LOOP
    IF NOT v_issued OR v_until > now() THEN
      INSERT INTO teevend.claims (ticket, station, claimed_at, balls, run)
      VALUES (p_ticket, p_station, v_at, p_balls, p_run)
      ON CONFLICT (ticket) DO NOTHING;
      IF FOUND THEN
        -- A claim moved to the archive holds the ticket there (see above).
        SELECT a.station, a.claimed_at INTO holder, v_held
        FROM teevend.archive a WHERE a.ticket = p_ticket AND a.station IS NOT NULL;
        IF NOT FOUND THEN
          holder := NULL;
          result := 'claimed';
          UPDATE teevend.stations s SET claims = s.claims + 1 WHERE s.name = p_station;
          RETURN;
        END IF;
        DELETE FROM teevend.claims c WHERE c.ticket = p_ticket;  -- the row just made
        holder_at_ms := teevend.ms_of(v_held);
        result := CASE WHEN holder = p_station AND v_held = v_at THEN 'claimed'
                       ELSE 'already_claimed' END;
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
      RETURN;
    END IF;
    -- The claim that stood in the way was taken back meanwhile: try again.
  END LOOP;
  RAISE EXCEPTION 'ticket % keeps changing hands', p_ticket;
END
$$)sql",

    // A claim whose answer never came, taken back later by the outbox: only
    // that very claim (its station and time), never a later one of the
    // same ticket. Claims delivered meanwhile that found it in their way
    // were no double use of it: the earliest of them holds the ticket now
    // (honoured from its station's log: dispensed), the others are double
    // uses of that one.
    R"sql(CREATE OR REPLACE FUNCTION teevend.withdraw(p_ticket text, p_station text, p_at_ms bigint)
RETURNS boolean LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  v_at timestamptz := teevend.ms_time(p_at_ms);
  v_next text;
  v_next_at timestamptz;
BEGIN
  PERFORM teevend.check_station(p_station);
  IF NOT teevend.is_ticket(p_ticket) THEN
    PERFORM teevend.refuse('not a ticket a station can scan');
  END IF;
  DELETE FROM teevend.claims c WHERE c.ticket = p_ticket AND c.station = p_station
    AND c.claimed_at = v_at;
  IF FOUND THEN
    PERFORM teevend.contact(p_station, -1);
    SELECT d.other_station, d.other_at INTO v_next, v_next_at FROM teevend.double_uses d
    WHERE d.ticket = p_ticket AND d.station = p_station AND d.claimed_at = v_at
    ORDER BY d.other_at, d.other_station LIMIT 1;
    IF FOUND THEN
      INSERT INTO teevend.claims (ticket, station, claimed_at, balls, state)
      VALUES (p_ticket, v_next, v_next_at, teevend.ticket_balls(p_ticket), 'dispensed');
      UPDATE teevend.stations s SET claims = s.claims + 1 WHERE s.name = v_next;
      DELETE FROM teevend.double_uses d WHERE d.ticket = p_ticket AND d.station = p_station
        AND d.claimed_at = v_at AND d.other_station = v_next AND d.other_at = v_next_at;
      UPDATE teevend.double_uses d SET station = v_next, claimed_at = v_next_at,
        station_told = false
      WHERE d.ticket = p_ticket AND d.station = p_station AND d.claimed_at = v_at;
    END IF;
    RETURN true;
  END IF;
  PERFORM teevend.touch(p_station);
  RETURN false;
END
$$)sql",

    // Whether the range takes only issued tickets (`init --issued
    // required`), and the fate the range gives the ticket `p_ticket` at
    // `p_at` under that rule: NULL when it takes it, else not_issued or
    // expired (by the ticket's end against the claim's time; one in the
    // archive unclaimed expired long ago).
    R"sql(CREATE OR REPLACE FUNCTION teevend.range_refuses(p_ticket text, p_at timestamptz)
RETURNS text LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  v_until timestamptz;
BEGIN
  IF NOT EXISTS (SELECT 1 FROM teevend.settings WHERE key = 'issued' AND value = 'required') THEN
    RETURN NULL;
  END IF;
  SELECT i.valid_until INTO v_until FROM teevend.issued i WHERE i.ticket = p_ticket;
  IF NOT FOUND THEN
    SELECT a.valid_until INTO v_until FROM teevend.archive a WHERE a.ticket = p_ticket;
    IF NOT FOUND THEN
      RETURN 'not_issued';
    END IF;
  END IF;
  RETURN CASE WHEN v_until <= p_at THEN 'expired' END;
END
$$)sql",

    // A claim honoured while the registry did not answer, delivered later.
    // Another station's claim of the ticket makes it a double use; this
    // station's own claim of it (made again when its log was checked) is
    // this claim. A claim of a ticket the range refuses (it takes only
    // issued tickets) is recorded all the same, the ticket used, and set
    // aside for the attendant once: its answer is not_issued or expired.
    R"sql(CREATE OR REPLACE FUNCTION teevend.deliver_claim(p_ticket text, p_station text,
  p_at_ms bigint, p_balls integer, p_run bigint,
  OUT result text, OUT holder text, OUT holder_at_ms bigint)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  v_at timestamptz := teevend.ms_time(p_at_ms);
  v_held timestamptz;
  v_found boolean;
BEGIN
  PERFORM teevend.check_station(p_station);
  PERFORM teevend.check_claim(p_ticket, p_at_ms, p_balls);
  FOR attempt IN 1..3 LOOP
    INSERT INTO teevend.claims (ticket, station, claimed_at, balls, run)
    VALUES (p_ticket, p_station, v_at, p_balls, p_run)
    ON CONFLICT (ticket) DO NOTHING;
    IF FOUND THEN
      -- A claim moved to the archive holds the ticket there (see claim).
      SELECT a.station, a.claimed_at INTO holder, v_held
      FROM teevend.archive a WHERE a.ticket = p_ticket AND a.station IS NOT NULL;
      IF NOT FOUND THEN
        holder := NULL;
        result := coalesce(teevend.range_refuses(p_ticket, v_at), 'claimed');
        IF result <> 'claimed' THEN
          INSERT INTO teevend.set_aside (station, kind, item, reason)
          VALUES (p_station, 'claim', 'ticket ' || p_ticket || ' at '
                    || to_char(v_at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS') || ' UTC',
                  CASE result WHEN 'expired' THEN 'honoured offline after its end'
                    ELSE 'honoured offline, never issued' END
                  || '; the range takes only issued tickets');
        END IF;
        PERFORM teevend.contact(p_station, 1);
        RETURN;
      END IF;
      DELETE FROM teevend.claims c WHERE c.ticket = p_ticket;  -- the row just made
      v_found := true;
    ELSE
      SELECT c.station, c.claimed_at INTO holder, v_held
      FROM teevend.claims c WHERE c.ticket = p_ticket;
      v_found := FOUND;
    END IF;
    IF v_found THEN
      holder_at_ms := teevend.ms_of(v_held);
      IF holder = p_station THEN
        -- Delivered before (set aside then, if the range refused it), or
        -- claimed again from the log.
        result := 'claimed';
        IF v_held = v_at THEN
          result := coalesce(teevend.range_refuses(p_ticket, v_at), 'claimed');
        END IF;
      ELSE
        result := 'already_claimed';
        PERFORM teevend.record_double_use(p_ticket, holder, v_held, p_station, v_at);
      END IF;
      PERFORM teevend.touch(p_station);
      RETURN;
    END IF;
  END LOOP;
  RAISE EXCEPTION 'ticket % keeps changing hands', p_ticket;
END
$$)sql",

    // The ticket log against the registry, by content: every ticket of the
    // log (`p_tickets`) is claimed (made again, as a claim of this run at
    // `p_at_ms`, where the registry lacks it; a double use where another
    // station holds it) and counts as dispensed; this station's claims of
    // earlier runs that are still open and not in the log were never
    // dispensed, also those that moved to the archive meanwhile. Returns
    // what it found: claimed_again, double_use or not_dispensed; and a row
    // issued_required, without a ticket, when the range takes only issued
    // tickets.
    R"sql(CREATE OR REPLACE FUNCTION teevend.reconcile(p_station text, p_run bigint,
  p_at_ms bigint, p_tickets text[])
RETURNS TABLE (ticket text, result text, holder text, holder_at_ms bigint)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  v_at timestamptz := teevend.ms_time(p_at_ms);
  v_ticket text;
  v_holder text;
  v_held timestamptz;
  v_state text;
BEGIN
  PERFORM teevend.check_station(p_station);
  IF p_tickets IS NULL OR cardinality(p_tickets) > 1100 OR p_run IS NULL
     OR p_at_ms NOT BETWEEN 946684800000 AND 4102444800000 THEN
    PERFORM teevend.refuse('a ticket log of at most 1100 tickets, a run and a time');
  END IF;
  IF EXISTS (SELECT 1 FROM unnest(p_tickets) t WHERE NOT teevend.is_ticket(t)) THEN
    PERFORM teevend.refuse('not a ticket a station can scan');
  END IF;
  FOREACH v_ticket IN ARRAY p_tickets LOOP
    SELECT c.station, c.claimed_at, c.state INTO v_holder, v_held, v_state
    FROM teevend.claims c WHERE c.ticket = v_ticket;
    IF NOT FOUND THEN
      INSERT INTO teevend.claims AS c (ticket, station, claimed_at, balls, run, state)
      VALUES (v_ticket, p_station, v_at, teevend.ticket_balls(v_ticket), p_run, 'dispensed')
      ON CONFLICT ON CONSTRAINT claims_pkey DO NOTHING;
      IF FOUND THEN
        -- A claim moved to the archive holds the ticket there (see claim).
        SELECT a.station, a.claimed_at INTO v_holder, v_held
        FROM teevend.archive a WHERE a.ticket = v_ticket AND a.station IS NOT NULL;
        IF NOT FOUND THEN
          PERFORM teevend.contact(p_station, 1);
          ticket := v_ticket; result := 'claimed_again'; holder := NULL; holder_at_ms := NULL;
          RETURN NEXT;
        ELSE
          DELETE FROM teevend.claims c WHERE c.ticket = v_ticket;  -- the row just made
          IF v_holder = p_station THEN
            UPDATE teevend.archive a SET state = 'dispensed'
            WHERE a.ticket = v_ticket AND a.state <> 'dispensed';
          ELSIF NOT EXISTS (
               SELECT 1 FROM teevend.double_uses d WHERE d.ticket = v_ticket
               AND (d.station = p_station OR d.other_station = p_station)) THEN
            PERFORM teevend.record_double_use(v_ticket, v_holder, v_held, p_station, v_at);
            ticket := v_ticket; result := 'double_use'; holder := v_holder;
            holder_at_ms := teevend.ms_of(v_held);
            RETURN NEXT;
          END IF;
        END IF;
      END IF;
    ELSIF v_holder = p_station THEN
      IF v_state <> 'dispensed' THEN
        UPDATE teevend.claims c SET state = 'dispensed' WHERE c.ticket = v_ticket;
      END IF;
    ELSIF NOT EXISTS (SELECT 1 FROM teevend.double_uses d WHERE d.ticket = v_ticket
                      AND (d.station = p_station OR d.other_station = p_station)) THEN
      PERFORM teevend.record_double_use(v_ticket, v_holder, v_held, p_station, v_at);
      ticket := v_ticket; result := 'double_use'; holder := v_holder;
      holder_at_ms := teevend.ms_of(v_held);
      RETURN NEXT;
    END IF;
  END LOOP;
  RETURN QUERY
    WITH found AS (
      UPDATE teevend.claims c SET state = 'not_dispensed'
      WHERE c.station = p_station AND c.state = 'open' AND c.run IS DISTINCT FROM p_run
        AND NOT (c.ticket = ANY (p_tickets))
      RETURNING c.ticket, c.claimed_at),
    archived AS (
      UPDATE teevend.archive a SET state = 'not_dispensed'
      WHERE a.station = p_station AND a.state = 'open' AND a.run IS DISTINCT FROM p_run
        AND NOT (a.ticket = ANY (p_tickets))
      RETURNING a.ticket, a.claimed_at)
    SELECT f.ticket, 'not_dispensed'::text, NULL::text, teevend.ms_of(f.claimed_at)
    FROM (SELECT * FROM found UNION ALL SELECT * FROM archived) AS f
    ORDER BY f.claimed_at, f.ticket;
  -- The range's own rule, for a station to keep while the registry is away.
  IF EXISTS (SELECT 1 FROM teevend.settings WHERE key = 'issued' AND value = 'required') THEN
    ticket := NULL; result := 'issued_required'; holder := NULL; holder_at_ms := NULL;
    RETURN NEXT;
  END IF;
  PERFORM teevend.touch(p_station);
END
$$)sql",

    // The double uses this station is a side of and has not yet been told
    // of, and the mark that it was told of one.
    R"sql(CREATE OR REPLACE FUNCTION teevend.double_uses_untold(p_station text)
RETURNS TABLE (ticket text, station text, claimed_at_ms bigint, other_station text,
  other_at_ms bigint)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
  PERFORM teevend.check_station(p_station);
  PERFORM teevend.contact(p_station, 0);  -- the worker's one call of an idle round
  RETURN QUERY
    SELECT d.ticket, d.station, teevend.ms_of(d.claimed_at), d.other_station,
      teevend.ms_of(d.other_at)
    FROM teevend.double_uses d
    WHERE (d.station = p_station AND NOT d.station_told)
       OR (d.other_station = p_station AND NOT d.other_told)
    ORDER BY d.found_at, d.ticket LIMIT 200;
END
$$)sql",

    R"sql(CREATE OR REPLACE FUNCTION teevend.double_use_told(p_station text, p_ticket text,
  p_other_station text, p_other_at_ms bigint)
RETURNS void LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
  PERFORM teevend.check_station(p_station);
  UPDATE teevend.double_uses d
  SET station_told = d.station_told OR d.station = p_station,
      other_told = d.other_told OR d.other_station = p_station
  WHERE d.ticket = p_ticket AND d.other_station = p_other_station
    AND d.other_at = teevend.ms_time(p_other_at_ms);
END
$$)sql",

    // What the registry refused of this station's (a claim, an event),
    // set aside where `teevend-registry status` shows it.
    R"sql(CREATE OR REPLACE FUNCTION teevend.set_aside(p_station text, p_kind text, p_item text,
  p_reason text)
RETURNS void LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
  PERFORM teevend.check_station(p_station);
  IF p_kind IS NULL OR p_kind NOT IN ('claim', 'event') OR p_item IS NULL
     OR p_item !~ '^[ -~]+$' OR char_length(p_item) > 500 OR p_reason IS NULL
     OR char_length(p_reason) > 1000 THEN
    PERFORM teevend.refuse('an item set aside is a claim or an event, told in short');
  END IF;
  -- A station's login adds rows here: bounded, so that it cannot fill the
  -- registry's disk. Past the bound what is refused stays in the station's
  -- own record and on its operator's line.
  IF (SELECT count(*) FROM (SELECT 1 FROM teevend.set_aside a WHERE a.station = p_station
                            LIMIT 1000) AS k) >= 1000 THEN
    PERFORM teevend.refuse('this station has 1000 items set aside already');
  END IF;
  INSERT INTO teevend.set_aside (station, kind, item, reason)
  VALUES (p_station, p_kind, p_item, p_reason);
  PERFORM teevend.contact(p_station, 0);
END
$$)sql",

    // Audit events of a station's record `p_record`, at most 100 a call,
    // idempotent on (station, record, id). A request's figures are those a
    // request can release (4 balls at most, the hoppers' adding up); a
    // ticket honoured that the registry holds as this station's claim
    // counts as dispensed.
    R"sql(CREATE OR REPLACE FUNCTION teevend.add_events(p_station text, p_record bigint,
  p_id bigint[], p_at bigint[], p_day text[], p_kind text[], p_token text[], p_asked integer[],
  p_released integer[], p_hopper1 integer[], p_hopper2 integer[], p_hopper3 integer[],
  p_hopper4 integer[], p_hopper integer[], p_outcome text[], p_detail text[],
  p_utc_offset integer[])
RETURNS integer LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  n integer := coalesce(cardinality(p_id), 0);
  v_added integer;
BEGIN
  PERFORM teevend.check_station(p_station);
  IF p_record IS NULL OR n > 100 OR EXISTS (
       SELECT 1 FROM unnest(ARRAY[cardinality(p_at), cardinality(p_day), cardinality(p_kind),
         cardinality(p_token), cardinality(p_asked), cardinality(p_released),
         cardinality(p_hopper1), cardinality(p_hopper2), cardinality(p_hopper3),
         cardinality(p_hopper4), cardinality(p_hopper), cardinality(p_outcome),
         cardinality(p_detail), cardinality(p_utc_offset)]) AS k(c)
       WHERE k.c IS DISTINCT FROM n) THEN
    PERFORM teevend.refuse('at most 100 events a call, each with every field');
  END IF;
  IF n = 0 THEN
    RETURN 0;
  END IF;
  -- A station's records (a new one each time its audit database is
  -- started anew) are few: a record id is a number from 0 up, and a station
  -- has at most 1000 of them.
  IF p_record < 0 THEN
    PERFORM teevend.refuse('a record''s id is a number from 0 up');
  END IF;
  INSERT INTO teevend.records (station, record) VALUES (p_station, p_record)
  ON CONFLICT DO NOTHING;
  IF FOUND AND (SELECT count(*) FROM teevend.records r WHERE r.station = p_station) > 1000 THEN
    PERFORM teevend.refuse('this station has 1000 records already');
  END IF;
  IF EXISTS (
    SELECT 1 FROM unnest(p_id, p_at, p_day, p_kind, p_token, p_asked, p_released, p_hopper1,
                         p_hopper2, p_hopper3, p_hopper4, p_hopper, p_outcome, p_detail,
                         p_utc_offset)
      AS v(id, at, day, kind, token, asked, released, h1, h2, h3, h4, hopper, outcome, detail,
           utc_offset)
    WHERE NOT coalesce(
      v.id > 0 AND v.at BETWEEN 946684800000 AND 4102444800000
      AND v.day ~ '^[0-9]{4}-[0-9]{2}-[0-9]{2}$' AND v.kind ~ '^[a-z_]{1,32}$'
      AND (v.token IS NULL OR teevend.is_token(v.token))
      AND (v.asked IS NULL OR v.asked BETWEEN 0 AND 9)
      AND (v.released IS NULL OR (v.released BETWEEN 0 AND 4
           AND v.released = coalesce(v.h1, 0) + coalesce(v.h2, 0) + coalesce(v.h3, 0)
                            + coalesce(v.h4, 0)))
      AND coalesce(v.h1, 0) BETWEEN 0 AND 4 AND coalesce(v.h2, 0) BETWEEN 0 AND 4
      AND coalesce(v.h3, 0) BETWEEN 0 AND 4 AND coalesce(v.h4, 0) BETWEEN 0 AND 4
      AND (v.hopper IS NULL OR v.hopper BETWEEN 1 AND 4)
      AND (v.outcome IS NULL OR v.outcome ~ '^[a-z_]{1,16}$')
      AND (v.detail IS NULL OR octet_length(v.detail) <= 8192)
      AND (v.utc_offset IS NULL OR v.utc_offset BETWEEN -86399 AND 86399), false)) THEN
    PERFORM teevend.refuse('an event with a field out of range');
  END IF;
  INSERT INTO teevend.events (station, record, id, at, day, kind, token, asked, released,
                              hopper1, hopper2, hopper3, hopper4, hopper, outcome, detail,
                              utc_offset)
  SELECT p_station, p_record, v.id, v.at, v.day, v.kind, v.token, v.asked, v.released,
         v.h1, v.h2, v.h3, v.h4, v.hopper, v.outcome, coalesce(v.detail, ''), v.utc_offset
  FROM unnest(p_id, p_at, p_day, p_kind, p_token, p_asked, p_released, p_hopper1, p_hopper2,
              p_hopper3, p_hopper4, p_hopper, p_outcome, p_detail, p_utc_offset)
    AS v(id, at, day, kind, token, asked, released, h1, h2, h3, h4, hopper, outcome, detail,
         utc_offset)
  ON CONFLICT (station, record, id) DO NOTHING;
  GET DIAGNOSTICS v_added = ROW_COUNT;
  UPDATE teevend.claims c SET state = 'dispensed'
  WHERE c.station = p_station AND c.state <> 'dispensed'
    AND c.ticket IN (SELECT t FROM unnest(p_kind, p_token) AS u(k, t)
                     WHERE u.k = 'ticket_honoured' AND u.t IS NOT NULL);
  UPDATE teevend.archive a SET state = 'dispensed'
  WHERE a.station = p_station AND a.state <> 'dispensed'
    AND a.ticket IN (SELECT t FROM unnest(p_kind, p_token) AS u(k, t)
                     WHERE u.k = 'ticket_honoured' AND u.t IS NOT NULL);
  PERFORM teevend.contact(p_station, 0);
  RETURN v_added;
END
$$)sql",
};

// The functions a station runs, with their argument types.
const char* const kStationFunctions[] = {
    "teevend.keyed(text, text)",
    "teevend.touch(text)",
    "teevend.claim(text, text, bigint, integer, boolean, bigint)",
    "teevend.withdraw(text, text, bigint)",
    "teevend.deliver_claim(text, text, bigint, integer, bigint)",
    "teevend.reconcile(text, bigint, bigint, text[])",
    "teevend.double_uses_untold(text)",
    "teevend.double_use_told(text, text, text, bigint)",
    "teevend.set_aside(text, text, text, text)",
    "teevend.add_events(text, bigint, bigint[], bigint[], text[], text[], text[], integer[], "
    "integer[], integer[], integer[], integer[], integer[], integer[], text[], text[], "
    "integer[])",
};

// The functions only the registry's own run, closed to everyone else.
const char* const kInternalFunctions[] = {
    "teevend.ms_time(bigint)",
    "teevend.ms_of(timestamptz)",
    "teevend.refuse(text)",
    "teevend.is_ticket(text)",
    "teevend.is_token(text)",
    "teevend.ticket_balls(text)",
    "teevend.check_claim(text, bigint, integer)",
    "teevend.contact(text, integer)",
    "teevend.check_station(text)",
    "teevend.record_double_use(text, text, timestamptz, text, timestamptz)",
    "teevend.ticket_code(bytea)",
    "teevend.range_refuses(text, timestamptz)",
};

// The functions of earlier versions that no station runs any more, dropped
// by every init (with them, the rights granted on them).
const char* const kDroppedFunctions[] = {
    "teevend.unclaim(text, text)",
};

// One key for the advisory lock that keeps two inits apart ("TVRG").
constexpr const char* kInitLock = "1414943303";

std::optional<std::string> text_of(std::int64_t v) {
  return std::to_string(v);
}

// Events sent in one statement.
constexpr std::size_t kEventsPerStatement = 100;

}  // namespace

std::string double_use_words(const std::string& first, const std::string& first_at,
                             const std::string& second, const std::string& second_at) {
  return "honoured at " + first + " at " + first_at + " and at " + second + " at " + second_at;
}

std::string ticket_code(std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c <= 0x7e && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

std::string ticket_bytes(std::string_view code) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < code.size(); ++i) {
    if (code[i] == '\\' && i + 3 < code.size() && code[i + 1] == 'x' && hex(code[i + 2]) >= 0 &&
        hex(code[i + 3]) >= 0) {
      out += static_cast<char>(hex(code[i + 2]) * 16 + hex(code[i + 3]));
      i += 3;
    } else {
      out += code[i];
    }
  }
  return out;
}

bool is_station_name(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

Registry::Registry(std::string conninfo, std::string station, int cancel_fd)
    : conninfo_(std::move(conninfo)), station_(std::move(station)), cancel_fd_(cancel_fd) {}

Registry::~Registry() = default;

Status Registry::run(std::string_view op, const std::string& sql, const PgParams& params,
                     std::int64_t deadline_ns, PgRows* out) {
  auto connect = [&]() -> Status {
    conn_.reset();
    // The connection carries nothing but the station's name: no start-up
    // option and no session setting, which a pooler in transaction mode
    // would refuse or lose (each call may run on another server session).
    // The server's own limits are set on the station's login role: it gives
    // a statement up a little after the station has (statement_timeout), and
    // drops one whose station has gone (client_connection_check_interval),
    // so that a lock does not let a forgotten claim through long after.
    PgConnection::Options o{conninfo_, station_, cancel_fd_};
    return PgConnection::connect(o, deadline_ns, &conn_);
  };
  bool fresh = false;
  if (!conn_ || !conn_->usable()) {
    Status st = connect();
    if (!st.ok()) {
      conn_.reset();
      return st;
    }
    fresh = true;
  }
  Status st = conn_->query(op, sql, params, deadline_ns, out);
  if (st.code == ECONNRESET && !fresh && monotonic_ns() < deadline_ns) {
    // A connection that was lost since its last use (the server restarted,
    // the session was ended): once more on a new one. Every call here may be
    // made twice: each is idempotent.
    st = connect();
    if (st.ok()) st = conn_->query(op, sql, params, deadline_ns, out);
  }
  if (conn_ && !conn_->usable()) conn_.reset();
  return st;
}

namespace {

// The balls a claim carries: the count the ticket asks for, none past 4
// (such a request gives nothing).
std::optional<std::string> claim_balls(int balls) {
  return std::to_string(balls >= 1 && balls <= 4 ? balls : 0);
}

}  // namespace

std::string pg_array(const std::vector<std::optional<std::string>>& values) {
  std::string out = "{";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    if (!values[i]) {
      out += "NULL";
      continue;
    }
    out += '"';
    for (char c : *values[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "}";
}

ClaimResult read_claim_answer(const Status& st, const PgRows& rows, std::string* why,
                              ClaimOwner* owner) {
  if (!st.ok() || rows.rows.size() != 1 || rows.rows[0].size() != 3 || !rows.rows[0][0]) {
    if (why != nullptr) *why = st.ok() ? "registry: claim: an answer it cannot read" : st.what;
    if (st.code == EACCES) return ClaimResult::refused;
    if (st.code == EINVAL) return ClaimResult::rejected;
    return ClaimResult::offline;
  }
  const auto& row = rows.rows[0];
  const std::string& r = *row[0];
  if (r == "claimed") return ClaimResult::claimed;
  if (r == "not_issued") return ClaimResult::not_issued;
  if (r == "expired") return ClaimResult::expired;
  if (r == "already_claimed") {
    if (owner != nullptr) {
      owner->station = row[1].value_or("");
      // A time it cannot read is no time: the registry's "no" holds all the same.
      owner->at_ms = row[2] ? whole_number(*row[2]).value_or(0) : 0;
    }
    return ClaimResult::already_claimed;
  }
  if (why != nullptr) *why = "registry: claim: unknown answer '" + r + "'";
  return ClaimResult::offline;
}

ClaimResult Registry::claim(const std::string& ticket, int balls, std::int64_t at_ms,
                            bool issued_required, std::int64_t deadline_ns, std::string* why,
                            ClaimOwner* owner) {
  PgRows rows;
  Status st =
      run("claim",
          "SELECT result, holder, holder_at_ms FROM teevend.claim($1, teevend.keyed($2, $7), $3, "
          "$4, $5, $6)",
          {ticket_code(ticket), station_, text_of(at_ms), claim_balls(balls),
           std::string(issued_required ? "true" : "false"), text_of(run_), key_},
          deadline_ns, &rows);
  const ClaimResult r = read_claim_answer(st, rows, why, owner);
  // Refused by the range's own rule, not by this station's.
  if (!issued_required && (r == ClaimResult::not_issued || r == ClaimResult::expired)) {
    range_issued_required_ = true;
  }
  return r;
}

Status Registry::withdraw(const std::string& ticket, std::int64_t at_ms, std::int64_t deadline_ns) {
  return run("withdraw", "SELECT teevend.withdraw($1, teevend.keyed($2, $4), $3)",
             {ticket_code(ticket), station_, text_of(at_ms), key_}, deadline_ns);
}

ClaimResult Registry::deliver_claim(const std::string& ticket, int balls, std::int64_t at_ms,
                                    std::int64_t deadline_ns, std::string* why, ClaimOwner* owner) {
  PgRows rows;
  Status st = run(
      "deliver claim",
      "SELECT result, holder, holder_at_ms FROM teevend.deliver_claim($1, teevend.keyed($2, $6), "
      "$3, $4, $5)",
      {ticket_code(ticket), station_, text_of(at_ms), claim_balls(balls), text_of(run_), key_},
      deadline_ns, &rows);
  return read_claim_answer(st, rows, why, owner);
}

Status Registry::add_events(const std::vector<RegistryEvent>& events, std::int64_t deadline_ns) {
  for (std::size_t from = 0; from < events.size(); from += kEventsPerStatement) {
    std::size_t n = std::min(kEventsPerStatement, events.size() - from);
    std::vector<std::optional<std::string>> cols[kEventColumnCount];
    for (std::size_t i = 0; i < n; ++i) {
      EventRow e = events[from + i];
      if (e.token) e.token = ticket_code(*e.token);
      const std::vector<std::optional<std::string>> fields = event_fields(e);
      for (std::size_t k = 0; k < kEventColumnCount; ++k) cols[k].push_back(fields[k]);
    }
    PgParams params = {station_, text_of(record_)};
    for (const auto& c : cols) params.push_back(pg_array(c));
    params.push_back(key_);
    Status st = run("add events",
                    "SELECT teevend.add_events(teevend.keyed($1, $18), $2, $3, $4, $5, $6, $7, $8, "
                    "$9, $10, $11, $12, $13, $14, $15, $16, $17)",
                    params, deadline_ns);
    if (!st.ok()) return st;
  }
  return Status::Ok();
}

Status Registry::reconcile(const std::vector<std::string>& tickets, std::int64_t at_ms,
                           std::vector<Reconciled>* found, std::int64_t deadline_ns) {
  std::vector<std::optional<std::string>> codes;
  for (const std::string& t : tickets) codes.push_back(ticket_code(t));
  PgRows rows;
  Status st =
      run("check the ticket log",
          "SELECT ticket, result, holder, holder_at_ms FROM teevend.reconcile("
          "teevend.keyed($1, $5), $2, $3, $4)",
          {station_, text_of(run_), text_of(at_ms), pg_array(codes), key_}, deadline_ns, &rows);
  if (!st.ok()) return st;
  found->clear();
  range_issued_required_ = false;
  for (const auto& row : rows.rows) {
    if (row.size() == 4 && !row[0] && row[1] == "issued_required") range_issued_required_ = true;
    if (row.size() != 4 || !row[0] || !row[1]) continue;
    Reconciled r;
    r.ticket = ticket_bytes(*row[0]);
    if (*row[1] == "double_use") {
      r.kind = Reconciled::double_use;
    } else if (*row[1] == "not_dispensed") {
      r.kind = Reconciled::not_dispensed;
    }
    r.holder = row[2].value_or("");
    if (row[3]) {
      const auto at = whole_number(*row[3]);
      if (!at) return Status{EPROTO, "registry: check the log: an answer it cannot read"};
      r.at_ms = *at;
    }
    found->push_back(std::move(r));
  }
  return Status::Ok();
}

Status Registry::double_uses_untold(std::vector<DoubleUseSeen>* out, std::int64_t deadline_ns) {
  PgRows rows;
  Status st = run("double uses",
                  "SELECT ticket, station, claimed_at_ms, other_station, other_at_ms "
                  "FROM teevend.double_uses_untold(teevend.keyed($1, $2))",
                  {station_, key_}, deadline_ns, &rows);
  if (!st.ok()) return st;
  out->clear();
  for (const auto& row : rows.rows) {
    if (row.size() != 5 || !row[0] || !row[1] || !row[2] || !row[3] || !row[4]) continue;
    const auto at = whole_number(*row[2]), other_at = whole_number(*row[4]);
    if (!at || !other_at) return Status{EPROTO, "registry: double uses: an answer it cannot read"};
    out->push_back({ticket_bytes(*row[0]), *row[1], *at, *row[3], *other_at});
  }
  return Status::Ok();
}

Status Registry::double_use_told(const DoubleUseSeen& use, std::int64_t deadline_ns) {
  return run("double uses", "SELECT teevend.double_use_told(teevend.keyed($1, $5), $2, $3, $4)",
             {station_, ticket_code(use.ticket), use.other_station, text_of(use.other_at_ms), key_},
             deadline_ns);
}

Status Registry::set_aside(const std::string& kind, const std::string& item,
                           const std::string& reason, std::int64_t deadline_ns) {
  return run("set aside", "SELECT teevend.set_aside(teevend.keyed($1, $5), $2, $3, $4)",
             {station_, kind, item.substr(0, 500), reason.substr(0, 1000), key_}, deadline_ns);
}

Status Registry::touch(std::int64_t deadline_ns) {
  return run("touch", "SELECT teevend.touch(teevend.keyed($1, $2))", {station_, key_}, deadline_ns);
}

Status init_registry(PgConnection& conn, std::int64_t deadline_ns, SchemaChange* change) {
  auto exec = [&](const std::string& sql, PgRows* rows = nullptr) {
    return conn.query("init", sql, {}, deadline_ns, rows);
  };
  Status st = exec("BEGIN");
  if (!st.ok()) return st;
  auto fail = [&](Status why) {
    (void)exec("ROLLBACK");  // the failure told is the first one
    return why;
  };
  PgRows rows;
  const std::string first[] = {
      "SELECT pg_advisory_xact_lock(" + std::string(kInitLock) + ")",
      "CREATE SCHEMA IF NOT EXISTS teevend",
      "REVOKE ALL ON SCHEMA teevend FROM PUBLIC",
      "CREATE TABLE IF NOT EXISTS teevend.schema_version ("
      "version integer NOT NULL, upgraded_at timestamptz NOT NULL DEFAULT now())",
  };
  for (const std::string& sql : first) {
    st = exec(sql);
    if (!st.ok()) return fail(st);
  }
  st = exec("SELECT coalesce(max(version), 0) FROM teevend.schema_version", &rows);
  if (!st.ok()) return fail(st);
  std::optional<std::int64_t> version =
      rows.rows.empty() || rows.rows[0].empty() || !rows.rows[0][0]
          ? std::optional<std::int64_t>(0)
          : whole_number(*rows.rows[0][0]);
  if (!version || *version < 0 || *version > 1'000'000) {
    return fail(Status{EPROTO, "registry: init: the schema's version cannot be read"});
  }
  const int found = static_cast<int>(*version);
  if (found > kRegistrySchemaVersion) {
    return fail(Status{EPROTO, "registry: init: the schema is version " + std::to_string(found) +
                                   ", newer than this program's (" +
                                   std::to_string(kRegistrySchemaVersion) +
                                   "); use a newer teevend-registry"});
  }
  for (int v = found + 1; v <= kRegistrySchemaVersion; ++v) {
    for (const char* sql : kMigrations[static_cast<std::size_t>(v - 1)]) {
      st = exec(sql);
      if (!st.ok()) return fail(st);
    }
  }
  if (found != kRegistrySchemaVersion) {
    st = exec("DELETE FROM teevend.schema_version");
    if (st.ok()) {
      st = exec("INSERT INTO teevend.schema_version (version) VALUES (" +
                std::to_string(kRegistrySchemaVersion) + ")");
    }
    if (!st.ok()) return fail(st);
  }
  for (const char* f : kDroppedFunctions) {
    st = exec(std::string("DROP FUNCTION IF EXISTS ") + f);
    if (!st.ok()) return fail(st);
  }
  for (const char* sql : kFunctions) {
    st = exec(sql);
    if (!st.ok()) return fail(st);
  }
  // A function may be run by anyone unless this is taken back.
  for (const char* f : kStationFunctions) {
    st = exec(std::string("REVOKE ALL ON FUNCTION ") + f + " FROM PUBLIC");
    if (!st.ok()) return fail(st);
  }
  for (const char* f : kInternalFunctions) {
    st = exec(std::string("REVOKE ALL ON FUNCTION ") + f + " FROM PUBLIC");
    if (!st.ok()) return fail(st);
  }
  st = exec("COMMIT");
  if (!st.ok()) return fail(st);
  if (change != nullptr) *change = {found, kRegistrySchemaVersion};
  return Status::Ok();
}

std::string sql_identifier(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string station_grants(const std::string& role) {
  std::string r = sql_identifier(role);
  std::string out = "GRANT USAGE ON SCHEMA teevend TO " + r + ";\n";
  for (const char* f : kStationFunctions) {
    out += std::string("GRANT EXECUTE ON FUNCTION ") + f + " TO " + r + ";\n";
  }
  out +=
      "GRANT SELECT ON teevend.stations, teevend.double_uses, teevend.set_aside, "
      "teevend.not_dispensed TO " +
      r + ";\n";
  return out;
}

std::string new_station_key() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium does not start");
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) out += {kHex[b >> 4], kHex[b & 0xf]};
  sodium_memzero(bytes, sizeof bytes);
  return out;
}

bool is_station_key(std::string_view key) {
  return key.size() == 64 && std::all_of(key.begin(), key.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

namespace {

// The key's SHA-256 as hex digits, as the registry keeps it (the key
// itself never goes to the registry from here).
std::string key_hash_hex(const std::string& key) {
  unsigned char hash[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(hash, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : hash) out += {kHex[b >> 4], kHex[b & 0xf]};
  return out;
}

}  // namespace

Status new_key(PgConnection& conn, const std::string& name, std::int64_t deadline_ns,
               std::string* key) {
  std::string fresh = new_station_key();
  PgRows rows;
  Status st = conn.query("new key",
                         "UPDATE teevend.stations SET key_hash = decode($2, 'hex') WHERE name = $1 "
                         "RETURNING name",
                         {name, key_hash_hex(fresh)}, deadline_ns, &rows);
  if (!st.ok()) return st;
  if (rows.rows.empty()) {
    return Status{ENOENT, "registry: new key: there is no station " + name};
  }
  *key = std::move(fresh);
  return Status::Ok();
}

Status add_station(PgConnection& conn, const std::string& name, const std::string& login,
                   std::int64_t deadline_ns, std::string* holder, std::string* key) {
  PgRows rows;
  Status st = conn.query("add station", "SELECT 1 FROM pg_roles WHERE rolname = $1", {login},
                         deadline_ns, &rows);
  if (!st.ok()) return st;
  if (rows.rows.empty()) {
    return Status{ENOENT, "registry: add station: there is no role " + login};
  }
  std::string fresh = key != nullptr ? new_station_key() : "";
  st = conn.query("add station",
                  "INSERT INTO teevend.stations (name, login, last_contact, key_hash) "
                  "VALUES ($1, $2, NULL, decode($3, 'hex')) "
                  "ON CONFLICT (name) DO NOTHING RETURNING name",
                  {name, login,
                   key != nullptr ? std::optional<std::string>(key_hash_hex(fresh)) : std::nullopt},
                  deadline_ns, &rows);
  if (!st.ok()) return st;
  if (!rows.rows.empty()) {
    if (key != nullptr) *key = std::move(fresh);
    return Status::Ok();
  }
  st = conn.query("add station", "SELECT login FROM teevend.stations WHERE name = $1", {name},
                  deadline_ns, &rows);
  if (!st.ok()) return st;
  std::string owner = rows.rows.empty() ? "" : rows.rows[0][0].value_or("");
  if (holder != nullptr) *holder = owner;
  return Status{EEXIST, "registry: add station: the station " + name +
                            " is in the registry already, for the login " + owner};
}

Status set_issued_required(PgConnection& conn, bool required, std::int64_t deadline_ns) {
  return conn.query("init", "UPDATE teevend.settings SET value = $1 WHERE key = 'issued'",
                    {std::string(required ? "required" : "optional")}, deadline_ns);
}

}  // namespace teevend
