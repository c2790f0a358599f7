// The daily report of the audit record: per day the tickets honoured and
// refused, the test cards and digit keys, the balls asked for and released,
// those of each hopper and each hopper's time-outs; then the requests cut
// short (stopped, or every hopper out), which an attendant must make good.
// It reads the record in one read transaction, so the figures and the list
// agree even while the station writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sqlite.h"
#include "platform/status.h"

namespace teevend {

inline constexpr int kReportDefaultDays = 7;  // today and the 6 days before
// A longer range is refused, so that a typo cannot print 100,000 rows.
inline constexpr int kReportMaxDays = 3660;

// The figures of one day; every day of the range has them, zeros too.
struct DayFigures {
  std::string day;  // YYYY-MM-DD
  std::int64_t tickets_honoured = 0;
  std::int64_t tickets_refused = 0;  // already in the ticket log
  std::int64_t test_cards = 0;
  std::int64_t digit_keys = 0;
  std::int64_t balls_asked = 0;
  std::int64_t balls_released = 0;
  std::int64_t hopper[4] = {};    // the balls hopper 1..4 released
  std::int64_t timeouts[4] = {};  // the time-outs of hopper 1..4
};

// A request that did not release every ball it asked for.
struct CutShort {
  std::string time;  // local, YYYY-MM-DD HH:MM:SS
  std::string kind;  // as the record holds it: ticket_honoured, test_card, digit_key
  std::optional<std::string> token;
  std::int64_t asked = 0;
  std::int64_t released = 0;
  std::string outcome;  // stopped, all_out
};

struct Report {
  std::string from;  // the first day, YYYY-MM-DD
  std::string to;    // the last day
  std::vector<DayFigures> days;
  std::vector<CutShort> cut_short;  // in the order they happened
};

// The days a report covers, from what the command line gave (each optional)
// and today's local date: neither gives today and the 6 days before, `from`
// alone from then to today, `to` alone the 7 days ending then. EINVAL, with
// a text for the operator, for a date that is malformed or does not exist,
// `from` after `to`, or more than kReportMaxDays days.
Status report_range(const std::optional<std::string>& from, const std::optional<std::string>& to,
                    const std::string& today, std::string* first, std::string* last);

// Reads the figures of the days `from` to `to` (valid dates, `from` first)
// from the audit database `db`.
Status read_report(Database& db, const std::string& from, const std::string& to, Report* out);

// The report for an 80-column terminal, each line ending in "\n".
std::string report_text(const Report& report);
// The per-day table as CSV (RFC 4180): a header line, then a line a day,
// each ending in "\r\n".
std::string report_csv(const Report& report);
// One self-contained HTML page: the table, a bar chart of the balls
// released per day stacked by hopper (inline SVG) and the requests cut short.
// No script, no link to anything outside it.
std::string report_html(const Report& report);

// The columns of the per-day table, as the CSV header and the HTML table
// name them.
extern const char* const kReportColumns[15];

// `field` as one CSV field: quoted when it holds a comma, a quote, CR or LF,
// each quote doubled.
std::string csv_field(std::string_view field);
// `text` with & < > " ' written as character references.
std::string html_escaped(std::string_view text);

}  // namespace teevend
