/*
 * Puts the questions of a station and of the office to the registry as SQL statements with
 * parameters, and reads the rows back into typed results. A station's calls go through
 * Registry::run, which holds the one connection, opens it when it is first needed and replaces it
 * when it is lost; the calls on tickets, draws and events carry the station's name and key. The
 * office's functions work on a PgConnection they are handed, and open a transaction where several
 * statements must stand or fall together. Raw ticket bytes go out through ticket_code in those
 * station calls and come back through ticket_bytes. init_registry builds the schema the rest
 * relies on, so it has to have run first.
 */
#include "registry/registry.h"

#include <errno.h>
#include <sodium.h>

#include <algorithm>
#include <stdexcept>
#include <string_view>

#include "platform/posix.h"
#include "records/text.h"
#include "registry/sql_text.h"

namespace teevend {
namespace {

// init_registry takes the schema from version v-1 to v with steps[v - 1], so a step added without
// raising the version, or the reverse, must not compile.
static_assert(std::size(sql::steps) == kRegistrySchemaVersion);

// Gives an optional so that a number and a null can stand in one conditional, as `given` does in
// end_draw.
std::optional<std::string> text_of(std::int64_t v) {
  return std::to_string(v);
}

// Events sent in one statement.
constexpr std::size_t kEventsPerStatement = 100;

}  // namespace

// Only the last character counts: a ticket ending in 3 gives 3 balls, one ending in 7 gives none,
// and one ending in 0 or a letter gives 1, as does an empty ticket.
int ticket_balls(std::string_view ticket) {
  const char last = ticket.empty() ? '\0' : ticket.back();
  if (last >= '1' && last <= '4') return last - '0';
  return last >= '5' && last <= '9' ? 0 : 1;
}

std::string balls_lost_words(int balls) {
  if (balls <= 0) return "the range lost nothing (the ticket gives no balls)";
  return "the range lost " + std::to_string(balls) + (balls == 1 ? " ball" : " balls");
}

// The balls are read off the end of `ticket` as it is passed, so it takes the raw bytes, not
// ticket_code's form: a last byte 0x03 counts as 1 ball, but its code \x03 ends in the digit 3.
std::string double_use_words(std::string_view ticket, const std::string& first,
                             const std::string& first_at, const std::string& again,
                             const std::string& again_at) {
  return "honoured first at " + first + " at " + first_at + ", again at " + again + " at " +
         again_at + "; " + balls_lost_words(ticket_balls(ticket));
}

// Printable ASCII stays as it is and any other byte becomes \x and two hex digits: a line feed
// turns into \x0a. The backslash is escaped too, as \x5c, so that a ticket holding the four
// characters \x0a cannot be taken for one holding a line feed.
std::string ticket_code(std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  // Unsigned, or a byte above 0x7f could be negative and index kHex out of its bounds.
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

// The way back from ticket_code. Upper-case hex digits are taken as well, and a backslash that
// does not begin a whole escape is kept as it stands, so that text never written by ticket_code
// passes through unchanged.
std::string ticket_bytes(std::string_view code) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < code.size(); ++i) {
    // All four characters have to be there: with i + 3 at the end of the text the second digit is
    // missing, and the backslash counts as plain text.
    if (code[i] == '\\' && i + 3 < code.size() && code[i + 1] == 'x' && hex(code[i + 2]) >= 0 &&
        hex(code[i + 3]) >= 0) {
      out += static_cast<char>(hex(code[i + 2]) * 16 + hex(code[i + 3]));
      // Three here and one by the loop pass the four characters of the escape; \x5c gives 5 * 16 +
      // 12 = 92, the backslash.
      i += 3;
    } else {
      out += code[i];
    }
  }
  return out;
}

