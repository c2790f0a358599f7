// The range report's questions to the shared registry: every station's
// figures per day, what is to be made good, the double uses and the issued
// tickets, asked in one read-only snapshot, so that they agree even while
// stations write. The report (report/report.h) reads the answers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/pg.h"
#include "platform/status.h"

namespace teevend {

// What the registry answered the range report's queries (each station's
// latest UTC offset, the stations, the figures per station and day, what to
// make good, the double uses, the issued tickets near the range in
// quarter-hours of their issue: the quarter's Unix time in ms, the station
// that used them or none, used/waiting/expired, their count and balls).
// With ball cards (`cards`: the registry has any, and the login may read
// them): the balls they held before the rows of `card_rows` (`card_opening`)
// and their ledger near the range per quarter-hour (the quarter's Unix time
// in ms, kind, station or none, balls); and each row of `make_good` has one
// column more, the balls credited back to a card whose draw it is.
struct RangeRows {
  PgRows offsets, stations, days, make_good, double_uses, issued;
  bool cards = false;
  std::int64_t card_opening = 0;
  PgRows card_rows;
};

// Given each station's latest offset from UTC (the first answer), the
// first and last day (YYYY-MM-DD) the other questions ask for.
using RangeDaysFor =
    std::function<Status(const PgRows& offsets, std::string* first, std::string* last)>;

// Asks every question of the range report on `conn`, in one read-only
// snapshot, each statement answering within `answer_ns`; `now_ms` (Unix
// time in ms) is the time an issued ticket unused is expired or waiting by.
// Refused when the connection's role may not read them, not found when the
// registry has no schema, timed out when it did not answer in time; what
// `days_for` refuses, as it refused it.
Status read_range_answers(PgConnection& conn, const RangeDaysFor& days_for, std::int64_t now_ms,
                          std::int64_t answer_ns, RangeRows* out);

}  // namespace teevend
