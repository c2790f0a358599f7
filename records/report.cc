#include "records/report.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <utility>

#include "platform/clock.h"
#include "records/text.h"

namespace teevend {

const char* const kReportColumns[15] = {
    "date",        "tickets_honoured", "tickets_refused", "test_cards", "digit_keys",
    "balls_asked", "balls_released",   "hopper1",         "hopper2",    "hopper3",
    "hopper4",     "timeouts1",        "timeouts2",       "timeouts3",  "timeouts4",
};

namespace {

using std::chrono::sys_days;
using std::chrono::year_month_day;

// "YYYY-MM-DD" exactly (four, two and two digits), as a day of the calendar.
enum class DateParse { ok, malformed, no_such_day };

DateParse parse_date(const std::string& s, year_month_day* out) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return DateParse::malformed;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (s[i] < '0' || s[i] > '9') return DateParse::malformed;
  }
  int y = std::stoi(s.substr(0, 4));
  unsigned m = static_cast<unsigned>(std::stoi(s.substr(5, 2)));
  unsigned d = static_cast<unsigned>(std::stoi(s.substr(8, 2)));
  year_month_day ymd{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
  if (y < 1 || !ymd.ok()) return DateParse::no_such_day;
  *out = ymd;
  return DateParse::ok;
}

std::string date_text(sys_days day) {
  year_month_day ymd{day};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buf;
}

Status bad_range(const std::string& what) {
  return Status{EINVAL, what};
}

Status take_date(const char* option, const std::string& s, sys_days* out) {
  year_month_day ymd;
  switch (parse_date(s, &ymd)) {
    case DateParse::ok:
      *out = sys_days{ymd};
      return Status::Ok();
    case DateParse::malformed:
      return bad_range(std::string(option) + " '" + shown(s) + "': a date is YYYY-MM-DD");
    case DateParse::no_such_day:
      return bad_range(std::string(option) + " " + s + ": there is no such day");
  }
  return bad_range(std::string(option) + ": not a date");
}

}  // namespace

Status report_range(const std::optional<std::string>& from, const std::optional<std::string>& to,
                    const std::string& today, std::string* first, std::string* last) {
  sys_days start{}, end{};
  if (to) {
    Status st = take_date("--to", *to, &end);
    if (!st.ok()) return st;
  } else {
    Status st = take_date("today", today, &end);
    if (!st.ok()) return st;
  }
  if (from) {
    Status st = take_date("--from", *from, &start);
    if (!st.ok()) return st;
  } else {
    start = end - std::chrono::days{kReportDefaultDays - 1};
    const sys_days earliest{
        year_month_day{std::chrono::year{1}, std::chrono::January, std::chrono::day{1}}};
    start = std::max(start, earliest);
  }
  if (start > end) {
    return bad_range("--from " + *from + " is after " +
                     (to ? "--to " + *to : "today, " + date_text(end)));
  }
  long days = (end - start).count() + 1;
  if (days > kReportMaxDays) {
    return bad_range(date_text(start) + " to " + date_text(end) + " is " + std::to_string(days) +
                     " days; a report covers at most " + std::to_string(kReportMaxDays));
  }
  *first = date_text(start);
  *last = date_text(end);
  return Status::Ok();
}

namespace {

// The request rows are those of the kinds ticket_honoured, test_card and
// digit_key.
constexpr const char* kPerDay = R"sql(
SELECT day,
  sum(kind = 'ticket_honoured'),
  sum(kind = 'ticket_used'),
  sum(kind = 'test_card'),
  sum(kind = 'digit_key'),
  coalesce(sum(asked) FILTER (WHERE kind IN ('ticket_honoured', 'test_card', 'digit_key')), 0),
  coalesce(sum(released) FILTER (WHERE kind IN ('ticket_honoured', 'test_card', 'digit_key')), 0),
  coalesce(sum(hopper1) FILTER (WHERE kind IN ('ticket_honoured', 'test_card', 'digit_key')), 0),
  coalesce(sum(hopper2) FILTER (WHERE kind IN ('ticket_honoured', 'test_card', 'digit_key')), 0),
  coalesce(sum(hopper3) FILTER (WHERE kind IN ('ticket_honoured', 'test_card', 'digit_key')), 0),
  coalesce(sum(hopper4) FILTER (WHERE kind IN ('ticket_honoured', 'test_card', 'digit_key')), 0),
  sum(kind = 'hopper_timeout' AND hopper = 1),
  sum(kind = 'hopper_timeout' AND hopper = 2),
  sum(kind = 'hopper_timeout' AND hopper = 3),
  sum(kind = 'hopper_timeout' AND hopper = 4)
FROM events
WHERE day BETWEEN ?1 AND ?2
GROUP BY day
)sql";