// One to 32 characters. The ranges are spelled out instead of asking isalnum, whose answer depends
// on the locale.
bool is_station_name(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

// Opens no connection: the first call through run does, so a Registry can be made while the server
// is away.
Registry::Registry(std::string conninfo, std::string station, int cancel_fd)
    : conninfo_(std::move(conninfo)), station_(std::move(station)), cancel_fd_(cancel_fd) {}

Registry::~Registry() = default;

// Sends one statement and mends what can be mended within the call. `deadline_ns` is one instant
// for everything in it, connecting, repeats and a second connection included, so a repeat never
// lengthens the caller's wait. On return conn_ is either usable or empty, and an empty one makes
// the next call connect.
Status Registry::run(std::string_view op, const std::string& sql, const PgParams& params,
                     std::int64_t deadline_ns, PgRows* out, bool prepared) {
  auto connect = [&]() -> Status {
    conn_.reset();
    // The connection carries nothing but the station's name: no start-up
    // option and no session setting, which a pooler in transaction mode
    // would refuse or lose (each call may run on another server session);
    // the claim is prepared on it only where the login is this station's
    // alone (login_alone.sql).
    // The server's own limits are set on the station's login role: it gives
    // a statement up a little after the station has (statement_timeout), and
    // drops one whose station has gone (client_connection_check_interval),
    // so that a lock does not let a forgotten claim through long after.
    PgConnection::Options o{conninfo_, station_, cancel_fd_};
    // What was learnt of the login belongs to the old connection; may_prepare asks again on the
    // new one.
    login_alone_.reset();
    return PgConnection::connect(o, deadline_ns, &conn_);
  };
  bool fresh = false;
  if (!conn_ || !conn_->usable()) {
    Status st = connect();
    if (!st.ok()) {
      conn_.reset();
      return st;
    }
    // A connection made within this call and lost again is not replaced once more: that is a
    // server in trouble now, not a session that ended while idle.
    fresh = true;
  }
  PgRows answer;
  // There must be rows even when the caller wants none, as the SQLSTATE is read from them below.
  PgRows* rows = out != nullptr ? out : &answer;
  auto send = [&] {
    // A call the server undid because it ran into another transaction (a
    // deadlock, a serialization failure: SQLSTATE class 40) is asked again,
    // as the server means it to be, while there is time: the other one has
    // gone on meanwhile. Every call here may be made twice: each is idempotent.
    for (int attempt = 1;; ++attempt) {
      Status sent = prepared ? conn_->query_prepared(op, sql, params, deadline_ns, rows)
                             : conn_->query(op, sql, params, deadline_ns, rows);
      // Compares the first two characters only, so 40001 (serialization failure) and 40P01
      // (deadlock) both match.
      const bool undone = !sent.ok() && rows->sqlstate.rfind("40", 0) == 0;
      // Three sends at most, and none once the time is up or the connection is gone; the last
      // status is what the caller sees.
      if (!undone || attempt == 3 || !conn_->usable() || monotonic_ns() >= deadline_ns) {
        return sent;
      }
    }
  };
  Status st = send();
  if (st.lost() && !fresh && monotonic_ns() < deadline_ns) {
    // A connection that was lost since its last use (the server restarted,
    // the session was ended): once more on a new one.
    st = connect();
    // `send` looks at conn_ when it runs, so it uses the new connection, with its three attempts
    // counted afresh.
    if (st.ok()) st = send();
  }
  // After a failed connect there may be no connection at all, hence the first test.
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

// Writes a PostgreSQL array literal, so that a list of any length travels as one parameter. Each
// value is put in quotes, which keeps a comma, a brace, an empty text or the word NULL a plain
// value; only the unquoted NULL is a null. The values a"b and null give {"a\"b",NULL}, and an
// empty list gives {}.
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
      // Inside the quotes of an array literal a backslash escapes the next character, so both the
      // quote and the backslash itself need one.
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "}";
}

// Shared by claim and deliver_claim, whose answers have the same three columns: the result, then
// the holder's station and time. An answer of another shape or with an unknown word counts as
// offline, as if the registry had said nothing, and never as a claim. `why` and `owner` may be
// null; `owner` is written only for already_claimed.
ClaimResult read_claim_answer(const Status& st, const PgRows& rows, std::string* why,
                              ClaimOwner* owner) {
  if (!st.ok() || rows.rows.size() != 1 || rows.rows[0].size() != 3 || !rows.rows[0][0]) {
    if (why != nullptr) *why = st.ok() ? "registry: claim: an answer it cannot read" : st.what;
    // A refusal and a rejection are answers of their own and are told apart; a failure that is
    // neither, such as a timeout, is offline.
    if (st.refused()) return ClaimResult::refused;
    if (st.rejected()) return ClaimResult::rejected;
    return ClaimResult::offline;
  }
  const auto& row = rows.rows[0];
  const std::string& r = *row[0];
  if (r == "claimed") return ClaimResult::claimed;
  if (r == "not_issued") return ClaimResult::not_issued;
  if (r == "expired") return ClaimResult::expired;
  if (r == "voided") return ClaimResult::voided;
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

// Tells whether a statement may be prepared on the present connection. An empty login_alone_ means
// not known yet; connecting empties it, and a readable answer fills it until the next connection.
// The question goes through run under the caller's own deadline, so it spends part of the time the
// caller's statement has.
bool Registry::may_prepare(const char* op, std::int64_t deadline_ns) {
  if (!login_alone_) {
    // Asked once a connection; unanswered, the statement goes unprepared
    // (and tells what the registry said).
    PgRows alone;
    if (run(op, sql::login_alone, {}, deadline_ns, &alone).ok() && alone.rows.size() == 1 &&
        !alone.rows[0].empty()) {
      // Set after run has returned, since run itself may open a new connection and empty the
      // value. A null compares unequal to "t" and so counts as no.
      login_alone_ = alone.rows[0][0] == std::optional<std::string>("t");
    }
  }
  // Without an answer the value stays empty, so this call goes unprepared and the next one asks
  // again.
  return login_alone_.value_or(false);
}

ClaimResult Registry::claim(const std::string& ticket, int balls, std::int64_t at_ms,
                            bool issued_required, std::int64_t deadline_ns, std::string* why,
                            ClaimOwner* owner) {
  PgRows rows;
  // may_prepare is an argument here, so its own question is asked and answered before the claim is
  // sent.
  Status st = run("claim", sql::claim,
                  {ticket_code(ticket), station_, text_of(at_ms), claim_balls(balls),
                   std::string(issued_required ? "true" : "false"), text_of(run_), key_},
                  deadline_ns, &rows, may_prepare("claim", deadline_ns));
  const ClaimResult r = read_claim_answer(st, rows, why, owner);
  // Refused by the range's own rule, not by this station's.
  if (!issued_required && (r == ClaimResult::not_issued || r == ClaimResult::expired)) {
    // Stays set until the next reconcile that is answered, which clears it and reads the range's
    // rule anew.
    range_issued_required_ = true;
  }
  return r;
}

Status Registry::withdraw(const std::string& ticket, std::int64_t at_ms, std::int64_t deadline_ns) {
  return run("withdraw", sql::withdraw, {ticket_code(ticket), station_, text_of(at_ms), key_},
             deadline_ns);
}

// Differs from claim in that it passes no issued_required and is not prepared, so it never costs
// the extra question of may_prepare. It also leaves range_issued_required_ alone, whatever the
// answer.
ClaimResult Registry::deliver_claim(const std::string& ticket, int balls, std::int64_t at_ms,
                                    std::int64_t deadline_ns, std::string* why, ClaimOwner* owner) {
  PgRows rows;
  Status st =
      run("deliver claim", sql::deliver_claim,
          {ticket_code(ticket), station_, text_of(at_ms), claim_balls(balls), text_of(run_), key_},
          deadline_ns, &rows);
  return read_claim_answer(st, rows, why, owner);
}

// Both the length and each letter must fit, so an empty token or a card with one character missing
// is no card.
bool is_ball_card(std::string_view token) {
  return token.size() == kBallCardLength && std::all_of(token.begin(), token.end(), [](char c) {
           return kBallCardLetters.find(c) != std::string_view::npos;
         });
}

namespace {

// Called when the rows of a draw cannot be used. An ok status at this point means that the server
// answered but in the wrong shape, so the words are made here; otherwise the status brings its
// own. `why` may be null.
DrawResult failed_draw(const Status& st, const std::string& what, std::string* why) {
  if (why != nullptr) *why = st.ok() ? "registry: " + what + ": an answer it cannot read" : st.what;
  if (st.ok()) return DrawResult::offline;
  if (st.refused()) return DrawResult::refused;
  if (st.rejected()) return DrawResult::rejected;
  return DrawResult::offline;
}

// A count of balls in an answer: 0 to 4 for a draw, any integer for a balance.
std::optional<int> answer_int(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  const auto n = whole_number(*v);
  // Checked before the cast, which would otherwise change the number: 3000000000 is no value here,
  // not some other balance.
  if (!n || *n < INT32_MIN || *n > INT32_MAX) return std::nullopt;
  return static_cast<int>(*n);
}

}  // namespace

// Reads (result, balls, balance). A draw gives balls only when all three agree: the word "drawn"
// with 5 balls, or without a balance, falls through to the last branch and gives none. The fields
// not set for a result keep the defaults of DrawAnswer.
DrawAnswer read_draw_answer(const Status& st, const PgRows& rows, std::string* why) {
  DrawAnswer a;
  if (!st.ok() || rows.rows.size() != 1 || rows.rows[0].size() != 3 || !rows.rows[0][0]) {
    a.result = failed_draw(st, "draw", why);
    return a;
  }
  const auto& row = rows.rows[0];
  const std::string& r = *row[0];
  // Read before the result is looked at; each is empty where the answer has a null, and the
  // branches ask only for those they need.
  const auto balls = answer_int(row[1]), balance = answer_int(row[2]);
  if (r == "drawn" && balls && *balls >= 1 && *balls <= 4 && balance) {
    a = {DrawResult::drawn, *balls, *balance};
  } else if (r == "short" && balance) {
    // No balls, but the balance is passed on, so that the caller can tell what the card still
    // holds.
    a = {DrawResult::short_balance, 0, *balance};
  } else if (r == "voided") {
    a.result = DrawResult::voided;
  } else if (r == "expired") {
    a.result = DrawResult::expired;
  } else if (r == "unknown") {
    a.result = DrawResult::unknown;
  } else {
    // A draw it cannot read gives nothing; its end (none given) credits it back.
    if (why != nullptr) *why = "registry: draw: unknown answer '" + r + "'";
    a.result = DrawResult::offline;
  }
  return a;
}

// `ref` is the name end_draw later closes this draw by, so the caller has to keep it even when no
// answer comes. When run sends the statement again it carries the same `ref`.
DrawAnswer Registry::draw(const std::string& card, std::int64_t at_ms, const std::string& ref,
                          std::int64_t deadline_ns, std::string* why) {
  PgRows rows;
  Status st = run("draw", sql::draw, {card, station_, text_of(at_ms), ref, key_}, deadline_ns,
                  &rows, may_prepare("draw", deadline_ns));
  return read_draw_answer(st, rows, why);
}

// Closes the draw named by `ref` with the balls that were given. `*end` is written only when the
// status returned is Ok; a word outside the four known ones is an error, not an end.
Status Registry::end_draw(const std::string& ref, int given, std::int64_t deadline_ns,
                          DrawEnd* end) {
  PgRows rows;
  // A negative `given` goes out as a null, which is not the same as 0: 0 is a count of balls, a
  // null is no count.
  Status st =
      run("end draw", sql::end_draw,
          {station_, ref, given >= 0 ? text_of(given) : std::nullopt, key_}, deadline_ns, &rows);
  if (!st.ok()) return st;
  if (rows.rows.size() != 1 || rows.rows[0].size() != 1 || !rows.rows[0][0]) {
    return Status{EPROTO, "registry: end draw: an answer it cannot read"};
  }
  const std::string& r = *rows.rows[0][0];
  if (r == "ended") {
    *end = DrawEnd::ended;
  } else if (r == "credited") {
    *end = DrawEnd::credited;
  } else if (r == "no_draw") {
    *end = DrawEnd::no_draw;
  } else if (r == "open") {
    *end = DrawEnd::open;
  } else {
    return Status{EPROTO, "registry: end draw: unknown answer '" + r + "'"};
  }
  return Status::Ok();
}

// `*balance` is written only together with DrawResult::drawn, and without a test, so the pointer
// must not be null; `why` may be.
DrawResult Registry::deliver_draw(const std::string& card, int balls, std::int64_t at_ms,
                                  const std::string& ref, std::int64_t deadline_ns,
                                  std::string* why, int* balance) {
  PgRows rows;
  Status st = run("deliver draw", sql::deliver_draw,
                  {card, station_, text_of(at_ms), ref, text_of(balls), key_}, deadline_ns, &rows);
  if (!st.ok() || rows.rows.size() != 1 || rows.rows[0].size() != 2 || !rows.rows[0][0]) {
    return failed_draw(st, "deliver draw", why);
  }
  const std::string& r = *rows.rows[0][0];
  const auto b = answer_int(rows.rows[0][1]);
  // "drawn" without a readable balance is not taken as delivered: it falls through and is reported
  // as offline.
  if (r == "drawn" && b) {
    *balance = *b;
    return DrawResult::drawn;
  }
  if (r == "unknown") return DrawResult::unknown;
  if (why != nullptr) *why = "registry: deliver draw: unknown answer '" + r + "'";
  return DrawResult::offline;
}

// Sends the events in their order, 100 to a statement: 250 events make statements of 100, 100 and
// 50, and an empty list sends nothing. The first failure ends the call, with the earlier
// statements already done; a caller that sends the whole list again repeats those.
Status Registry::add_events(const std::vector<RegistryEvent>& events, std::int64_t deadline_ns) {
  for (std::size_t from = 0; from < events.size(); from += kEventsPerStatement) {
    std::size_t n = std::min(kEventsPerStatement, events.size() - from);
    // The events are turned from rows into columns: cols[k] gathers field k of each event and
    // becomes one array parameter.
    std::vector<std::optional<std::string>> cols[kEventColumnCount];
    for (std::size_t i = 0; i < n; ++i) {
      // A copy, because the token is rewritten in its printable form and the caller's event must
      // stay as it is.
      EventRow e = events[from + i];
      if (e.token) e.token = ticket_code(*e.token);
      const std::vector<std::optional<std::string>> fields = event_fields(e);
      // Each column gets one entry per event, null or not, so the arrays stay equally long and the
      // same place in each belongs to the same event.
      for (std::size_t k = 0; k < kEventColumnCount; ++k) cols[k].push_back(fields[k]);
    }
    // The order must match the placeholders of the statement: station, record, the columns in
    // event_fields' order, and the key last.
    PgParams params = {station_, text_of(record_)};
    for (const auto& c : cols) params.push_back(pg_array(c));
    params.push_back(key_);
    Status st = run("add events", sql::add_events, params, deadline_ns);
    if (!st.ok()) return st;
  }
  return Status::Ok();
}

// Gives the registry the tickets of the station's log and reads back those it sees differently.
// The same answer carries the range's rule on issued tickets, which is how range_issued_required_
// gets its fresh value.
Status Registry::reconcile(const std::vector<std::string>& tickets, std::int64_t at_ms,
                           std::vector<Reconciled>* found, std::int64_t deadline_ns) {
  std::vector<std::optional<std::string>> codes;
  for (const std::string& t : tickets) codes.push_back(ticket_code(t));
  PgRows rows;
  Status st =
      run("check the ticket log", sql::reconcile,
          {station_, text_of(run_), text_of(at_ms), pg_array(codes), key_}, deadline_ns, &rows);
  if (!st.ok()) return st;
  found->clear();
  // Cleared only after the answer came, so a registry that is away leaves the last known rule in
  // force.
  range_issued_required_ = false;
  for (const auto& row : rows.rows) {
    // The row about the rule has no ticket, so the next line passes over it and it never becomes a
    // finding.
    if (row.size() == 4 && !row[0] && row[1] == "issued_required") range_issued_required_ = true;
    if (row.size() != 4 || !row[0] || !row[1]) continue;
    Reconciled r;
    r.ticket = ticket_bytes(*row[0]);
    // A word other than these two leaves `kind` at its default, and the row is still reported.
    if (*row[1] == "double_use") {
      r.kind = Reconciled::double_use;
    } else if (*row[1] == "not_dispensed") {
      r.kind = Reconciled::not_dispensed;
    }
    r.holder = row[2].value_or("");
    if (row[3]) {
      const auto at = whole_number(*row[3]);
      // `found` then holds only the rows before this one, so it counts only when the status is Ok.
      if (!at) return Status{EPROTO, "registry: check the log: an answer it cannot read"};
      r.at_ms = *at;
    }
    found->push_back(std::move(r));
  }
  return Status::Ok();
}

// Reads the ticket, the two stations with their times, and whether it was voided. A row with a
// null is passed over, while a time or flag that is there but unreadable ends the call; `out` is
// complete only on Ok.
Status Registry::double_uses_untold(std::vector<DoubleUseSeen>* out, std::int64_t deadline_ns) {
  PgRows rows;
  Status st = run("double uses", sql::double_uses_untold, {station_, key_}, deadline_ns, &rows);
  if (!st.ok()) return st;
  out->clear();
  for (const auto& row : rows.rows) {
    if (row.size() != 6 || !row[0] || !row[1] || !row[2] || !row[3] || !row[4] || !row[5]) {
      continue;
    }
    const auto at = whole_number(*row[2]), other_at = whole_number(*row[4]);
    if (!at || !other_at || (*row[5] != "t" && *row[5] != "f")) {
      return Status{EPROTO, "registry: double uses: an answer it cannot read"};
    }
    out->push_back({ticket_bytes(*row[0]), *row[1], *at, *row[3], *other_at, *row[5] == "t"});
  }
  return Status::Ok();
}

// Names the double use by the same values double_uses_untold gave, so pass that struct back
// unchanged; the ticket is coded again as it was in the answer.
Status Registry::double_use_told(const DoubleUseSeen& use, std::int64_t deadline_ns) {
  return run("double uses", sql::double_use_told,
             {station_, ticket_code(use.ticket), use.other_station, text_of(use.other_at_ms), key_,
              std::string(use.voided ? "true" : "false")},
             deadline_ns);
}

Status Registry::set_aside(const std::string& kind, const std::string& item,
                           const std::string& reason, std::int64_t deadline_ns) {
  return run("set aside", sql::set_aside,
             {station_, kind, item.substr(0, 500), reason.substr(0, 1000), key_}, deadline_ns);
}

Status Registry::touch(std::int64_t deadline_ns) {
  return run("touch", sql::touch, {station_, key_}, deadline_ns);
}

namespace {

// Gives `role` what a station needs, in the transaction open on `conn`, and
// checks that it has it: a GRANT by a role that may not give a right is
// only a warning, and gives nothing.
Status grant_station(PgConnection& conn, const std::string& role, std::int64_t deadline_ns) {
  for (const std::string& grant : sql_statements(station_grants(role))) {
    Status st = conn.query("init", grant, {}, deadline_ns);
    if (!st.ok()) return st;
  }
  // Each object of grants.sql, checked for the right given on it.
  const std::pair<std::string_view, const char*> kinds[] = {
      {"GRANT USAGE ON SCHEMA ", sql::grant_check_schema},
      {"GRANT EXECUTE ON FUNCTION ", sql::grant_check_function},
      {"GRANT SELECT ON ", sql::grant_check_table},
  };
  std::vector<std::pair<std::string, std::string>> checks;
  // Reads the script again with the role's marker still in it: only the objects are wanted here,
  // and the role goes to the check as a parameter.
  for (const std::string& grant : sql_statements(sql::grants)) {
    const std::string_view g = grant;
    const std::size_t to = g.rfind(" TO ");
    const auto kind = std::find_if(std::begin(kinds), std::end(kinds),
                                   [&](const auto& k) { return g.starts_with(k.first); });
    // A grant of a form not listed above stops init, so that a new kind of grant cannot go in
    // without a check.
    if (kind == std::end(kinds) || to == std::string_view::npos) {
      return Status{EPROTO, "registry: init: a grant it cannot check: " + grant};
    }
    // One object, or several after "ON", each after ", ".
    std::string_view objects = g.substr(kind->first.size(), to - kind->first.size());
    // Only the list of tables is split. A function's argument list has commas of its own, so
    // f(text, int) must stay one object. For "a, b" the ends are 1 and 4, and `from` goes 0, 3, 6,
    // where 6 is past the length of 4 and ends the loop.
    for (std::size_t from = 0; from <= objects.size();) {
      std::size_t end = kind->first == kinds[2].first ? objects.find(", ", from) : objects.npos;
      if (end == objects.npos) end = objects.size();
      checks.emplace_back(kind->second, std::string(objects.substr(from, end - from)));
      from = end + 2;
    }
  }
  for (const auto& [check, object] : checks) {
    PgRows rows;
    Status st = conn.query("init", check, {role, object}, deadline_ns, &rows);
    if (!st.ok()) return st;
    if (rows.rows.size() != 1 || rows.rows[0].size() != 1 || rows.rows[0][0] != "t") {
      return Status::Of(Fault::refused, "registry: init: the role " + role +
                                            " was not given its rights on " + object +
                                            " (run init as the owner of the schema teevend)");
    }
  }
  return Status::Ok();
}

}  // namespace

// Brings the schema to this program's version and renews its functions, in one transaction: a
// failure at any step rolls all of it back, and `change` is written only after the commit. The
// order matters: the version table before its version is read, the steps before the functions, and
// the grants last, when the functions they name exist.
Status init_registry(PgConnection& conn, std::int64_t deadline_ns, SchemaChange* change,
                     const InitAsked& asked) {
  auto exec = [&](const std::string& sql, PgRows* rows = nullptr, const PgParams& params = {}) {
    return conn.query("init", sql, params, deadline_ns, rows);
  };
  Status st = conn.begin("init", deadline_ns);
  if (!st.ok()) return st;
  auto fail = [&](Status why) {
    (void)conn.rollback("init", deadline_ns);  // the failure told is the first one
    return why;
  };
  PgRows rows;
  std::vector<std::string> first = sql_statements(sql::init_begin);
  // Goes in before the version is asked for, so that the query finds its table on a new database
  // too.
  first.push_back(sql::schema_version_table);
  for (const std::string& sql : first) {
    st = exec(sql);
    if (!st.ok()) return fail(st);
  }
  st = exec(sql::schema_version, &rows);
  if (!st.ok()) return fail(st);
  // No row, or a null in it, is a registry not yet made: version 0, so each step will run. Text
  // that is no number gives an empty value and is refused below.
  std::optional<std::int64_t> version =
      rows.rows.empty() || rows.rows[0].empty() || !rows.rows[0][0]
          ? std::optional<std::int64_t>(0)
          : whole_number(*rows.rows[0][0]);
  // The upper bound keeps the cast below within an int.
  if (!version || *version < 0 || *version > 1'000'000) {
    return fail(Status{EPROTO, "registry: init: the schema's version cannot be read"});
  }
  const int found = static_cast<int>(*version);
  // Refused before any step or function is touched: this program's older functions would otherwise
  // replace the newer ones.
  if (found > kRegistrySchemaVersion) {
    return fail(Status{EPROTO, "registry: init: the schema is version " + std::to_string(found) +
                                   ", newer than this program's (" +
                                   std::to_string(kRegistrySchemaVersion) +
                                   "); use a newer teevend-registry"});
  }
  // From version 3 to 5 this runs steps[3] and steps[4]; at the current version it runs none.
  for (int v = found + 1; v <= kRegistrySchemaVersion; ++v) {
    for (const std::string& sql : sql_statements(sql::steps[v - 1])) {
      st = exec(sql);
      if (!st.ok()) return fail(st);
    }
  }
  // Cleared and then set, so that one version is left and not a second row beside the old one.
  if (found != kRegistrySchemaVersion) {
    st = exec(sql::clear_schema_version);
    if (st.ok()) {
      st = exec(sql::set_schema_version, nullptr, {std::to_string(kRegistrySchemaVersion)});
    }
    if (!st.ok()) return fail(st);
  }
  // Done on each init, even at an unchanged version, so that a changed function reaches the
  // registry without a new step. What is dropped goes first and close_functions last, after the
  // functions are made.
  std::vector<std::string> again = sql_statements(sql::dropped);
  for (const char* f : sql::functions) {
    for (std::string& s : sql_statements(f)) again.push_back(std::move(s));
  }
  for (std::string& s : sql_statements(sql::close_functions)) again.push_back(std::move(s));
  for (const std::string& sql : again) {
    st = exec(sql);
    if (!st.ok()) return fail(st);
  }
  // Three cases: required, optional, or not asked, which leaves the range's rule as it is.
  if (asked.issued_required) {
    st = exec(sql::set_issued, nullptr,
              {std::string(*asked.issued_required ? "required" : "optional")});
    if (!st.ok()) return fail(st);
  }
  if (!asked.station_role.empty()) {
    st = grant_station(conn, asked.station_role, deadline_ns);
    if (!st.ok()) return fail(st);
  }
  st = conn.commit("init", deadline_ns);
  if (!st.ok()) return fail(st);
  // The two versions are equal when the schema was current already.
  if (change != nullptr) *change = {found, kRegistrySchemaVersion};
  return Status::Ok();
}

// Splits a script at the semicolons that end a statement, passing over those in comments, quoted
// texts and $$ bodies. The statements come without their semicolon and the last one needs none; a
// piece of only blanks and comments gives no statement. Of dollar quotes only the plain $$ is
// known, so the scripts must not use a tagged one.
std::vector<std::string> sql_statements(std::string_view script) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Takes the text from `start` up to `end`; moving `start` on is left to the loop below.
  auto end_statement = [&](std::size_t end) {
    std::string_view s = script.substr(start, end - start);
    // What leads up to the statement (blank lines, comments) is left out.
    for (;;) {
      const std::size_t text = s.find_first_not_of(" \t\r\n");
      if (text == s.npos) return;
      s.remove_prefix(text);
      if (!s.starts_with("--")) break;
      const std::size_t eol = s.find('\n');
      if (eol == s.npos) return;
      s.remove_prefix(eol + 1);
    }
    // Always finds something, since the loop above stops only at text that is not blank.
    const std::size_t last = s.find_last_not_of(" \t\r\n");
    out.emplace_back(s.substr(0, last + 1));
  };
  for (std::size_t i = 0; i < script.size(); ++i) {
    const std::string_view rest = script.substr(i);
    std::size_t skip = 0;  // to the end of a comment or a quoted text
    if (rest.starts_with("--")) {
      // Lands on the line's end, which the loop then steps over; an apostrophe in a comment
      // therefore opens no quoted text.
      skip = rest.find('\n');
    } else if (rest.starts_with("$$")) {
      // The search starts behind the opening pair. For $$a$$ it finds 3, and one more makes 4, the
      // last character of the closing pair, so that the loop goes on after it and does not take it
      // for an opening.
      skip = rest.find("$$", 2);
      if (skip != rest.npos) skip += 1;
    } else if (rest[0] == '\'' || rest[0] == '"') {
      // A quote in it is doubled: two quoted texts one after the other.
      skip = rest.find(rest[0], 1);
    } else if (rest[0] == ';') {
      end_statement(i);
      start = i + 1;
      continue;
    } else {
      continue;
    }
    // A comment, quote or body that is not closed runs to the end of the script, and the rest
    // becomes one last statement.
    if (skip == rest.npos) break;
    i += skip;
  }
  end_statement(script.size());
  return out;
}

namespace {

// `text` between two `quote`s, each of its own doubled: an SQL identifier
// in double quotes, a string in single ones.
std::string in_quotes(const std::string& text, char quote) {
  std::string out(1, quote);
  for (char c : text) {
    if (c == quote) out += quote;
    out += c;
  }
  return out + quote;
}

}  // namespace

// A role name cannot be a parameter of a GRANT or CREATE ROLE, so it is written into the text;
// quoted like this it keeps its case and cannot end early: a"b becomes "a""b".
std::string sql_identifier(const std::string& name) {
  return in_quotes(name, '"');
}

// Gives grants.sql with the role in place of its marker, for sql_statements to split. The file
// goes through line by line, and blank lines and those that begin with a comment are left out.
std::string station_grants(const std::string& role) {
  constexpr std::string_view kRole = ":\"station\"";
  const std::string r = sql_identifier(role);
  std::string out;
  const std::string_view grants = sql::grants;
  for (std::size_t from = 0; from < grants.size();) {
    std::size_t end = grants.find('\n', from);
    if (end == grants.npos) end = grants.size();
    std::string line(grants.substr(from, end - from));
    from = end + 1;
    if (line.empty() || line.starts_with("--")) continue;
    // The search goes on behind the inserted name, so a role whose name contains the marker is not
    // filled in a second time and the loop comes to an end.
    for (std::size_t at = line.find(kRole); at != line.npos; at = line.find(kRole, at + r.size())) {
      line.replace(at, kRole.size(), r);
    }
    out += line + "\n";
  }
  return out;
}

// 32 random bytes written as 64 lower-case hex digits, the form is_station_key accepts. It throws
// when libsodium cannot start, and starts it itself, so nothing has to be called first.
std::string new_station_key() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium does not start");
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) out += {kHex[b >> 4], kHex[b & 0xf]};
  // An ordinary memset of an array not read again may be left out by the compiler; this one is
  // not. The text returned still holds the key.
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
  // The hash is taken over the key's 64 characters, not the 32 bytes they stand for; whatever
  // compares with it has to hash the same text.
  crypto_hash_sha256(hash, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : hash) out += {kHex[b >> 4], kHex[b & 0xf]};
  return out;
}

}  // namespace

