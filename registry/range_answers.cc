#include "registry/range_answers.h"

#include <cerrno>

#include "platform/posix.h"
#include "records/text.h"
#include "registry/sql_text.h"

namespace teevend {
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
  Status st = run(sql::range_snapshot, {}, nullptr);
  // The server gives up on a statement a little after the program has; for
  // this transaction only, so that a pooler's server session keeps nothing.
  if (st.ok()) {
    st = run(sql::local_statement_timeout, {std::to_string(answer_ns / 1'000'000 + 1000)}, nullptr);
  }
  if (st.ok()) st = run(sql::range_offsets, {}, &rows.offsets);
  std::string first, last;
  if (st.ok()) st = days_for(rows.offsets, &first, &last);
  const PgParams range = {first, last};
  if (st.ok()) st = run(sql::range_stations, range, &rows.stations);
  if (st.ok()) st = run(sql::range_per_day, range, &rows.days);
  // The ball cards, where the login may read them.
  PgRows readable;
  if (st.ok()) {
    st = run(sql::cards_readable, {}, &readable);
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
  if (st.ok())
    st =
        run(rows.cards ? sql::range_make_good_cards : sql::range_make_good, range, &rows.make_good);
  if (st.ok()) st = run(sql::range_double_uses, range, &rows.double_uses);
  if (st.ok()) st = run(sql::range_issued, {first, last, std::to_string(now_ms)}, &rows.issued);
  if (st.ok()) st = conn.commit("range report", monotonic_ns() + answer_ns);
  if (!st.ok()) {
    if (conn.usable()) (void)conn.rollback("range report", monotonic_ns() + answer_ns);
    return st;
  }
  *out = std::move(rows);
  return Status::Ok();
}

}  // namespace teevend