constexpr const char* kCutShort = R"sql(
SELECT at, kind, token, asked, released, outcome
FROM events
WHERE day BETWEEN ?1 AND ?2
  AND kind IN ('ticket_honoured', 'test_card', 'digit_key')
  AND outcome IN ('stopped', 'all_out')
ORDER BY id
)sql";

Status read_days(Database& db, const std::string& from, const std::string& to,
                 std::vector<DayFigures>* out) {
  std::map<std::string, DayFigures> found;
  std::unique_ptr<Statement> stmt;
  Status st = db.prepare(kPerDay, &stmt);
  if (!st.ok()) return st;
  stmt->bind(1, std::string_view(from)).bind(2, std::string_view(to));
  for (;;) {
    bool row = false;
    st = stmt->step(&row);
    if (!st.ok()) return st;
    if (!row) break;
    DayFigures f;
    f.day = stmt->column_text(0);
    f.tickets_honoured = stmt->column_int(1);
    f.tickets_refused = stmt->column_int(2);
    f.test_cards = stmt->column_int(3);
    f.digit_keys = stmt->column_int(4);
    f.balls_asked = stmt->column_int(5);
    f.balls_released = stmt->column_int(6);
    for (int h = 0; h < 4; ++h) {
      f.hopper[h] = stmt->column_int(7 + h);
      f.timeouts[h] = stmt->column_int(11 + h);
    }
    found[f.day] = f;
  }
  // Every day of the range, also those without an event.
  year_month_day first, last;
  if (parse_date(from, &first) != DateParse::ok || parse_date(to, &last) != DateParse::ok) {
    return Status{EINVAL, "report: not a date: " + from + " or " + to};
  }
  out->clear();
  for (sys_days d{first}; d <= sys_days{last}; d += std::chrono::days{1}) {
    std::string day = date_text(d);
    auto it = found.find(day);
    if (it != found.end()) {
      out->push_back(it->second);
    } else {
      out->push_back(DayFigures{.day = day});
    }
  }
  return Status::Ok();
}

Status read_cut_short(Database& db, const std::string& from, const std::string& to,
                      std::vector<CutShort>* out) {
  std::unique_ptr<Statement> stmt;
  Status st = db.prepare(kCutShort, &stmt);
  if (!st.ok()) return st;
  stmt->bind(1, std::string_view(from)).bind(2, std::string_view(to));
  out->clear();
  for (;;) {
    bool row = false;
    st = stmt->step(&row);
    if (!st.ok()) return st;
    if (!row) break;
    CutShort c;
    c.time = local_time(stmt->column_int(0));
    c.kind = stmt->column_text(1);
    if (!stmt->column_null(2)) c.token = stmt->column_text(2);
    c.asked = stmt->column_int(3);
    c.released = stmt->column_int(4);
    c.outcome = stmt->column_text(5);
    out->push_back(std::move(c));
  }
  return Status::Ok();
}

}  // namespace

Status read_report(Database& db, const std::string& from, const std::string& to, Report* out) {
  Report r;
  r.from = from;
  r.to = to;
  // One snapshot: a station writing meanwhile changes neither part.
  Status st = db.exec("BEGIN");
  if (!st.ok()) return st;
  st = read_days(db, from, to, &r.days);
  if (st.ok()) st = read_cut_short(db, from, to, &r.cut_short);
  Status end = db.exec(st.ok() ? "COMMIT" : "ROLLBACK");
  if (!st.ok()) return st;
  if (!end.ok()) return end;
  *out = std::move(r);
  return Status::Ok();
}