// Replaces the key of a station with a fresh one. Only the hash is sent, so `*key` is the one
// place the key can be had from, and it is written only when a row came back, which shows that the
// station exists.
Status new_key(PgConnection& conn, const std::string& name, std::int64_t deadline_ns,
               std::string* key) {
  std::string fresh = new_station_key();
  PgRows rows;
  Status st = conn.query("new key", sql::new_key, {name, key_hash_hex(fresh)}, deadline_ns, &rows);
  if (!st.ok()) return st;
  if (rows.rows.empty()) {
    return Status{ENOENT, "registry: new key: there is no station " + name};
  }
  *key = std::move(fresh);
  return Status::Ok();
}

// Enters a station for a login that exists already. It opens no transaction of its own, so that
// add_station_with_login can call it inside one. With a null `key` the station gets a null instead
// of a hash; `*key` is set only on success, and `*holder`, when asked for, only when the name is
// taken.
Status add_station(PgConnection& conn, const std::string& name, const std::string& login,
                   std::int64_t deadline_ns, std::string* holder, std::string* key) {
  PgRows rows;
  Status st = conn.query("add station", sql::role_exists, {login}, deadline_ns, &rows);
  if (!st.ok()) return st;
  // Asked first so that a mistyped login is named in the message.
  if (rows.rows.empty()) {
    return Status{ENOENT, "registry: add station: there is no role " + login};
  }
  std::string fresh = key != nullptr ? new_station_key() : "";
  st = conn.query("add station", sql::add_station,
                  {name, login,
                   key != nullptr ? std::optional<std::string>(key_hash_hex(fresh)) : std::nullopt},
                  deadline_ns, &rows);
  if (!st.ok()) return st;
  // A row means that the station was added; none means that the name is taken, and the query below
  // finds out for which login.
  if (!rows.rows.empty()) {
    if (key != nullptr) *key = std::move(fresh);
    return Status::Ok();
  }
  st = conn.query("add station", sql::station_login, {name}, deadline_ns, &rows);
  if (!st.ok()) return st;
  std::string owner = rows.rows.empty() ? "" : rows.rows[0][0].value_or("");
  if (holder != nullptr) *holder = owner;
  return Status{EEXIST, "registry: add station: the station " + name +
                            " is in the registry already, for the login " + owner};
}

}  // namespace teevend

