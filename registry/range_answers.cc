#include "registry/range_answers.h"

#include <cerrno>

#include "audit/event_store.h"
#include "platform/posix.h"
#include "records/text.h"
#include "registry/sql_text.h"

namespace teevend {
namespace {

// The registry's copy of every station's events (teevend.events) has the
// columns of the local record and the station's name.

// The same day figures as a station's own record gives (day_figures_sql),
// per station and day; and what is to be made good, where a claim never
// dispensed asks for the balls its claim holds (in the archive, once its
// ticket moved there).
const std::string& range_per_day() {
  static const std::string sql = "SELECT station, day, " + day_figures_sql() +
                                 " FROM teevend.events WHERE day BETWEEN $1 AND $2"
                                 " GROUP BY station, day";
  return sql;
}

std::string range_make_good_with(const std::string& more) {
  return "SELECT e.station, e.at, e.kind, e.token, coalesce(e.asked, c.balls, a.claim_balls), "
         "e.released, "
         "e.outcome, CASE WHEN e.kind = '" +
         std::string(audit_kind_name(AuditKind::double_use)) +
         "' THEN e.detail END, e.utc_offset, e.day" + more +
         " FROM teevend.events e"
         " LEFT JOIN teevend.claims c ON e.kind = '" +
         audit_kind_name(AuditKind::claim_not_dispensed) +
         "' AND c.ticket = e.token AND c.station = e.station"
         // A claim whose ticket moved to the archive holds its balls there.
         " LEFT JOIN teevend.archive a ON e.kind = '" +
         audit_kind_name(AuditKind::claim_not_dispensed) +
         "' AND c.ticket IS NULL AND a.ticket = e.token AND a.station = e.station"
         " WHERE e.day BETWEEN $1 AND $2 AND (" +
         make_good_sql() + ") AND " +
         not_voided_sql("e", "teevend.events", "v.station = e.station AND v.at >= e.at") +
         " ORDER BY e.station COLLATE \"C\", e.at, e.id";
}

// With ball cards, a row of what is to be made good says the balls
// credited back to a card whose draw it is: the card's latest draw at that
// station up to the event's time, if a credit back of it is in the ledger.
const std::string& range_make_good(bool cards) {
  static const std::string without = range_make_good_with("");
  static const std::string with = range_make_good_with(std::string(sql::range_card_credited));
  return cards ? with : without;
}

}  // namespace

Status read_range_answers(PgConnection& conn, const RangeDaysFor& days_for, std::int64_t now_ms,
                          std::int64_t answer_ns, RangeRows* out) {
  auto run = [&](const std::string& sql, const PgParams& params, PgRows* rows) {
    Status st = conn.query("range report", sql, params, monotonic_ns() + answer_ns, rows);
    // An undefined table or schema: the registry was never made here.
    if (!st.ok() && rows != nullptr && (rows->sqlstate == "42P01" || rows->sqlstate == "3F000")) {
      st.code = ENOENT;
    }
    return st;
  };
  RangeRows rows;
  // One snapshot: stations writing meanwhile change no part of it.
  Status st = run("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", {}, nullptr);
  // The server gives up on a statement a little after the program has; for
  // this transaction only, so that a pooler's server session keeps nothing.
  if (st.ok()) {
    st = run("SELECT set_config('statement_timeout', $1, true)",
             {std::to_string(answer_ns / 1'000'000 + 1000)}, nullptr);
  }
  if (st.ok()) st = run(sql::range_offsets, {}, &rows.offsets);
  std::string first, last;
  if (st.ok()) st = days_for(rows.offsets, &first, &last);
  const PgParams range = {first, last};
  if (st.ok()) st = run(sql::range_stations, range, &rows.stations);
  if (st.ok()) st = run(range_per_day(), range, &rows.days);
  // The ball cards, where the login may read them.
  PgRows readable;
  if (st.ok()) {
    st = run("SELECT coalesce(has_table_privilege(to_regclass('teevend.cards'), 'SELECT'), false)",
             {}, &readable);
  }
  if (st.ok() && readable.rows.size() == 1 && readable.rows[0].size() == 1 &&
      readable.rows[0][0] == "t") {
    PgRows opening;
    st = run(sql::card_range_opening, {first}, &opening);
    if (st.ok()) {
      if (opening.rows.size() != 1 || opening.rows[0].size() != 2 || !opening.rows[0][0] ||
          !opening.rows[0][1] || !whole_number(*opening.rows[0][1])) {
        st = Status{EPROTO, "registry: range report: an answer it cannot read"};
      } else {
        rows.cards = *opening.rows[0][0] == "t";
        rows.card_opening = *whole_number(*opening.rows[0][1]);
      }
    }
    if (st.ok() && rows.cards) st = run(sql::card_range, range, &rows.card_rows);
  }
  if (st.ok()) st = run(range_make_good(rows.cards), range, &rows.make_good);
  if (st.ok()) st = run(sql::range_double_uses, range, &rows.double_uses);
  if (st.ok()) st = run(sql::range_issued, {first, last, std::to_string(now_ms)}, &rows.issued);
  if (st.ok()) st = run("COMMIT", {}, nullptr);
  if (!st.ok()) {
    if (conn.usable()) (void)run("ROLLBACK", {}, nullptr);
    return st;
  }
  *out = std::move(rows);
  return Status::Ok();
}

}  // namespace teevend
