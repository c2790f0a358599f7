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
#include "registry/registry.h"

namespace teevend {

namespace {

// The registry's copy of every station's events (teevend.events) has the
// columns of the local record and the station's name.
constexpr const char* kRangeStations = R"sql(
SELECT s FROM (
  SELECT name FROM teevend.stations WHERE last_contact IS NOT NULL  -- added and used
  UNION
  SELECT station FROM teevend.events WHERE day BETWEEN $1 AND $2
) AS u(s)
ORDER BY s COLLATE "C"
)sql";

// The same day figures as a station's own record gives (day_figures_sql),
// per station and day; and what is to be made good, where a claim never
// dispensed asks for the balls its claim holds.
const std::string& range_per_day() {
  static const std::string sql = "SELECT station, day, " + day_figures_sql() +
                                 " FROM teevend.events WHERE day BETWEEN $1 AND $2"
                                 " GROUP BY station, day";
  return sql;
}

const std::string& range_make_good() {
  static const std::string sql =
      "SELECT e.station, e.at, e.kind, e.token, coalesce(e.asked, c.balls), e.released, "
      "e.outcome, CASE WHEN e.kind = '" +
      std::string(audit_kind_name(AuditKind::double_use)) +
      "' THEN e.detail END, e.utc_offset, e.day FROM teevend.events e"
      " LEFT JOIN teevend.claims c ON e.kind = '" +
      audit_kind_name(AuditKind::claim_not_dispensed) +
      "' AND c.ticket = e.token AND c.station = e.station"
      " WHERE e.day BETWEEN $1 AND $2 AND (" +
      make_good_sql() + ") ORDER BY e.station COLLATE \"C\", e.at, e.id";
  return sql;
}

// Each station's offset from UTC at its latest event that has one (the
// events shipped by an older station have none).
constexpr const char* kRangeOffsets = R"sql(
SELECT DISTINCT ON (station) station, utc_offset
FROM teevend.events
WHERE utc_offset IS NOT NULL
ORDER BY station, at DESC, id DESC
)sql";

// The double uses whose second use is near the range; those of its days (by
// the date of the station that used it second) are kept.
constexpr const char* kRangeDoubleUses = R"sql(
SELECT ticket, station, (extract(epoch FROM claimed_at) * 1000)::bigint,
  other_station, (extract(epoch FROM other_at) * 1000)::bigint
FROM teevend.double_uses
WHERE other_at >= $1::date - 2 AND other_at < $2::date + 3
ORDER BY other_at, ticket COLLATE "C", other_station COLLATE "C"
)sql";

// The issued tickets near the range, per quarter-hour of their issue (so
// that the report puts them on its own days, in any zone) and what became
// of them by the report's time ($3, Unix time in ms); those that expired
// long ago are in the archive, with their claims.
constexpr const char* kRangeIssued = R"sql(
SELECT (floor(extract(epoch FROM t.issued_at) / 900) * 900000)::bigint, t.station, t.fate,
  count(*), sum(t.balls)
FROM (
  SELECT i.issued_at, i.balls, c.station,
    CASE WHEN c.ticket IS NOT NULL THEN 'used'
         WHEN i.valid_until <= to_timestamp($3::bigint / 1000.0) THEN 'expired'
         ELSE 'waiting' END
  FROM teevend.issued i LEFT JOIN teevend.claims c ON c.ticket = i.ticket
  WHERE i.issued_at >= $1::date - 2 AND i.issued_at < $2::date + 3
  UNION ALL
  SELECT a.issued_at, a.balls, a.station,
    CASE WHEN a.station IS NOT NULL THEN 'used' ELSE 'expired' END
  FROM teevend.archive a
  WHERE a.issued_at >= $1::date - 2 AND a.issued_at < $2::date + 3
) AS t(issued_at, balls, station, fate)
GROUP BY 1, 2, 3
ORDER BY 1, t.station COLLATE "C", 3
)sql";

}  // namespace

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
  Status st = run("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", {}, nullptr);
  // The server gives up on a statement a little after the program has; for
  // this transaction only, so that a pooler's server session keeps nothing.
  if (st.ok()) {
    st = run("SELECT set_config('statement_timeout', $1, true)",
             {std::to_string(answer_ns / 1'000'000 + 1000)}, nullptr);
  }
  if (st.ok()) st = run(kRangeOffsets, {}, &rows.offsets);
  // Every station's days together: each station's own are kept of them.
  RangeDays days;
  if (st.ok()) st = range_days(rows.offsets, asked, &days);
  const PgParams range = {days.first, days.last};
  if (st.ok()) st = run(kRangeStations, range, &rows.stations);
  if (st.ok()) st = run(range_per_day(), range, &rows.days);
  if (st.ok()) st = run(range_make_good(), range, &rows.make_good);
  if (st.ok()) st = run(kRangeDoubleUses, range, &rows.double_uses);
  if (st.ok()) {
    st = run(kRangeIssued, {days.first, days.last, std::to_string(asked.now_ms)}, &rows.issued);
  }
  if (st.ok()) st = run("COMMIT", {}, nullptr);
  if (!st.ok()) {
    if (conn.usable()) (void)run("ROLLBACK", {}, nullptr);
    return st;
  }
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
    if (row.size() != 17 || !row[0] || !row[1]) continue;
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
    // Each side's time as its station saw it.
    std::int64_t other_ms = number(row[4]);
    std::string day = seen_day(other_ms, offset_of(*row[3]));
    if (day < r.from || day > r.to) continue;
    r.double_uses.push_back({ticket_bytes(*row[0]), *row[1],
                             seen_time(number(row[2]), offset_of(*row[1])), *row[3],
                             seen_time(other_ms, offset_of(*row[3]))});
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
  if (!issued.empty()) {
    std::vector<DayFigures> every;
    st = every_day(r.from, r.to, {}, &every);
    if (!st.ok()) return st;
    for (const DayFigures& f : every) {
      IssuedDay d = issued[f.day];
      d.day = f.day;
      r.issued.push_back(std::move(d));
    }
  }
  if (unreadable) return Status{EPROTO, "registry: range report: an answer it cannot read"};
  *out = std::move(r);
  return Status::Ok();
}

}  // namespace teevend