namespace teevend {
namespace {

// A SCRAM secret as libpq makes it: its characters only, so that it can
// stand in an SQL string literal as it is.
bool is_scram_secret(const std::string& s) {
  // No quote or backslash is among the characters allowed, so the text cannot end the string it is
  // put in. The length bound stops an absurd answer from going into a statement.
  return s.starts_with("SCRAM-SHA-256$") && s.size() < 512 &&
         std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '+' || c == '/' || c == '=' || c == '$' || c == ':' || c == '-';
         });
}

// The server's own settings of a role, as ALTER ROLE ... SET takes them.
bool is_setting_value(const std::string& s) {
  // Digits and small letters, as in 5000ms or 5s; a blank, a sign or a quote is refused.
  return !s.empty() && s.size() < 32 && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

// A statement of station_role.sql with its marked places filled in, in one
// pass over it: :"login" and :"group" as identifiers in quotes, :'secret'
// and :'statement_timeout' (values of checked characters) as strings.
std::string station_role(std::string_view sql, const std::string& login, const NewLogin& made) {
  // There is a place for the secret and none for the password, so the password never stands in a
  // statement made here.
  const std::pair<std::string_view, std::string> places[] = {
      {":\"login\"", sql_identifier(login)},
      {":\"group\"", sql_identifier(made.group)},
      {":'secret'", in_quotes(made.secret, '\'')},
      {":'statement_timeout'", in_quotes(made.statement_timeout, '\'')},
  };
  std::string out;
  // Text put in is not looked at again, so a login that is itself called :'secret' stays a name
  // and does not pull the secret in.
  for (std::size_t i = 0; i < sql.size();) {
    const auto place = std::find_if(std::begin(places), std::end(places), [&](const auto& p) {
      return sql.substr(i).starts_with(p.first);
    });
    if (place == std::end(places)) {
      out += sql[i++];
    } else {
      out += place->second;
      i += place->first.size();
    }
  }
  return out;
}

}  // namespace

