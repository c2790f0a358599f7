/*
 * Lets every station claim tickets in one PostgreSQL database, where the decisions are taken by
 * SQL functions and the C++ only calls them and reads the answers. Each call of a Registry goes
 * through run, which owns the single connection, opens it when needed and replaces it when it is
 * lost. claim and deliver_claim hand their rows to read_claim_answer, which turns a failure or an
 * unreadable row into offline. init_registry has to have built the schema, and the statements from
 * station_grants have to have been run for the station's role, before that role can make these
 * calls. A Registry takes no lock around its connection, so one thread at a time may use it.
 */
#include "records/registry.h"

#include <errno.h>

#include <algorithm>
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
};

// The functions a station runs, made anew by every init. Each runs with its
// owner's rights (SECURITY DEFINER) and a fixed search_path, and names every
// object by its schema.
const char* const kFunctions[] = {
    R"sql(CREATE OR REPLACE FUNCTION teevend.ms_time(p_ms bigint) RETURNS timestamptz
LANGUAGE sql IMMUTABLE SET search_path = pg_catalog, pg_temp
AS $$ SELECT timestamptz 'epoch' + p_ms * interval '1 millisecond' $$)sql",

    // The station's last contact, and `p_claims` more claims (less, when
    // negative). Not for a station to run itself.
    R"sql(CREATE OR REPLACE FUNCTION teevend.contact(p_station text, p_claims integer)
RETURNS void LANGUAGE sql SECURITY DEFINER SET search_path = pg_catalog, pg_temp
AS $$
  INSERT INTO teevend.stations AS s (name, last_contact, claims)
  VALUES (p_station, now(), greatest(p_claims, 0))
  ON CONFLICT (name) DO UPDATE SET last_contact = now(), claims = s.claims + p_claims
$$)sql",

    // A station's name belongs to the login role that first used it: another
    // login may not claim, take back or record anything in its name. Not
    // for a station to run itself.
    R"sql(CREATE OR REPLACE FUNCTION teevend.check_station(p_station text)
RETURNS void LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  v_login name;
BEGIN
  SELECT s.login INTO v_login FROM teevend.stations s WHERE s.name = p_station;
  IF NOT FOUND THEN
    INSERT INTO teevend.stations (name, last_contact, claims) VALUES (p_station, now(), 0)
    ON CONFLICT (name) DO NOTHING;
    SELECT s.login INTO v_login FROM teevend.stations s WHERE s.name = p_station;
  END IF;
  IF v_login <> session_user THEN
    RAISE EXCEPTION 'the station name % belongs to the login %, not to %', p_station, v_login,
      session_user USING ERRCODE = 'insufficient_privilege';
  END IF;
END
$$)sql",

    R"sql(CREATE OR REPLACE FUNCTION teevend.touch(p_station text)
RETURNS void LANGUAGE sql SECURITY DEFINER SET search_path = pg_catalog, pg_temp
AS $$ SELECT teevend.check_station(p_station); SELECT teevend.contact(p_station, 0) $$)sql",

    R"sql(CREATE OR REPLACE FUNCTION teevend.claim(p_ticket text, p_station text, p_at_ms bigint,
  p_balls integer, p_issued_required boolean,
  OUT result text, OUT holder text, OUT holder_at_ms bigint)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  v_at timestamptz := teevend.ms_time(p_at_ms);
  v_until timestamptz;
  v_held timestamptz;
BEGIN
  PERFORM teevend.check_station(p_station);
  IF p_issued_required THEN
    SELECT i.valid_until INTO v_until FROM teevend.issued i WHERE i.ticket = p_ticket;
    IF NOT FOUND THEN
      result := 'not_issued';
      PERFORM teevend.touch(p_station);
      RETURN;
    END IF;
  END IF;
  FOR attempt IN 1..3 LOOP
    IF NOT p_issued_required OR v_until > now() THEN
      INSERT INTO teevend.claims (ticket, station, claimed_at, balls)
      VALUES (p_ticket, p_station, v_at, p_balls)
      ON CONFLICT (ticket) DO NOTHING;
      IF FOUND THEN
        result := 'claimed';
        PERFORM teevend.contact(p_station, 1);
        RETURN;
      END IF;
    END IF;
    SELECT c.station, c.claimed_at INTO holder, v_held
    FROM teevend.claims c WHERE c.ticket = p_ticket;
    IF FOUND THEN
      holder_at_ms := (extract(epoch FROM v_held) * 1000)::bigint;
      IF holder = p_station AND v_held = v_at THEN
        result := 'claimed';  -- this very claim, made before
      ELSE
        result := 'already_claimed';
      END IF;
      PERFORM teevend.touch(p_station);
      RETURN;
    END IF;
    IF p_issued_required AND v_until <= now() THEN
      result := 'expired';
      PERFORM teevend.touch(p_station);
      RETURN;
    END IF;
    -- The claim that stood in the way was taken back meanwhile: try again.
  END LOOP;
  RAISE EXCEPTION 'ticket % keeps changing hands', p_ticket;
