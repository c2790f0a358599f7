#include "report/report.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <tuple>
#include <utility>

#include "platform/clock.h"
#include "platform/posix.h"
#include "records/text.h"
#include "registry/range_answers.h"
#include "registry/registry.h"

namespace teevend {

namespace {

// `offset_s` seconds ahead of UTC: the station's date and time of `ms`; an
// unknown offset, this machine's.
std::string seen_time(std::int64_t ms, std::optional<int> offset_s) {
  return offset_s ? zone_time(ms, *offset_s) : local_time(ms);
}
std::string seen_day(std::int64_t ms, std::optional<int> offset_s) {
  return offset_s ? zone_day(ms, *offset_s) : local_day(ms);
}

// The days of a station whose offset from UTC is `offset_s`: those asked,
// its default end its own today (never before a --from given alone).
Status station_days(const RangeAsked& asked, std::optional<int> offset_s, std::string* first,
                    std::string* last) {
  std::string today = seen_day(asked.now_ms, offset_s);
  if (asked.from && !asked.to && *asked.from > today) today = *asked.from;
  return report_range(asked.from, asked.to, today, first, last);
}

struct RangeDays {
  std::map<std::string, int> offsets;                              // by station, where known
  std::map<std::string, std::pair<std::string, std::string>> own;  // a station's first, last
  std::pair<std::string, std::string> unknown;  // the days of a station of no known offset
  std::string first, last;                      // every station's days together
};

Status range_days(const PgRows& offsets, const RangeAsked& asked, RangeDays* out) {
  RangeDays d;
  // A --from after every station's today is refused, as for one station.
  std::string latest_today = seen_day(asked.now_ms, std::nullopt);
  Status st = station_days(asked, std::nullopt, &d.unknown.first, &d.unknown.second);
  if (!st.ok()) return st;
  d.first = d.unknown.first;
  d.last = d.unknown.second;
  for (const auto& row : offsets.rows) {
    if (row.size() != 2 || !row[0] || !row[1]) continue;
    std::optional<std::int64_t> offset = whole_number(*row[1]);
    if (!offset || *offset <= -86'400 || *offset >= 86'400) {
      return Status{EPROTO, "registry: range report: an answer it cannot read"};
    }
    d.offsets[*row[0]] = static_cast<int>(*offset);
    latest_today = std::max(latest_today, seen_day(asked.now_ms, static_cast<int>(*offset)));
    auto& [first, last] = d.own[*row[0]];
    st = station_days(asked, static_cast<int>(*offset), &first, &last);
    if (!st.ok()) return st;
    d.first = std::min(d.first, first);
    d.last = std::max(d.last, last);
  }
  if (asked.from && !asked.to && *asked.from > latest_today) {
    std::string first, last;
    return report_range(asked.from, asked.to, latest_today, &first, &last);
  }
  *out = std::move(d);
  return Status::Ok();
}

}  // namespace

Status read_range_report(PgConnection& conn, const RangeAsked& asked, std::int64_t answer_ns,
                         RangeReport* out) {
  RangeRows rows;
  // Every station's days together: each station's own are kept of them.
  auto days_for = [&asked](const PgRows& offsets, std::string* first, std::string* last) {
    RangeDays days;
    Status st = range_days(offsets, asked, &days);
    *first = days.first;
    *last = days.last;
    return st;
  };
  Status st = read_range_answers(conn, days_for, asked.now_ms, answer_ns, &rows);
  if (!st.ok()) return st;
  return read_range_rows(rows, asked, out);
}

Status read_range_rows(const RangeRows& rows, const RangeAsked& asked, RangeReport* out) {
  const PgRows &stations = rows.stations, &days = rows.days, &make_good = rows.make_good,
               &double_uses = rows.double_uses;
  RangeDays range;
  Status st = range_days(rows.offsets, asked, &range);
  if (!st.ok()) return st;
  auto offset_of = [&](const std::string& station) -> std::optional<int> {
    auto it = range.offsets.find(station);
    if (it == range.offsets.end()) return std::nullopt;
    return it->second;
  };
  auto days_of = [&](const std::string& station) -> const std::pair<std::string, std::string>& {
    auto it = range.own.find(station);
    return it == range.own.end() ? range.unknown : it->second;
  };
  RangeReport r;
  r.from = range.first;
  r.to = range.last;
  // A figure the registry wrote as no whole number: the answer is refused
  // whole rather than read as something it did not say.
  bool unreadable = false;
  auto number = [&](const std::optional<std::string>& text) -> std::int64_t {
    if (!text) return 0;
    std::optional<std::int64_t> v = whole_number(*text);
    if (!v) unreadable = true;
    return v.value_or(0);
  };
  std::map<std::string, std::map<std::string, DayFigures>> found;  // by station, then day
  for (const auto& row : days.rows) {
    if (row.size() != 19 || !row[0] || !row[1]) continue;
    DayFigures f;
    f.day = *row[1];
    f.tickets_honoured = number(row[2]);
    f.tickets_refused = number(row[3]);
    f.test_cards = number(row[4]);
    f.digit_keys = number(row[5]);
    f.balls_asked = number(row[6]);
    f.balls_released = number(row[7]);
    for (int h = 0; h < 4; ++h) {
      f.hopper[h] = number(row[8 + static_cast<std::size_t>(h)]);
      f.timeouts[h] = number(row[12 + static_cast<std::size_t>(h)]);
    }
    f.balls_owed = number(row[16]);
    f.wrong_length = number(row[17]);
    f.control_bytes = number(row[18]);
    found[*row[0]][f.day] = f;
  }
  std::map<std::string, std::vector<MakeGood>> owed;
  for (const auto& row : make_good.rows) {
    if (row.size() != 10 || !row[0] || !row[1] || !row[2] || !row[9]) continue;
    const auto& [first, last] = days_of(*row[0]);
    if (*row[9] < first || *row[9] > last) continue;  // outside this station's days
    MakeGood m;
    // The station's time as it was then; an event shipped without it, this machine's.
    std::optional<int> offset;
    if (row[8])
      offset = static_cast<int>(std::clamp<std::int64_t>(number(row[8]), -86'399, 86'399));
    m.time = seen_time(number(row[1]), offset);
    m.kind = *row[2];
    if (row[3]) m.token = ticket_bytes(*row[3]);  // the registry keeps the ticket code
    if (row[4]) m.asked = number(row[4]);
    if (row[5]) m.released = number(row[5]);
    m.outcome = row[6].value_or("");
    m.both = row[7].value_or("");
    owed[*row[0]].push_back(std::move(m));
  }
  for (const auto& row : stations.rows) {
    if (row.empty() || !row[0]) continue;
    Report station;
    station.station = *row[0];
    std::tie(station.from, station.to) = days_of(station.station);
    st = every_day(station.from, station.to, found[station.station], &station.days);
    if (!st.ok()) return st;
    station.make_good = std::move(owed[station.station]);
    r.stations.push_back(std::move(station));
  }
  for (const auto& row : double_uses.rows) {
    if (row.size() != 5 || !row[0] || !row[1] || !row[3]) continue;
    // Each side's time as its station saw it; the range's days by the
    // station whose claim came later.
    const std::int64_t held_ms = number(row[2]), other_ms = number(row[4]);
    std::string day = seen_day(other_ms, offset_of(*row[3]));
    if (day < r.from || day > r.to) continue;
    DoubleUse u;
    u.ticket = ticket_bytes(*row[0]);
    u.first = *row[1];
    u.first_at = seen_time(held_ms, offset_of(*row[1]));
    u.again = *row[3];
    u.again_at = seen_time(other_ms, offset_of(*row[3]));
    // In the order the two were honoured.
    if (other_ms < held_ms) {
      std::swap(u.first, u.again);
      std::swap(u.first_at, u.again_at);
    }
    u.balls_lost = ticket_balls(u.ticket);
    r.double_uses.push_back(std::move(u));
  }
  // The issued tickets, on the report's own days of their issue.
  std::map<std::string, IssuedDay> issued;
  for (const auto& row : rows.issued.rows) {
    if (row.size() != 5 || !row[0] || !row[2]) continue;
    const std::string day = local_day(number(row[0]));
    if (day < r.from || day > r.to) continue;
    IssuedDay& d = issued[day];
    const std::int64_t n = number(row[3]), balls = number(row[4]);
    // Counts of tickets and balls, far from what adding them up could overflow.
    constexpr std::int64_t kMost = 1'000'000'000'000;
    if (n < 0 || n > kMost || balls < 0 || balls > kMost) {
      unreadable = true;
      continue;
    }
    d.issued += n;
    d.balls += balls;
    if (*row[2] == "used") {
      d.used += n;
      d.used_at[row[1].value_or("")] += n;
    } else if (*row[2] == "expired") {
      d.expired += n;
      d.expired_balls += balls;
    } else {
      d.waiting += n;
      d.waiting_balls += balls;
    }
  }
  // The days on which any was issued, in order.
  for (auto& [day, d] : issued) {
    d.day = day;
    r.issued.push_back(std::move(d));
  }
  if (unreadable) return Status{EPROTO, "registry: range report: an answer it cannot read"};
  *out = std::move(r);
  return Status::Ok();
}

}  // namespace teevend
