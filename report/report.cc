#include "report/report.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <tuple>
#include <utility>

#include "audit/event_store.h"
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

  // A station's offset from UTC, where known.
  std::optional<int> offset_of(const std::string& station) const {
    auto it = offsets.find(station);
    if (it == offsets.end()) return std::nullopt;
    return it->second;
  }
  // A station's first and last day.
  const std::pair<std::string, std::string>& days_of(const std::string& station) const {
    auto it = own.find(station);
    return it == own.end() ? unknown : it->second;
  }
  bool in_range(const std::string& day) const { return day >= first && day <= last; }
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

// The figures of the registry's answers. One the registry wrote as no whole
// number marks the answer unreadable: it is refused whole rather than read
// as something it did not say.
struct Figures {
  bool unreadable = false;
  std::int64_t operator()(const std::optional<std::string>& text) {
    if (!text) return 0;
    std::optional<std::int64_t> v = whole_number(*text);
    if (!v) unreadable = true;
    return v.value_or(0);
  }
};

using DaysFound = std::map<std::string, std::map<std::string, DayFigures>>;  // station, day

// The days' rows: station, day, then the columns of the day figures.
DaysFound decode_days(const PgRows& days, Figures& number) {
  DaysFound found;
  for (const auto& row : days.rows) {
    if (row.size() != 2 + kDayFigureColumns || !row[0] || !row[1]) continue;
    std::array<std::int64_t, kDayFigureColumns> columns;
    for (std::size_t i = 0; i < columns.size(); ++i) columns[i] = number(row[2 + i]);
    found[*row[0]][*row[1]] = day_figures_of(*row[1], columns);
  }
  return found;
}

// What is to be made good, by station: station, at, kind, token, asked,
// released, outcome, the other station of a double use, UTC offset, day.
std::map<std::string, std::vector<MakeGood>> decode_make_good(const PgRows& make_good,
                                                              const RangeDays& range,
                                                              Figures& number) {
  std::map<std::string, std::vector<MakeGood>> owed;
  for (const auto& row : make_good.rows) {
    if (row.size() < 10 || row.size() > 11 || !row[0] || !row[1] || !row[2] || !row[9]) continue;
    const auto& [first, last] = range.days_of(*row[0]);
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
    if (row.size() == 11 && row[10]) m.credited = number(row[10]);
    owed[*row[0]].push_back(std::move(m));
  }
  return owed;
}

// The stations' rows (the name), each with every day of its own and what it
// is to make good.
Status decode_stations(const PgRows& stations, const RangeDays& range, DaysFound& found,
                       std::map<std::string, std::vector<MakeGood>>& owed,
                       std::vector<Report>* out) {
  for (const auto& row : stations.rows) {
    if (row.empty() || !row[0]) continue;
    Report station;
    station.station = *row[0];
    std::tie(station.from, station.to) = range.days_of(station.station);
    Status st = every_day(station.from, station.to, found[station.station], &station.days);
    if (!st.ok()) return st;
    station.make_good = std::move(owed[station.station]);
    out->push_back(std::move(station));
  }
  return Status::Ok();
}

// The double uses' rows: ticket, the station that holds it and when, the
// other station and when.
std::vector<DoubleUse> decode_double_uses(const PgRows& double_uses, const RangeDays& range,
                                          Figures& number) {
  std::vector<DoubleUse> out;
  for (const auto& row : double_uses.rows) {
    if (row.size() != 5 || !row[0] || !row[1] || !row[3]) continue;
    // Each side's time as its station saw it; the range's days by the
    // station whose claim came later.
    const std::int64_t held_ms = number(row[2]), other_ms = number(row[4]);
    if (!range.in_range(seen_day(other_ms, range.offset_of(*row[3])))) continue;
    DoubleUse u;
    u.ticket = ticket_bytes(*row[0]);
    u.first = *row[1];
    u.first_at = seen_time(held_ms, range.offset_of(*row[1]));
    u.again = *row[3];
    u.again_at = seen_time(other_ms, range.offset_of(*row[3]));
    // In the order the two were honoured.
    if (other_ms < held_ms) {
      std::swap(u.first, u.again);
      std::swap(u.first_at, u.again_at);
    }
    u.balls_lost = ticket_balls(u.ticket);
    out.push_back(std::move(u));
  }
  return out;
}