// Makes a random password for `login` and the SCRAM secret that belongs to it. The secret is
// checked here because station_role later writes it into SQL text.
Status new_pooler_login(PgConnection& conn, const std::string& login, NewLogin* made) {
  made->password = new_station_key();
  Status st = conn.scram_secret(login, made->password, &made->secret);
  if (st.ok() && !is_scram_secret(made->secret)) {
    st = Status{EPROTO, "registry: password: a secret it cannot read"};
  }
  return st;
}

// Makes a login role and enters a station for it. `made` carries the group and the statement
// timeout in, and the password and secret out. The checks come before the transaction, so that a
// wrong name gets its own message and no password is made for it.
Status add_station_with_login(PgConnection& conn, const std::string& name, const std::string& login,
                              std::int64_t deadline_ns, NewLogin* made, std::string* key) {
  // Comes first, before anything is asked of the server, as the value is written into SQL text
  // later.
  if (!is_setting_value(made->statement_timeout)) {
    return Status{EINVAL, "registry: add station: a statement timeout of digits and a unit"};
  }
  PgRows rows;
  Status st = conn.query("add station", sql::role_exists, {made->group}, deadline_ns, &rows);
  if (!st.ok()) return st;
  if (rows.rows.empty()) {
    return Status{ENOENT, "registry: add station: there is no group role " + made->group};
  }
  st = conn.query("add station", sql::role_exists, {login}, deadline_ns, &rows);
  if (!st.ok()) return st;
  if (!rows.rows.empty()) {
    return Status{EEXIST, "registry: add station: there is a role " + login +
                              " already: add the station for it with --login " + login};
  }
  st = new_pooler_login(conn, login, made);
  if (!st.ok()) return st;
  auto exec = [&](const std::string& sql) {
    return conn.query("add station", sql, {}, deadline_ns);
  };
  // The role and the station's row share this transaction: a station name already taken leaves no
  // login behind without a station.
  st = conn.begin("add station", deadline_ns);
  if (!st.ok()) return st;
  for (const std::string& sql : sql_statements(sql::station_role)) {
    st = exec(station_role(sql, login, *made));
    if (!st.ok()) break;
  }
  // Runs within the open transaction, so its own query for the role finds the one just made.
  if (st.ok()) st = add_station(conn, name, login, deadline_ns, nullptr, key);
  if (st.ok()) st = conn.commit("add station", deadline_ns);
  if (!st.ok()) {
    (void)conn.rollback("add station", deadline_ns);
    // No login with this password was made, so it is emptied to keep the caller from handing it
    // out.
    made->password.clear();
    made->secret.clear();
  }
  return st;
}