END
$$)sql",

    R"sql(CREATE OR REPLACE FUNCTION teevend.unclaim(p_ticket text, p_station text)
RETURNS boolean LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
  PERFORM teevend.check_station(p_station);
  DELETE FROM teevend.claims c WHERE c.ticket = p_ticket AND c.station = p_station;
  IF FOUND THEN
    PERFORM teevend.contact(p_station, -1);
    RETURN true;
  END IF;
  PERFORM teevend.touch(p_station);
  RETURN false;
END
$$)sql",

    // A claim whose answer never came, taken back later by the outbox: only
    // that very claim (its station and time), never a later one of the
    // same ticket.
    R"sql(CREATE OR REPLACE FUNCTION teevend.withdraw(p_ticket text, p_station text, p_at_ms bigint)
RETURNS boolean LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
  PERFORM teevend.check_station(p_station);
  DELETE FROM teevend.claims c WHERE c.ticket = p_ticket AND c.station = p_station
    AND c.claimed_at = teevend.ms_time(p_at_ms);
  IF FOUND THEN
    PERFORM teevend.contact(p_station, -1);
    RETURN true;
  END IF;
  PERFORM teevend.touch(p_station);
  RETURN false;
END
$$)sql",

    R"sql(CREATE OR REPLACE FUNCTION teevend.deliver_claim(p_ticket text, p_station text,
  p_at_ms bigint, p_balls integer,
  OUT result text, OUT holder text, OUT holder_at_ms bigint)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  v_at timestamptz := teevend.ms_time(p_at_ms);
  v_held timestamptz;
BEGIN
  PERFORM teevend.check_station(p_station);
  FOR attempt IN 1..3 LOOP
    INSERT INTO teevend.claims (ticket, station, claimed_at, balls)
    VALUES (p_ticket, p_station, v_at, p_balls)
    ON CONFLICT (ticket) DO NOTHING;
    IF FOUND THEN
      result := 'claimed';
      PERFORM teevend.contact(p_station, 1);
      RETURN;
    END IF;
    SELECT c.station, c.claimed_at INTO holder, v_held
    FROM teevend.claims c WHERE c.ticket = p_ticket;
    IF FOUND THEN
      holder_at_ms := (extract(epoch FROM v_held) * 1000)::bigint;
      IF holder = p_station AND v_held = v_at THEN
        result := 'claimed';  -- delivered before
      ELSE
        result := 'already_claimed';
        INSERT INTO teevend.double_uses (ticket, station, claimed_at, other_station, other_at)
        VALUES (p_ticket, holder, v_held, p_station, v_at)
        ON CONFLICT DO NOTHING;
      END IF;
      PERFORM teevend.touch(p_station);
      RETURN;
    END IF;
  END LOOP;
  RAISE EXCEPTION 'ticket % keeps changing hands', p_ticket;
END
$$)sql",

    R"sql(CREATE OR REPLACE FUNCTION teevend.add_event(p_station text, p_id bigint, p_at bigint,
  p_day text, p_kind text, p_token text, p_asked integer, p_released integer,
  p_hopper1 integer, p_hopper2 integer, p_hopper3 integer, p_hopper4 integer,
  p_hopper integer, p_outcome text, p_detail text)
RETURNS void LANGUAGE sql SECURITY DEFINER SET search_path = pg_catalog, pg_temp
AS $$
  SELECT teevend.check_station(p_station);
  INSERT INTO teevend.events (station, id, at, day, kind, token, asked, released,
                              hopper1, hopper2, hopper3, hopper4, hopper, outcome, detail)
  VALUES (p_station, p_id, p_at, p_day, p_kind, p_token, p_asked, p_released,
          p_hopper1, p_hopper2, p_hopper3, p_hopper4, p_hopper, p_outcome, p_detail)
  ON CONFLICT (station, id) DO NOTHING
