// The report's pictures: text, CSV and one HTML page with its chart, drawn
// from the figures a loader read (report/report.h: from the station's
// record or from the registry). Pure functions: no file, no database.
#pragma once

#include <string>
#include <string_view>

#include "audit/report_data.h"

namespace teevend {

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
extern const char* const kReportColumns[19];
// The range's CSV's columns after them when the registry has ball cards.
extern const char* const kCardColumns[6];

// `field` as one CSV field: quoted when it holds a comma, a quote, CR or LF,
// each quote doubled; one that begins with =, +, -, @, a tab or CR, which a
// spreadsheet would take for a formula, gets a ' in front and is quoted.
std::string csv_field(std::string_view field);
// `text` with & < > " ' written as character references.
std::string html_escaped(std::string_view text);

}  // namespace teevend