Status remove_station(PgConnection& conn, const std::string& name, std::int64_t deadline_ns) {
  PgRows rows;
  Status st = conn.query("remove station", sql::remove_station, {name}, deadline_ns, &rows);
  if (!st.ok()) return st;
  if (rows.rows.empty()) {
    return Status{ENOENT, "registry: remove station: there is no station " + name};
  }
  // The row says whether this call retired the station. Anything but "t" means it was retired
  // before, which is told apart from a name that is not there.
  if (rows.rows[0][0] != "t") {
    return Status{EALREADY,
                  "registry: remove station: the station " + name + " was retired already"};
  }
  return Status::Ok();
}

// The first five columns must be there. The station, the time of use and the time of voiding may
// be null, which shows as an empty text or 0. A number that cannot be read also becomes 0 and does
// not end the list.
Status list_tickets(PgConnection& conn, std::int64_t deadline_ns, std::vector<TicketListed>* out) {
  PgRows rows;
  Status st = conn.query("tickets", sql::list_tickets, {}, deadline_ns, &rows);
  if (!st.ok()) return st;
  out->clear();
  for (const auto& r : rows.rows) {
    if (r.size() != 8 || !r[0] || !r[1] || !r[2] || !r[3] || !r[4]) {
      return Status{EPROTO, "registry: tickets: an answer it cannot read"};
    }
    TicketListed t;
    t.ticket = *r[0];
    t.balls = static_cast<int>(whole_number(*r[1]).value_or(0));
    t.issued_ms = whole_number(*r[2]).value_or(0);
    t.valid_until_ms = whole_number(*r[3]).value_or(0);
    t.state = *r[4];
    t.station = r[5].value_or("");
    t.used_ms = r[6] ? whole_number(*r[6]).value_or(0) : 0;
    t.voided_ms = r[7] ? whole_number(*r[7]).value_or(0) : 0;
    out->push_back(std::move(t));
  }
  return Status::Ok();
}