namespace {

// What the text and the page call a request's kind and its outcome.
std::string kind_words(const std::string& kind) {
  if (kind == "ticket_honoured") return "ticket";
  if (kind == "test_card") return "test card";
  if (kind == "digit_key") return "digit key";
  return shown(kind);
}

std::string outcome_words(const std::string& outcome) {
  if (outcome == "all_out") return "all out";
  return shown(outcome);
}

std::string right(const std::string& s, std::size_t width) {
  return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}

std::string left(const std::string& s, std::size_t width) {
  return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

// A table of right-aligned numbers after the date column, each column as
// wide as its widest header or figure (at least `min_width`), two spaces
// apart. `heads` has two header lines a column; `groups` names runs of
// columns on a line above them, right-aligned over the run.
struct Group {
  std::string title;
  std::size_t first, count;
};

std::string number_table(const std::vector<std::pair<std::string, std::string>>& heads,
                         const std::vector<Group>& groups,
                         const std::vector<std::pair<std::string, std::vector<std::int64_t>>>& rows,
                         std::size_t min_width) {
  std::vector<std::size_t> width(heads.size(), min_width);
  for (std::size_t c = 0; c < heads.size(); ++c) {
    width[c] = std::max({width[c], heads[c].first.size(), heads[c].second.size()});
    for (const auto& [day, figures] : rows) {
      width[c] = std::max(width[c], std::to_string(figures[c]).size());
    }
  }
  std::string out;
  if (!groups.empty()) {
    std::string line(10, ' ');
    for (const Group& g : groups) {
      std::size_t span = 0;
      for (std::size_t c = g.first; c < g.first + g.count; ++c) span += 2 + width[c];
      line += right(g.title, span);
    }
    out += line + "\n";
  }
  std::string top = left("", 10), bottom = left("date", 10);
  for (std::size_t c = 0; c < heads.size(); ++c) {
    top += "  " + right(heads[c].first, width[c]);
    bottom += "  " + right(heads[c].second, width[c]);
  }
  while (!top.empty() && top.back() == ' ') top.pop_back();
  if (!top.empty()) out += top + "\n";
  out += bottom + "\n";
  for (const auto& [day, figures] : rows) {
    std::string line = left(day, 10);
    for (std::size_t c = 0; c < heads.size(); ++c) {
      line += "  " + right(std::to_string(figures[c]), width[c]);
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace

std::string report_text(const Report& report) {
  std::string out = "TEEVEND daily report, " + report.from + " to " + report.to + "\n\n";

  std::vector<std::pair<std::string, std::vector<std::int64_t>>> scans, hoppers;
  for (const DayFigures& d : report.days) {
    scans.push_back({d.day,
                     {d.tickets_honoured, d.tickets_refused, d.test_cards, d.digit_keys,
                      d.balls_asked, d.balls_released}});
    hoppers.push_back({d.day,
                       {d.hopper[0], d.hopper[1], d.hopper[2], d.hopper[3], d.timeouts[0],
                        d.timeouts[1], d.timeouts[2], d.timeouts[3]}});
  }
  out += "Scans and balls\n";
  out += number_table({{"tickets", "honoured"},
                       {"tickets", "refused"},
                       {"test", "cards"},
                       {"digit", "keys"},
                       {"balls", "asked"},
                       {"balls", "released"}},
                      {}, scans, 8);
  out += "\nBalls released and time-outs, per hopper\n";
  out += number_table(
      {{"", "1"}, {"", "2"}, {"", "3"}, {"", "4"}, {"", "1"}, {"", "2"}, {"", "3"}, {"", "4"}},
      {{"released from hopper", 0, 4}, {"time-outs of hopper", 4, 4}}, hoppers, 5);

  out += "\n";
  if (report.cut_short.empty()) return out + "Requests cut short: none\n";
  out += "Requests cut short, to be made good: " + std::to_string(report.cut_short.size()) + "\n";
  std::size_t asked = 5, released = 8, kind = 4, outcome = 7;
  for (const CutShort& c : report.cut_short) {
    asked = std::max(asked, std::to_string(c.asked).size());
    released = std::max(released, std::to_string(c.released).size());
    kind = std::max(kind, kind_words(c.kind).size());
    outcome = std::max(outcome, outcome_words(c.outcome).size());
  }
  out += left("time", 19) + "  " + left("kind", kind) + "  " + right("asked", asked) + "  " +
         right("released", released) + "  " + left("outcome", outcome) + "  token\n";
  for (const CutShort& c : report.cut_short) {
    std::string line = left(c.time, 19) + "  " + left(kind_words(c.kind), kind) + "  " +
                       right(std::to_string(c.asked), asked) + "  " +
                       right(std::to_string(c.released), released) + "  " +
                       left(outcome_words(c.outcome), outcome) + "  " + shown(c.token.value_or(""));
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

std::string csv_field(std::string_view field) {
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(field);
  std::string out = "\"";
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

namespace {

std::vector<std::string> day_cells(const DayFigures& d) {
  std::vector<std::string> cells = {d.day,
                                    std::to_string(d.tickets_honoured),
                                    std::to_string(d.tickets_refused),
                                    std::to_string(d.test_cards),
                                    std::to_string(d.digit_keys),
                                    std::to_string(d.balls_asked),
                                    std::to_string(d.balls_released)};
  for (std::int64_t n : d.hopper) cells.push_back(std::to_string(n));
  for (std::int64_t n : d.timeouts) cells.push_back(std::to_string(n));
  return cells;
}

}  // namespace

std::string report_csv(const Report& report) {
  std::string out;
  auto line = [&out](const std::vector<std::string>& fields) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) out += ',';
      out += csv_field(fields[i]);
    }
    out += "\r\n";
  };
  line(std::vector<std::string>(std::begin(kReportColumns), std::end(kReportColumns)));
  for (const DayFigures& d : report.days) line(day_cells(d));
  return out;
}

std::string html_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

namespace {

constexpr const char* kHopperColours[4] = {"#1f77b4", "#ff7f0e", "#2ca02c", "#d62728"};

std::string num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// The step of the value axis: 1, 2 or 5 times a power of ten, so that the
// axis has at most 5 steps up to `most`.
std::int64_t axis_step(std::int64_t most) {
  std::int64_t step = 1;
  for (;;) {
    for (std::int64_t m : {1, 2, 5}) {
      if (step * m * 5 >= most) return step * m;
    }
    step *= 10;
  }
}

std::string chart(const Report& report) {
  const std::size_t n = report.days.size();
  const double left_margin = 60, right_margin = 20, top_margin = 40, bottom_margin = 56;
  const double plot_w = std::clamp(40.0 * static_cast<double>(n), 400.0, 1000.0);
  const double plot_h = 240;
  const double pitch = plot_w / static_cast<double>(std::max<std::size_t>(n, 1));
  const double bar_w = pitch * 0.7;
  const double width = left_margin + plot_w + right_margin;
  const double height = top_margin + plot_h + bottom_margin;
  const double base = top_margin + plot_h;

  std::int64_t most = 0;
  for (const DayFigures& d : report.days) {
    most = std::max(most, d.hopper[0] + d.hopper[1] + d.hopper[2] + d.hopper[3]);
  }
  const std::int64_t step = axis_step(std::max<std::int64_t>(most, 1));
  const std::int64_t top = (std::max<std::int64_t>(most, 1) + step - 1) / step * step;
  auto y_of = [&](std::int64_t v) {
    return base - plot_h * static_cast<double>(v) / static_cast<double>(top);
  };

  std::string s = "<svg class=\"chart\" width=\"" + num(width) + "\" height=\"" + num(height) +
                  "\" viewBox=\"0 0 " + num(width) + " " + num(height) +
                  "\" role=\"img\" aria-label=\"Balls released per day, by hopper\">\n";
  // The legend.
  for (int h = 0; h < 4; ++h) {
    double x = left_margin + 90.0 * h;
    s += "<rect x=\"" + num(x) + "\" y=\"10\" width=\"12\" height=\"12\" fill=\"" +
         kHopperColours[h] + "\"/><text x=\"" + num(x + 18) + "\" y=\"21\">hopper " +
         std::to_string(h + 1) + "</text>\n";
  }
  // The value axis, its grid and its label.
  for (std::int64_t v = 0; v <= top; v += step) {
    double y = y_of(v);
    s += "<line class=\"grid\" x1=\"" + num(left_margin) + "\" y1=\"" + num(y) + "\" x2=\"" +
         num(left_margin + plot_w) + "\" y2=\"" + num(y) + "\"/><text x=\"" + num(left_margin - 6) +
         "\" y=\"" + num(y + 4) + "\" text-anchor=\"end\">" + std::to_string(v) + "</text>\n";
  }
  s += "<text x=\"14\" y=\"" + num(top_margin + plot_h / 2) +
       "\" text-anchor=\"middle\" transform=\"rotate(-90 14 " + num(top_margin + plot_h / 2) +
       ")\">balls released</text>\n";
  // The bars, hopper 1 at the bottom.
  for (std::size_t i = 0; i < n; ++i) {
    const DayFigures& d = report.days[i];
    double x = left_margin + pitch * static_cast<double>(i) + (pitch - bar_w) / 2;
    std::int64_t below = 0;
    for (int h = 0; h < 4; ++h) {
      if (d.hopper[h] <= 0) continue;
      double y1 = y_of(below + d.hopper[h]);
      double y0 = y_of(below);
      s += "<rect class=\"bar\" x=\"" + num(x) + "\" y=\"" + num(y1) + "\" width=\"" + num(bar_w) +
           "\" height=\"" + num(y0 - y1) + "\" fill=\"" + kHopperColours[h] + "\"><title>" + d.day +
           ", hopper " + std::to_string(h + 1) + ": " + std::to_string(d.hopper[h]) +
           "</title></rect>\n";
      below += d.hopper[h];
    }
  }
  // The day axis: a label every few days, so that none overlap.
  const bool one_year = report.from.substr(0, 4) == report.to.substr(0, 4);
  const double label_w = one_year ? 44 : 80;
  const std::size_t every =
      std::max<std::size_t>(1, static_cast<std::size_t>(label_w / pitch + 0.999));
  s += "<line class=\"axis\" x1=\"" + num(left_margin) + "\" y1=\"" + num(base) + "\" x2=\"" +
       num(left_margin + plot_w) + "\" y2=\"" + num(base) + "\"/>\n";
  for (std::size_t i = 0; i < n; i += every) {
    const std::string& day = report.days[i].day;
    double x = left_margin + pitch * (static_cast<double>(i) + 0.5);
    s += "<text x=\"" + num(x) + "\" y=\"" + num(base + 18) + "\" text-anchor=\"middle\">" +
         (one_year ? day.substr(5) : day) + "</text>\n";
  }
  s += "<text x=\"" + num(left_margin + plot_w / 2) + "\" y=\"" + num(base + 44) +
       "\" text-anchor=\"middle\">day" + (one_year ? " (" + report.from.substr(0, 4) + ")" : "") +
       "</text>\n";
  if (most == 0) {
    s += "<text x=\"" + num(left_margin + plot_w / 2) + "\" y=\"" + num(top_margin + plot_h / 2) +
         "\" text-anchor=\"middle\">no balls released</text>\n";
  }
  return s + "</svg>\n";
}

// A column name that may break after its underscores.
std::string breakable(const std::string& name) {
  std::string out;
  for (char c : name) {
    out += c;
    if (c == '_') out += "<wbr>";
  }
  return out;
}

constexpr const char* kStyle = R"css(
body { font-family: sans-serif; margin: 1.5em; color: #222; background: #fff; }
h1 { font-size: 1.4em; }
h2 { font-size: 1.1em; margin-top: 1.5em; }
table { border-collapse: collapse; font-size: 0.9em; }
th, td { border: 1px solid #bbb; padding: 0.2em 0.45em; }
td { white-space: nowrap; }
th { background: #eee; font-weight: normal; }
td.n { text-align: right; font-variant-numeric: tabular-nums; }
.chart text { font-size: 12px; fill: #222; }
.chart .grid { stroke: #ddd; }
.chart .axis { stroke: #444; }
)css";

}  // namespace

std::string report_html(const Report& report) {
  const std::string range = report.from + " to " + report.to;
  std::string s =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<title>TEEVEND daily report, " +
      range + "</title>\n<style>" + kStyle + "</style>\n</head>\n<body>\n" +
      "<h1>TEEVEND daily report</h1>\n<p>" + range + "</p>\n" +
      "<h2>Balls released per day, by hopper</h2>\n" + chart(report);

  s += "<h2>Per day</h2>\n<table id=\"days\">\n<thead><tr>";
  for (const char* column : kReportColumns) s += "<th>" + breakable(column) + "</th>";
  s += "</tr></thead>\n<tbody>\n";
  for (const DayFigures& d : report.days) {
    std::vector<std::string> cells = day_cells(d);
    s += "<tr data-day=\"" + html_escaped(d.day) + "\"><td>" + html_escaped(cells[0]) + "</td>";
    for (std::size_t i = 1; i < cells.size(); ++i) s += "<td class=\"n\">" + cells[i] + "</td>";
    s += "</tr>\n";
  }
  s += "</tbody>\n</table>\n";

  s += "<h2>Requests cut short, to be made good</h2>\n";
  if (report.cut_short.empty()) {
    s += "<p id=\"cut-short\">None.</p>\n";
  } else {
    s += "<table id=\"cut-short\">\n<thead><tr><th>time</th><th>kind</th><th>asked</th>"
         "<th>released</th><th>outcome</th><th>token</th></tr></thead>\n<tbody>\n";
    for (const CutShort& c : report.cut_short) {
      s += "<tr><td>" + html_escaped(c.time) + "</td><td>" + html_escaped(kind_words(c.kind)) +
           "</td><td class=\"n\">" + std::to_string(c.asked) + "</td><td class=\"n\">" +
           std::to_string(c.released) + "</td><td>" + html_escaped(outcome_words(c.outcome)) +
           "</td><td>" + html_escaped(shown(c.token.value_or(""))) + "</td></tr>\n";
    }
    s += "</tbody>\n</table>\n";
  }
  return s + "</body>\n</html>\n";
}

}  // namespace teevend