$$)sql",

    R"sql(CREATE OR REPLACE FUNCTION teevend.claims_since(p_station text, p_since_ms bigint)
RETURNS SETOF text LANGUAGE sql SECURITY DEFINER SET search_path = pg_catalog, pg_temp
AS $$
  SELECT teevend.check_station(p_station);
  SELECT c.ticket FROM teevend.claims c
  WHERE c.station = p_station AND c.claimed_at >= teevend.ms_time(p_since_ms)
  ORDER BY c.claimed_at, c.ticket
$$)sql",
};

// The functions a station runs, with their argument types.
const char* const kStationFunctions[] = {
    "teevend.touch(text)",
    "teevend.claim(text, text, bigint, integer, boolean)",
    "teevend.unclaim(text, text)",
    "teevend.withdraw(text, text, bigint)",
    "teevend.deliver_claim(text, text, bigint, integer)",
    "teevend.add_event(text, bigint, bigint, text, text, text, integer, integer, integer, "
    "integer, integer, integer, integer, text, text)",
    "teevend.claims_since(text, bigint)",
};

// One key for the advisory lock that keeps two inits apart ("TVRG").
constexpr const char* kInitLock = "1414943303";

// A plain int such as the number of balls also lands here: widening it to 64 bits is preferred
// over wrapping it in an optional.
std::optional<std::string> text_of(std::int64_t v) {
  return std::to_string(v);
}
// An unset number stays unset instead of becoming "0", so an event that has no hopper can be told
// from one that names hopper 0.
std::optional<std::string> text_of(const std::optional<int>& v) {
  if (!v) return std::nullopt;
  return std::to_string(*v);
}

// Events sent in one statement.
constexpr std::size_t kEventsPerStatement = 100;

}  // namespace