// Voids all the tickets or none. A used or unknown ticket refuses the whole list with EPERM, and
// `refused` then names the ones in the way; tickets already voided are listed too but stop
// nothing.
Status void_tickets(PgConnection& conn, const std::vector<std::string>& tickets,
                    std::int64_t deadline_ns, VoidRefused* refused) {
  std::vector<std::optional<std::string>> codes(tickets.begin(), tickets.end());
  const PgParams all = {pg_array(codes)};
  auto fail = [&](Status why) {
    (void)conn.rollback("void", deadline_ns);
    return why;
  };
  Status st = conn.begin("void", deadline_ns);
  if (!st.ok()) return st;
  // The issued rows first, locked (see void_lock.sql).
  PgRows rows;
  // Locked before they are checked, so that a ticket found unused cannot be claimed between the
  // check and the mark. The rows of this answer are not looked at; the next query fills them anew.
  st = conn.query("void", sql::void_lock, all, deadline_ns, &rows);
  if (!st.ok()) return fail(st);
  st = conn.query("void", sql::void_check, all, deadline_ns, &rows);
  if (!st.ok()) return fail(st);
  *refused = {};
  for (const auto& r : rows.rows) {
    if (r.size() != 3 || !r[0])
      return fail(Status{EPROTO, "registry: void: an answer it cannot read"});
    if (r[1] == "used") refused->used.push_back(*r[0] + " (used at " + r[2].value_or("") + ")");
    if (r[1] == "unknown") refused->unknown.push_back(*r[0]);
    if (r[1] == "already") refused->already.push_back(*r[0]);
  }
  // Decided after the whole answer is read, so that the operator hears of all the tickets in the
  // way at once.
  if (!refused->used.empty() || !refused->unknown.empty()) {
    return fail(Status{EPERM, "registry: void: used or unknown tickets"});
  }
  // Gets the full list again, tickets voided earlier included.
  st = conn.query("void", sql::void_mark, all, deadline_ns);
  if (st.ok()) st = conn.commit("void", deadline_ns);
  if (!st.ok()) return fail(st);
  return Status::Ok();
}

}  // namespace teevend