// The issued tickets' rows (the quarter-hour of their issue, the station
// that used them, used/waiting/expired/voided, their count and balls), on the
// report's own days of their issue: the days on which any was issued, in
// order.
std::vector<IssuedDay> decode_issued(const PgRows& issued_rows, const RangeDays& range,
                                     Figures& number) {
  std::map<std::string, IssuedDay> issued;
  for (const auto& row : issued_rows.rows) {
    if (row.size() != 5 || !row[0] || !row[2]) continue;
    const std::string day = local_day(number(row[0]));
    if (!range.in_range(day)) continue;
    IssuedDay& d = issued[day];
    const std::int64_t n = number(row[3]), balls = number(row[4]);
    // Counts of tickets and balls, far from what adding them up could overflow.
    constexpr std::int64_t kMost = 1'000'000'000'000;
    if (n < 0 || n > kMost || balls < 0 || balls > kMost) {
      number.unreadable = true;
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
    } else if (*row[2] == "voided") {
      d.voided += n;
      d.voided_balls += balls;
    } else {
      d.waiting += n;
      d.waiting_balls += balls;
    }
  }
  std::vector<IssuedDay> out;
  for (auto& [day, d] : issued) {
    d.day = day;
    out.push_back(std::move(d));
  }
  return out;
}

// The ball cards' ledger rows near the range (the quarter-hour, kind,
// station, balls) on every day of the range, by the report's own date of
// each, and the liability at each day's end: `opening`, what the cards held
// before those rows, and every row up to that day.
Status decode_card_days(const PgRows& card_rows, std::int64_t opening, const RangeDays& range,
                        Figures& number, std::vector<CardDay>* out) {
  std::map<std::string, CardDay> found;
  std::int64_t before = opening;  // the rows before the range's first day
  // Far from what adding them up could overflow.
  constexpr std::int64_t kMost = 1'000'000'000'000;
  if (opening < -kMost || opening > kMost) number.unreadable = true;
  for (const auto& row : card_rows.rows) {
    if (row.size() != 4 || !row[0] || !row[1]) continue;
    const std::string day = local_day(number(row[0]));
    const std::int64_t balls = number(row[3]);
    if (balls < -kMost || balls > kMost) {
      number.unreadable = true;
      continue;
    }
    if (day < range.first) {
      before += balls;
      continue;
    }
    if (day > range.last) continue;
    CardDay& d = found[day];
    const std::string& kind = *row[1];
    const std::string station = row[2].value_or("");
    d.liability += balls;  // the day's change, summed up below
    if (kind == "issued") d.issued += balls;
    if (kind == "topped_up") d.topped_up += balls;
    if (kind == "drawn" || kind == "drawn_offline") {
      d.drawn -= balls;
      d.drawn_at[station] -= balls;
    }
    if (kind == "credited_back") {
      d.credited_back += balls;
      d.credited_at[station] += balls;
    }
    if (kind == "voided") d.voided -= balls;
  }
  std::vector<DayFigures> days;
  Status st = every_day(range.first, range.last, {}, &days);
  if (!st.ok()) return st;
  std::int64_t held = before;
  out->clear();
  for (const DayFigures& f : days) {
    CardDay d = found[f.day];
    d.day = f.day;
    held += d.liability;
    d.liability = held;
    out->push_back(std::move(d));
  }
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
  RangeDays range;
  Status st = range_days(rows.offsets, asked, &range);
  if (!st.ok()) return st;
  RangeReport r;
  r.from = range.first;
  r.to = range.last;
  Figures number;
  DaysFound found = decode_days(rows.days, number);
  std::map<std::string, std::vector<MakeGood>> owed =
      decode_make_good(rows.make_good, range, number);
  st = decode_stations(rows.stations, range, found, owed, &r.stations);
  if (!st.ok()) return st;
  r.double_uses = decode_double_uses(rows.double_uses, range, number);
  r.issued = decode_issued(rows.issued, range, number);
  r.cards = rows.cards;
  if (r.cards) {
    st = decode_card_days(rows.card_rows, rows.card_opening, range, number, &r.card_days);
    if (!st.ok()) return st;
  }
  if (number.unreadable) return Status{EPROTO, "registry: range report: an answer it cannot read"};
  *out = std::move(r);
  return Status::Ok();
}

}  // namespace teevend
