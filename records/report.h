// The daily report of the audit record: per day the tickets honoured and
// refused, the test cards and digit keys, the balls asked for, released and owed,
// those of each hopper and each hopper's time-outs; then what an attendant
// must make good: the requests cut short (stopped, or every hopper out),
// the claims never dispensed, the requests lost and the double uses. It
// reads the record in one read transaction, so the figures and the list
// agree even while the station writes.
//
// The range report is the same for every station of a shared registry, per
// station and day, read from the registry's copy of each station's events in
// one snapshot, with the double uses the registry found.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pg.h"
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
  // The balls the requests cut short did not give (asked less released):
  // what is owed. A request of 5 to 9 balls gives none by design and owes
  // none, though its balls count as asked.
  std::int64_t balls_owed = 0;
};

// What an attendant must make good, by its kind as the record holds it:
//   ticket_honoured, test_card, digit_key: a request cut short, which
//     released fewer balls than it could give (one of 1 to 4 balls that
//     gave fewer than it asked for), and why (outcome stopped or all_out);
//   claim_not_dispensed: the registry holds this station's claim of a ticket
//     that its ticket log does not have: it was never dispensed;
//   request_lost: a ticket in the log whose request was never recorded: the
//     station ended in the middle of it without a safe stop;
//   double_use: a ticket honoured here while the registry was away that
//     another station had claimed; the customer got balls twice (told only).
struct MakeGood {
  std::string time;  // the station's, YYYY-MM-DD HH:MM:SS
  std::string kind;
  std::optional<std::string> token;
  std::optional<std::int64_t> asked;     // none where unknown
  std::optional<std::int64_t> released;  // none where unknown
  std::string outcome;                   // requests: stopped, all_out; others: empty
  std::string both;  // double uses: both stations and both times, as the record tells them
};

struct Report {
  std::string station;  // in a range report: the station's name; else empty
  std::string from;     // the first day, YYYY-MM-DD
  std::string to;       // the last day
  std::vector<DayFigures> days;
  std::vector<MakeGood> make_good;  // in time order
};

// A ticket honoured at two stations, as the registry recorded it when the
// later claim was delivered.
struct DoubleUse {
  std::string ticket;
  std::string station;        // the station whose claim holds the ticket
  std::string claimed_at;     // local, YYYY-MM-DD HH:MM:SS
  std::string other_station;  // the station that honoured it while the registry was away
  std::string other_at;
};

struct RangeReport {
  std::string from, to;
  std::vector<Report> stations;        // every station of the registry, by name
  std::vector<DoubleUse> double_uses;  // those honoured again in the range, in time order
};

// The days a report covers, from what the command line gave (each optional)
// and today's local date: neither gives today and the 6 days before, `from`
// alone from then to today, `to` alone the 7 days ending then. EINVAL, with
// a text for the operator, for a date that is malformed or does not exist,
// `from` after `to`, or more than kReportMaxDays days.
Status report_range(const std::optional<std::string>& from, const std::optional<std::string>& to,
                    const std::string& today, std::string* first, std::string* last);

// The station's date at Unix time `now_ms`: in the zone of its latest
// event that has its UTC offset; without one, this machine's local date.
Status station_today(Database& db, std::int64_t now_ms, std::string* today);

// Reads the figures of the days `from` to `to` (valid dates, `from` first)
// from the audit database `db`: its days are the station's dates, and the
// times of what is to be made good the station's too (this machine's local
// time for an event of a record that has not its UTC offset).
Status read_report(Database& db, const std::string& from, const std::string& to, Report* out);

// The days a range report asks for, as the command line gave them (each
// optional, as for report_range), and the Unix time in milliseconds it runs
// at: each station's days end by default at its own today, in the zone of
// its latest event that has its UTC offset (without one, this machine's);
// the report's own first and last days take in every station's.
struct RangeAsked {
  std::optional<std::string> from, to;
  std::int64_t now_ms = 0;
};

// Reads the range report of the days `asked` from the shared registry on
// `conn`, in one read-only snapshot, each statement answering within
// `answer_ns`. A station is one of the registry's stations or one with
// events in the range; the times of what is to be made good and of the
// double uses are each station's. EACCES when the connection's role may not
// read the events, ENOENT when the registry has no schema, ETIMEDOUT when it
// did not answer in time, EINVAL (as report_range) for a station's days
// that make no range.
Status read_range_report(PgConnection& conn, const RangeAsked& asked, std::int64_t answer_ns,
                         RangeReport* out);

// What the registry answered the range report's queries (each station's
// latest UTC offset, the stations, the figures per station and day, what to
// make good, the double uses).
struct RangeRows {
  PgRows offsets, stations, days, make_good, double_uses;
};
// The range report of the days `asked` from those answers. EPROTO for an
// answer it cannot read.
Status read_range_rows(const RangeRows& rows, const RangeAsked& asked, RangeReport* out);

// The report for an 80-column terminal, each line ending in "\n".
std::string report_text(const Report& report);
// The per-day table as CSV (RFC 4180): a header line, then a line a day,
// each ending in "\r\n".
std::string report_csv(const Report& report);
// One self-contained HTML page: the table, a bar chart of the balls
// released per day stacked by hopper (inline SVG) and the requests cut short.
// No script, no link to anything outside it.
std::string report_html(const Report& report);

// The range report: a block a station as report_text has it, then the
// double uses; the table as CSV with the column station first; one page
// with a chart a station and the tables with a station column.
std::string range_text(const RangeReport& report);
std::string range_csv(const RangeReport& report);
std::string range_html(const RangeReport& report);

// The columns of the per-day table, as the CSV header and the HTML table
// name them.
extern const char* const kReportColumns[16];

// `field` as one CSV field: quoted when it holds a comma, a quote, CR or LF,
// each quote doubled; one that begins with =, +, -, @, a tab or CR, which a
// spreadsheet would take for a formula, gets a ' in front and is quoted.
std::string csv_field(std::string_view field);
// `text` with & < > " ' written as character references.
std::string html_escaped(std::string_view text);

}  // namespace teevend
