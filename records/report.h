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
#include "platform/status.h"
#include "records/event_store.h"
#include "records/report_data.h"

namespace teevend {

// The days a report covers, from what the command line gave (each optional)
// and today's local date: neither gives today and the 6 days before, `from`
// alone from then to today, `to` alone the 7 days ending then. EINVAL, with
// a text for the operator, for a date that is malformed or does not exist,
// `from` after `to`, or more than kReportMaxDays days.
Status report_range(const std::optional<std::string>& from, const std::optional<std::string>& to,
                    const std::string& today, std::string* first, std::string* last);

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