// Apart from offline, these are the very words the SQL functions answer with and read_claim_answer
// compares against, so a word changed here has to change there too. offline is made only on the
// station's side.
const char* claim_result_name(ClaimResult r) {
  switch (r) {
    case ClaimResult::claimed:
      return "claimed";
    case ClaimResult::already_claimed:
      return "already_claimed";
    case ClaimResult::not_issued:
      return "not_issued";
    case ClaimResult::expired:
      return "expired";
    case ClaimResult::offline:
      return "offline";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler that
  // checks switches can point out an enumerator added later.
  return "offline";
}

// Accepts the same names as the CHECK on the station columns in kMigrations, so the two have to
// change together. A name this refuses would be refused by the tables as well.
bool is_station_name(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  // The ranges are spelled out rather than left to isalnum, whose answer depends on the locale and
  // which is undefined for negative char values. Bytes of accented letters are therefore refused.
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

// Nothing is connected or checked here: a wrong conninfo shows only in the first call that reaches
// run.
Registry::Registry(std::string conninfo, std::string station, int cancel_fd)
    : conninfo_(std::move(conninfo)), station_(std::move(station)), cancel_fd_(cancel_fd) {}

Registry::~Registry() = default;

// Sends one statement, connecting first if there is no usable connection, and repeats it at most
// once. deadline_ns is a point on the monotonic clock, not a duration, and covers connecting, the
// first try and the repeat together. `out` may be null when the caller does not need the rows.
Status Registry::run(std::string_view op, const std::string& sql, const PgParams& params,
                     std::int64_t deadline_ns, PgRows* out) {
  std::int64_t start = monotonic_ns();
  // Drops the old connection before asking for a new one, so a Registry never holds two sessions
  // at the server.
  auto connect = [&]() -> Status {
    conn_.reset();
    // The server gives up on a statement once the station has (it never
    // waits longer than a call may), and notices soon when the station has
    // gone, so that a lock does not let a forgotten claim through long after.
    // The client's deadline decides; the server's limit comes a little after it.
    std::int64_t budget_ms =
        std::max<std::int64_t>(1000, (deadline_ns - start + 999'999) / 1'000'000) + 250;
    // The budget is rounded up to whole milliseconds, is at least 1000 and gets 250 on top. With
    // 2.5 seconds left the server is given 2750 ms; with 300 ms left it is given 1250 ms.
    PgConnection::Options o{conninfo_,
                            station_,
                            {{"statement_timeout", std::to_string(budget_ms)},
                             {"client_connection_check_interval", "500"}},
                            cancel_fd_};
    return PgConnection::connect(o, deadline_ns, &conn_);
  };
  // Tells a connection made in this call from one kept since an earlier call. Only a kept one may
  // have died unnoticed in between, so only then is a reset worth a second try.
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
  // The null test is needed because a failed reconnect above can leave no connection at all.
  // Dropping an unusable one here makes the next call start with a new connection, while the
  // status of this call is still returned.
  if (conn_ && !conn_->usable()) conn_.reset();
  return st;
}

// Shared by claim and deliver_claim, whose SQL functions return the same three columns. `*why` is
// written only together with offline and `*owner` only together with already_claimed; otherwise
// both keep what the caller had in them, so the caller should look at the result first.
ClaimResult read_claim_answer(const Status& st, const PgRows& rows, std::string* why,
                              ClaimOwner* owner) {
  // The tests run from left to right and stop at the first that holds, so a row or column is
  // looked at only once it is known to exist. The result column must not be null; holder and
  // holder_at_ms may be, as they are for a new claim.
  if (!st.ok() || rows.rows.size() != 1 || rows.rows[0].size() != 3 || !rows.rows[0][0]) {
    if (why != nullptr) *why = st.ok() ? "registry: claim: an answer it cannot read" : st.what;
    return ClaimResult::offline;
  }
  const auto& row = rows.rows[0];
  const std::string& r = *row[0];
  if (r == "claimed") return ClaimResult::claimed;
  if (r == "not_issued") return ClaimResult::not_issued;
  if (r == "expired") return ClaimResult::expired;
  // The holder can be this very station: a ticket it claimed at 1000 and claims again at 2000 is
  // answered already_claimed, with its own name and the time 1000. Only the same station with the
  // same time is answered claimed.
  if (r == "already_claimed") {
    if (owner != nullptr) {
      owner->station = row[1].value_or("");
      // A time it cannot read is no time: the registry's "no" holds all the same.
      owner->at_ms = row[2] ? whole_number(*row[2]).value_or(0) : 0;
    }
    return ClaimResult::already_claimed;
  }
  // A word this program does not know is never taken for a claim; it counts as no answer, and the
  // word itself is put in `*why`.
  if (why != nullptr) *why = "registry: claim: unknown answer '" + r + "'";
  return ClaimResult::offline;
}

// The SQL function inserts first and looks for the holder only if the insert hit an existing row,
// so of two stations asking at once the unique key lets one through. If the holder's row vanishes
// in between, it tries again, three rounds at most. A ticket that has expired but was claimed in
// time is still answered already_claimed: valid until 12:00, claimed at 11:00 and shown again at
// 13:00, it skips the insert and finds the row from 11:00.
ClaimResult Registry::claim(const std::string& ticket, int balls, std::int64_t at_ms,
                            bool issued_required, std::int64_t deadline_ns, std::string* why,
                            ClaimOwner* owner) {
  PgRows rows;
  // An exception raised in the SQL function, as when the station's name belongs to another login,
  // has no result of its own: like a lost connection it ends as offline.
  Status st =
      run("claim", "SELECT result, holder, holder_at_ms FROM teevend.claim($1, $2, $3, $4, $5)",
          {ticket, station_, text_of(at_ms), text_of(balls),
           std::string(issued_required ? "true" : "false")},
          deadline_ns, &rows);
  return read_claim_answer(st, rows, why, owner);
}

// Deletes by ticket and station whatever the time of the claim, unlike withdraw. The function's
// true or false is not read, so Ok does not tell whether a row was there.
Status Registry::unclaim(const std::string& ticket, std::int64_t deadline_ns) {
  return run("unclaim", "SELECT teevend.unclaim($1, $2)", {ticket, station_}, deadline_ns);
}

// at_ms has to be exactly the value given to claim, since the SQL function compares the times for
// equality. With another value nothing is deleted and the status is still Ok.
Status Registry::withdraw(const std::string& ticket, std::int64_t at_ms, std::int64_t deadline_ns) {
  return run("withdraw", "SELECT teevend.withdraw($1, $2, $3)", {ticket, station_, text_of(at_ms)},
             deadline_ns);
}

// Unlike claim, this has no issued_required: the ticket was already honoured while the registry
// was out of reach, so neither its issue nor its expiry is looked at. When the ticket is held, the
// double use is written by the same statement that answers, so the caller has no second call to
// make.
ClaimResult Registry::deliver_claim(const std::string& ticket, int balls, std::int64_t at_ms,
                                    std::int64_t deadline_ns, std::string* why, ClaimOwner* owner) {
  PgRows rows;
  Status st = run("deliver claim",
                  "SELECT result, holder, holder_at_ms FROM teevend.deliver_claim($1, $2, $3, $4)",
                  {ticket, station_, text_of(at_ms), text_of(balls)}, deadline_ns, &rows);
  return read_claim_answer(st, rows, why, owner);
}

// Sends the events in groups, each a statement that commits by itself. Of 250 events the groups
// are 100, 100 and 50; if the third fails, the first 200 stay stored, and the caller can send the
// whole list again because known ids are skipped. An empty list is Ok without any contact with the
// server.
Status Registry::add_events(const std::vector<RegistryEvent>& events, std::int64_t deadline_ns) {
  for (std::size_t from = 0; from < events.size(); from += kEventsPerStatement) {
    std::size_t n = std::min(kEventsPerStatement, events.size() - from);
    // The statement's text depends on the count only; every value is a parameter.
    PgParams params = {station_};
    std::string values;
    for (std::size_t i = 0; i < n; ++i) {
      const RegistryEvent& e = events[from + i];
      // $1 is the station, shared by all rows, and each event takes the next 14 numbers: the first
      // $2 to $15, the second $16 to $29. A full group needs 1401 parameters, well under the
      // protocol's limit of 65535.
      int p = static_cast<int>(params.size()) + 1;
      auto at = [&](int k) { return "$" + std::to_string(p + k); };
      // The order of the placeholders, of the values inserted below and of the column names of v
      // has to stay the same. Numbers need their casts because a bare VALUES list has no target
      // columns to take types from, and a parameter without a cast is taken as text.
      values += (i == 0 ? "(" : ", (") + at(0) + "::bigint, " + at(1) + "::bigint, " + at(2) +
                ", " + at(3) + ", " + at(4) + ", " + at(5) + "::integer, " + at(6) + "::integer, " +
                at(7) + "::integer, " + at(8) + "::integer, " + at(9) + "::integer, " + at(10) +
                "::integer, " + at(11) + "::integer, " + at(12) + ", " + at(13) + ")";
      params.insert(params.end(), {text_of(e.id), text_of(e.at_ms), e.day, e.kind, e.token,
                                   text_of(e.asked), text_of(e.released), text_of(e.hopper1),
                                   text_of(e.hopper2), text_of(e.hopper3), text_of(e.hopper4),
                                   text_of(e.hopper), e.outcome, e.detail});
    }
    // count makes the function run for each row of v yet brings back a single row, which is not
    // read.
    std::string sql =
        "SELECT count(teevend.add_event($1, v.id, v.at, v.day, v.kind, v.token, v.asked, "
        "v.released, v.hopper1, v.hopper2, v.hopper3, v.hopper4, v.hopper, v.outcome, v.detail)) "
        "FROM (VALUES " +
        values +
        ") AS v(id, at, day, kind, token, asked, released, hopper1, hopper2, hopper3, hopper4, "
        "hopper, outcome, detail)";
    // Every group gets the same deadline, so a long list does not get more time than a short one.
    Status st = run("add events", sql, params, deadline_ns);
    if (!st.ok()) return st;
  }
  return Status::Ok();
}

Status Registry::claims_since(std::int64_t since_ms, std::vector<std::string>* tickets,
                              std::int64_t deadline_ns) {
  PgRows rows;
  Status st = run("claims since", "SELECT t FROM teevend.claims_since($1, $2) AS t",
                  {station_, text_of(since_ms)}, deadline_ns, &rows);
  if (!st.ok()) return st;
  // Cleared only after the call succeeded: on a failure the caller's list stays as it was.
  tickets->clear();
  for (const auto& row : rows.rows) {
    if (!row.empty() && row[0]) tickets->push_back(*row[0]);
  }
  return Status::Ok();
}

// The SQL function checks first that the name belongs to this login, so this also serves as a test
// of the station's setup: connection, grants and name.
Status Registry::touch(std::int64_t deadline_ns) {
  return run("touch", "SELECT teevend.touch($1)", {station_}, deadline_ns);
}

// Every statement, including the wait for another init's lock, shares the one deadline. PostgreSQL
// can roll back CREATE TABLE and GRANT-like statements too, so a failure at any step leaves the
// schema as it was found.
Status init_registry(PgConnection& conn, std::int64_t deadline_ns, SchemaChange* change) {
  auto exec = [&](const std::string& sql, PgRows* rows = nullptr) {
    return conn.query("init", sql, {}, deadline_ns, rows);
  };
  Status st = exec("BEGIN");
  if (!st.ok()) return st;
  // For failures after BEGIN only; before that there is no transaction to roll back.
  auto fail = [&](Status why) {
    (void)exec("ROLLBACK");  // the failure told is the first one
    return why;
  };
  PgRows rows;
  // The lock comes first and is held until the transaction ends. A second init waits there, and
  // then reads the version the first one committed instead of running the same migrations
  // alongside it.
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
  // An empty version table, as on the first run, counts as version 0. Text that is not a whole
  // number gives no version and is refused below, since taking it for 0 would run the first
  // migration over existing tables.
  std::optional<std::int64_t> version =
      rows.rows.empty() || rows.rows[0].empty() || !rows.rows[0][0]
          ? std::optional<std::int64_t>(0)
          : whole_number(*rows.rows[0][0]);
  // The upper bound also keeps the value within an int for the cast below.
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
  // Version v is at index v - 1: from 0 to 1 this runs kMigrations[0], and with found already
  // current it runs nothing. Raising kRegistrySchemaVersion therefore needs a matching entry in
  // kMigrations, or the index runs past its end.
  for (int v = found + 1; v <= kRegistrySchemaVersion; ++v) {
    for (const char* sql : kMigrations[static_cast<std::size_t>(v - 1)]) {
      st = exec(sql);
      if (!st.ok()) return fail(st);
    }
  }
  // The table is kept at one row. A run that finds the current version leaves the row alone, so
  // upgraded_at keeps the time of the last real upgrade.
  if (found != kRegistrySchemaVersion) {
    st = exec("DELETE FROM teevend.schema_version");
    if (st.ok()) {
      st = exec("INSERT INTO teevend.schema_version (version) VALUES (" +
                std::to_string(kRegistrySchemaVersion) + ")");
    }
    if (!st.ok()) return fail(st);
  }
  // The order in kFunctions matters: PostgreSQL by default checks the body of an SQL-language
  // function when it is created, so ms_time, contact and check_station have to stand before the
  // functions that call them.
  for (const char* sql : kFunctions) {
    st = exec(sql);
    if (!st.ok()) return fail(st);
  }
  // A function may be run by anyone unless this is taken back.
  for (const char* f : kStationFunctions) {
    // Replacing a function keeps the privileges it had, and this takes back only those of PUBLIC,
    // so a station role that was granted them earlier can still run it after another init. A
    // function added to kFunctions needs an entry in kStationFunctions or in the statement below.
    st = exec(std::string("REVOKE ALL ON FUNCTION ") + f + " FROM PUBLIC");
    if (!st.ok()) return fail(st);
  }
  // These helpers are kept from the stations altogether. The station functions can still call
  // them, because they run with the owner's rights.
  st = exec(
      "REVOKE ALL ON FUNCTION teevend.ms_time(bigint), teevend.contact(text, integer), "
      "teevend.check_station(text) FROM PUBLIC");
  if (st.ok()) st = exec("COMMIT");
  if (!st.ok()) return fail(st);
  // Set only once the commit has succeeded. from equal to to means that no migration ran, though
  // the functions were made anew.
  if (change != nullptr) *change = {found, kRegistrySchemaVersion};
  return Status::Ok();
}

// A quote inside the name is doubled, so a"b becomes "a""b" and cannot end the identifier early.
// The quotes also keep capitals, which PostgreSQL would otherwise fold to lower case.
std::string sql_identifier(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Only builds the text and runs nothing. The grants name the schema, its tables and its functions,
// so they work only after init_registry has created these. The function list is the one
// init_registry revokes from PUBLIC, which keeps the two in step.
std::string station_grants(const std::string& role) {
  std::string r = sql_identifier(role);
  std::string out = "GRANT USAGE ON SCHEMA teevend TO " + r + ";\n";
  for (const char* f : kStationFunctions) {
    out += std::string("GRANT EXECUTE ON FUNCTION ") + f + " TO " + r + ";\n";
  }
  out += "GRANT SELECT ON teevend.stations, teevend.double_uses TO " + r + ";\n";
  return out;
}

}  // namespace teevend
