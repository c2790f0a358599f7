// The days of a report: its range from the command line, and every day of
// it with its figures.
#include "audit/report_data.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "records/text.h"

namespace teevend {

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
  return Status::Of(Fault::rejected, what);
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

Status every_day(const std::string& from, const std::string& to,
                 const std::map<std::string, DayFigures>& found, std::vector<DayFigures>* out) {
  year_month_day first, last;
  if (parse_date(from, &first) != DateParse::ok || parse_date(to, &last) != DateParse::ok) {
    return Status::Of(Fault::rejected, "report: not a date: " + from + " or " + to);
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

}  // namespace teevend
