// The daily report of the audit record: the days it covers, the figures it
// reads from a database made here row by row, its text, CSV and HTML byte
// for byte, the program's refusals, a read while a writer holds the
// database, and the page as a real browser renders it.
#include "report/report.h"

#include <gtest/gtest.h>
#include <png.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "audit/audit.h"
#include "platform/sqlite.h"
#include "tests/sql_text.h"
#include "tests/support/browser.h"
#include "tests/support/child.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/sql_places.h"
#include "tests/support/tickets.h"

namespace teevend {
namespace {

using testing::RunResult;
using testing::TempDir;

// The tests read times in UTC, whatever the machine's zone; the programs
// they run inherit it.
class Utc : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("TZ", "UTC0", 1);
    tzset();
  }
};
const auto* const kUtc = ::testing::AddGlobalTestEnvironment(new Utc);

// One row of the events table; a field left out is NULL.
struct Row {
  const char* time;  // UTC, "YYYY-MM-DD HH:MM:SS"; `day` is its date
  const char* kind;
  std::optional<std::string> token = {};
  std::optional<int> asked = {};
  std::optional<int> released = {};
  std::optional<int> hopper1 = {}, hopper2 = {}, hopper3 = {}, hopper4 = {};
  std::optional<int> hopper = {};
  std::optional<std::string> outcome = {};
};

std::int64_t utc_ms(const std::string& time) {
  using namespace std::chrono;
  year_month_day day{year{std::stoi(time.substr(0, 4))},
                     month{static_cast<unsigned>(std::stoi(time.substr(5, 2)))},
                     std::chrono::day{static_cast<unsigned>(std::stoi(time.substr(8, 2)))}};
  auto t = sys_days{day} + hours{std::stoi(time.substr(11, 2))} +
           minutes{std::stoi(time.substr(14, 2))} + seconds{std::stoi(time.substr(17, 2))};
  return duration_cast<milliseconds>(t.time_since_epoch()).count();
}

void bind_opt(Statement& s, int i, const std::optional<int>& v) {
  if (v) {
    s.bind(i, std::int64_t{*v});
  } else {
    s.bind_null(i);
  }
}

void insert(Database& db, const std::vector<Row>& rows) {
  std::unique_ptr<Statement> s;
  ASSERT_TRUE(db.prepare(test_sql::insert_audit_event, &s).ok());
  for (const Row& r : rows) {
    s->reset();
    s->bind(1, utc_ms(r.time))
        .bind(2, std::string_view(r.time, 10))
        .bind(3, std::string_view(r.kind));
    s->bind(4, r.token);
    bind_opt(*s, 5, r.asked);
    bind_opt(*s, 6, r.released);
    bind_opt(*s, 7, r.hopper1);
    bind_opt(*s, 8, r.hopper2);
    bind_opt(*s, 9, r.hopper3);
    bind_opt(*s, 10, r.hopper4);
    bind_opt(*s, 11, r.hopper);
    s->bind(12, r.outcome);
    s->bind(13, std::string_view(std::string(r.kind) == "start" ? "port = sim" : ""));
    Status st = s->run();
    ASSERT_TRUE(st.ok()) << st.what;
  }
}

// A station's audit database `path` holding `rows`, in WAL mode as the
// station keeps it.
std::unique_ptr<Database> make_audit(const std::string& path, const std::vector<Row>& rows) {
  std::unique_ptr<Database> db;
  Status st = Database::open(path, Database::Mode::create, 2000, &db);
  EXPECT_TRUE(st.ok()) << st.what;
  if (!st.ok()) return nullptr;
  EXPECT_TRUE(db->exec(test_sql::journal_in_wal).ok());
  EXPECT_TRUE(db->exec(kAuditSchema).ok());
  EXPECT_TRUE(db->exec(test_sql::mark_audit_version_1).ok());
  insert(*db, rows);
  return db;
}

// A token with every byte a report must not pass on raw: a comma and a
// quote (CSV), markup (HTML) and ESC (a terminal).
const std::string kOddToken =
    "Q,\"<i>'&\x1b"
    "3";

// Five days, 2026-03-01 to 2026-03-05, with a day of nothing, a stop in the
// middle of a request, jams, every hopper out, a request lost, a claim never
// dispensed (recorded last, of an earlier time), a double use, and events
// just outside.
const std::vector<Row> kFixture = {
    {"2026-02-28 23:59:59", "ticket_honoured", "OUT0000001", 1, 1, 1, 0, 0, 0, {}, "complete"},
    {"2026-02-28 23:59:59", "digit_key", "3", 3, 1, 1, 0, 0, 0, {}, "stopped"},
    {"2026-02-28 23:59:59", "request_lost", "OUT0000002"},
    {"2026-03-01 00:00:00", "start"},
    {"2026-03-01 08:00:00", "ticket_honoured", "AB12345673", 3, 3, 1, 1, 1, 0, {}, "complete"},
    {"2026-03-01 08:01:00", "ticket_used", "AB12345673", 3},
    {"2026-03-01 08:02:00", "digit_key", "2", 2, 2, 1, 0, 0, 1, {}, "complete"},
    {"2026-03-01 08:03:00", "short_token", "123", 3},
    {"2026-03-01 08:04:00", "wrong_length", "12345678", 8},
    {"2026-03-04 09:05:00", "bad_characters",
     "AB\x07"
     "4567893"},
    {"2026-03-03 10:00:00", "test_card", kOddToken, 3, 1, 0, 1, 0, 0, {}, "stopped"},
    {"2026-03-03 10:00:05", "stop"},
    {"2026-03-03 11:00:00", "start"},
    {"2026-03-03 11:00:00", "request_lost", "RL00000002"},
    {"2026-03-03 11:05:00", "hopper_timeout", {}, {}, {}, {}, {}, {}, {}, 2},
    {"2026-03-03 11:05:00", "hopper_timeout", {}, {}, {}, {}, {}, {}, {}, 3},
    {"2026-03-03 11:06:00", "ticket_honoured", "XY00000004", 4, 2, 1, 0, 0, 1, {}, "all_out"},
    {"2026-03-03 11:06:30", "all_hoppers_out"},
    {"2026-03-04 09:00:00", "ticket_honoured", "CD00000002", 2, 2, 0, 0, 1, 1, {}, "complete"},
    {"2026-03-04 09:01:00", "ticket_used", "CD00000002", 2},
    {"2026-03-04 09:02:00", "ticket_used", "AB12345673", 3},
    {"2026-03-04 09:03:00", "digit_key", "5", 5, 0, 0, 0, 0, 0, {}, "none"},
    {"2026-03-04 09:04:00", "hopper_timeout", {}, {}, {}, {}, {}, {}, {}, 1},
    {"2026-03-05 12:00:00", "test_card", kOddToken, 3, 3, 1, 1, 1, 0, {}, "complete"},
    {"2026-03-05 12:30:00", "double_use", "DU00000001"},
    {"2026-03-05 12:40:00", "ticket_voided", "VD00000002"},
    {"2026-03-06 00:00:00", "ticket_honoured", "LATE000001", 1, 1, 0, 0, 0, 1, {}, "complete"},
    {"2026-03-06 00:00:00", "claim_not_dispensed", "LATE000003"},
    {"2026-03-01 08:02:30", "claim_not_dispensed", "CL00000003"},
};

const char kFixtureCsv[] =
    "date,tickets_honoured,tickets_refused,test_cards,digit_keys,balls_asked,balls_released,"
    "hopper1,hopper2,hopper3,hopper4,timeouts1,timeouts2,timeouts3,timeouts4,balls_owed,wrong_"
    "length,control_bytes,tickets_voided\r\n"
    "2026-03-01,1,1,0,1,5,5,2,1,1,1,0,0,0,0,0,1,0,0\r\n"
    "2026-03-02,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0\r\n"
    "2026-03-03,1,0,1,0,7,3,1,1,0,1,0,1,1,0,4,0,0,0\r\n"
    "2026-03-04,1,2,0,1,7,2,0,0,1,1,1,0,0,0,0,0,1,0\r\n"
    "2026-03-05,0,0,1,0,3,3,1,1,1,0,0,0,0,0,0,0,0,1\r\n";

const char kFixtureText[] =
    "TEEVEND daily report, 2026-03-01 to 2026-03-05\n"
    "\n"
    "Scans and balls\n"
    "             tickets   tickets      test     digit     balls     balls     balls\n"
    "date        honoured   refused     cards      keys     asked  released      owed\n"
    "2026-03-01         1         1         0         1         5         5         0\n"
    "2026-03-02         0         0         0         0         0         0         0\n"
    "2026-03-03         1         0         1         0         7         3         4\n"
    "2026-03-04         1         2         0         1         7         2         0\n"
    "2026-03-05         0         0         1         0         3         3         0\n"
    "\n"
    "Scans refused for a wrong length, a control byte or a voided ticket\n"
    "               wrong   control    ticket\n"
    "date          length     bytes    voided\n"
    "2026-03-01         1         0         0\n"
    "2026-03-02         0         0         0\n"
    "2026-03-03         0         0         0\n"
    "2026-03-04         0         1         0\n"
    "2026-03-05         0         0         1\n"
    "\n"
    "Balls released and time-outs, per hopper\n"
    "                  released from hopper         time-outs of hopper\n"
    "date            1      2      3      4      1      2      3      4\n"
    "2026-03-01      2      1      1      1      0      0      0      0\n"
    "2026-03-02      0      0      0      0      0      0      0      0\n"
    "2026-03-03      1      1      0      1      0      1      1      0\n"
    "2026-03-04      0      0      1      1      1      0      0      0\n"
    "2026-03-05      1      1      1      0      0      0      0      0\n"
    "\n"
    "To be made good: 5\n"
    "time                 kind                  asked  released  outcome  token\n"
    "2026-03-01 08:02:30  claim, not dispensed                            CL00000003\n"
    "2026-03-03 10:00:00  test card                 3         1  stopped  Q,\"<i>'&^[3\n"
    "2026-03-03 11:00:00  request lost                                    RL00000002\n"
    "2026-03-03 11:06:00  ticket                    4         2  all out  XY00000004\n"
    "2026-03-05 12:30:00  double use                                      DU00000001\n";

class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writer_ = make_audit(dir_.file(kAuditFile), kFixture);
    ASSERT_NE(writer_, nullptr);
  }

  Report read(const std::string& from, const std::string& to) {
    std::unique_ptr<Database> db;
    Status st = open_audit_for_reading(dir_.file(kAuditFile), &db);
    EXPECT_TRUE(st.ok()) << st.what;
    Report r;
    if (db) {
      st = read_report(*db, from, to, &r);
      EXPECT_TRUE(st.ok()) << st.what;
    }
    return r;
  }

  RunResult run(const std::vector<std::string>& args) {
    return testing::run_program(TEEVEND_REPORT_BIN, dir_.path(), "", {.args = args});
  }

  TempDir dir_;
  std::unique_ptr<Database> writer_;  // the station's connection, still open
};

TEST(ReportRange, DaysFromTheCommandLine) {
  struct Case {
    std::optional<std::string> from, to;
    std::string today;
    std::string first, last;  // empty first: refused with `last` as the text
  };
  const Case kCases[] = {
      {{}, {}, "2026-03-10", "2026-03-04", "2026-03-10"},
      {{}, {}, "2026-03-03", "2026-02-25", "2026-03-03"},
      {{}, {}, "2026-01-02", "2025-12-27", "2026-01-02"},
      {"2026-02-27", {}, "2026-03-01", "2026-02-27", "2026-03-01"},
      {{}, "2024-03-02", "2026-03-01", "2024-02-25", "2024-03-02"},  // 29 February
      {"2026-03-01", "2026-03-01", "2026-03-01", "2026-03-01", "2026-03-01"},
      {"2026-03-05", "2027-01-01", "2026-03-01", "2026-03-05", "2027-01-01"},  // ahead of today
      {"2016-01-01", "2026-01-07", "2026-03-01", "2016-01-01", "2026-01-07"},  // 3660 days
      {"2016-01-01", "2026-01-08", "2026-03-01", "",
       "2016-01-01 to 2026-01-08 is 3661 days; a report covers at most 3660"},
      {"2026-02-30", {}, "2026-03-01", "", "--from 2026-02-30: there is no such day"},
      {{}, "2025-02-29", "2026-03-01", "", "--to 2025-02-29: there is no such day"},
      {"2026-13-01", {}, "2026-03-01", "", "--from 2026-13-01: there is no such day"},
      {"0000-01-01", {}, "2026-03-01", "", "--from 0000-01-01: there is no such day"},
      {"2026-3-1", {}, "2026-03-01", "", "--from '2026-3-1': a date is YYYY-MM-DD"},
      {{}, "2026-03-01\x1b", "2026-03-01", "", "--to '2026-03-01^[': a date is YYYY-MM-DD"},
      {"", {}, "2026-03-01", "", "--from '': a date is YYYY-MM-DD"},
      {"+2026-3-01", {}, "2026-03-01", "", "--from '+2026-3-01': a date is YYYY-MM-DD"},
      {"2026-03-05", "2026-03-01", "2026-03-10", "", "--from 2026-03-05 is after --to 2026-03-01"},
      {"2026-03-05", {}, "2026-03-01", "", "--from 2026-03-05 is after today, 2026-03-01"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.from.value_or("-") + " " + c.to.value_or("-") + " " + c.today);
    std::string first, last;
    Status st = report_range(c.from, c.to, c.today, &first, &last);
    if (c.first.empty()) {
      EXPECT_EQ(st.code, EINVAL);
      EXPECT_EQ(st.what, c.last);
    } else {
      ASSERT_TRUE(st.ok()) << st.what;
      EXPECT_EQ(first, c.first);
      EXPECT_EQ(last, c.last);
    }
  }
}

TEST(ReportFields, CsvAndHtmlQuoting) {
  const std::pair<std::string, std::string> kCsv[] = {
      {"", ""},
      {"2026-03-01", "2026-03-01"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"cr\rlf\n", "\"cr\rlf\n\""},
      {"<i>'", "<i>'"},
      // What a spreadsheet would take for a formula stays text.
      {"-2+3", "\"'-2+3\""},
      {"=HYPERLINK(\"x\")", "\"'=HYPERLINK(\"\"x\"\")\""},
      {"+1", "\"'+1\""},
      {"@SUM(A1)", "\"'@SUM(A1)\""},
      {"\tx", "\"'\tx\""},
      {"\rx", "\"'\rx\""},
      {"a-b=c", "a-b=c"},
  };
  for (const auto& [field, quoted] : kCsv) EXPECT_EQ(csv_field(field), quoted) << field;
  EXPECT_EQ(html_escaped("<a href=\"x\">'&'</a>"),
            "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
}

// The pictures are drawn from the figures alone, no database behind them:
// the manual's example, byte for byte (the figures of the fixture's record); a figure wider than
// its header widens its column; the chart stacks each day's hoppers.
TEST(ReportRender, TheFiguresAloneGiveTheTextTheCsvAndThePage) {
  auto day = [](const char* d, std::vector<std::int64_t> f, std::vector<std::int64_t> h) {
    DayFigures x{.day = d};
    x.tickets_honoured = f[0];
    x.tickets_refused = f[1];
    x.test_cards = f[2];
    x.digit_keys = f[3];
    x.balls_asked = f[4];
    x.balls_released = f[5];
    x.balls_owed = f[6];
    for (int i = 0; i < 4; ++i) {
      x.hopper[i] = h[static_cast<std::size_t>(i)];
      x.timeouts[i] = h[static_cast<std::size_t>(4 + i)];
    }
    return x;
  };
  Report r;
  r.from = "2026-03-01";
  r.to = "2026-03-05";
  r.days = {day("2026-03-01", {1, 1, 0, 1, 5, 5, 0}, {2, 1, 1, 1, 0, 0, 0, 0}),
            day("2026-03-02", {0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}),
            day("2026-03-03", {1, 0, 1, 0, 7, 3, 4}, {1, 1, 0, 1, 0, 1, 1, 0}),
            day("2026-03-04", {1, 2, 0, 1, 7, 2, 0}, {0, 0, 1, 1, 1, 0, 0, 0}),
            day("2026-03-05", {0, 0, 1, 0, 3, 3, 0}, {1, 1, 1, 0, 0, 0, 0, 0})};
  r.days[0].wrong_length = 1;
  r.days[3].control_bytes = 1;
  r.days[4].tickets_voided = 1;
  auto owed = [](const char* time, const char* kind, const char* token,
                 std::optional<std::int64_t> asked, std::optional<std::int64_t> released,
                 const char* outcome) {
    MakeGood m;
    m.time = time;
    m.kind = kind;
    m.token = token;
    m.asked = asked;
    m.released = released;
    m.outcome = outcome;
    return m;
  };
  r.make_good = {owed("2026-03-01 08:02:30", "claim_not_dispensed", "CL00000003", {}, {}, ""),
                 owed("2026-03-03 10:00:00", "test_card", "TESTCARD03", 3, 1, "stopped"),
                 owed("2026-03-03 11:06:00", "ticket_honoured", "XY00000004", 4, 2, "all_out")};
  // The tables are those of the record the fixture writes: the same figures.
  const std::string tables(kFixtureText, std::string_view(kFixtureText).find("To be made good"));
  EXPECT_EQ(
      report_text(r),
      tables +
          "To be made good: 3\n"
          "time                 kind                  asked  released  outcome  token\n"
          "2026-03-01 08:02:30  claim, not dispensed                            CL00000003\n"
          "2026-03-03 10:00:00  test card                 3         1  stopped  TESTCARD03\n"
          "2026-03-03 11:06:00  ticket                    4         2  all out  XY00000004\n");
  EXPECT_TRUE(report_csv(r).ends_with("2026-03-05,0,0,1,0,3,3,1,1,1,0,0,0,0,0,0,0,0,1\r\n"));
  const std::string page = report_html(r);
  for (const char* bar :
       {"<title>2026-03-01, hopper 1: 2</title>", "<title>2026-03-04, hopper 4: 1</title>"}) {
    EXPECT_NE(page.find(bar), std::string::npos) << bar;
  }
  EXPECT_EQ(page.find("2026-03-02, hopper"), std::string::npos);  // no bar of nothing

  Report wide;
  wide.from = wide.to = "2026-03-01";
  wide.days = {day("2026-03-01", {1234567890, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0})};
  EXPECT_NE(report_text(wide).find("\ndate          honoured   refused"), std::string::npos)
      << report_text(wide);
  EXPECT_NE(report_text(wide).find("\n2026-03-01  1234567890         0"), std::string::npos);
}

TEST_F(ReportTest, FiguresOfEveryDayAndWhatIsToBeMadeGood) {
  Report r = read("2026-03-01", "2026-03-05");
  EXPECT_EQ(report_csv(r), kFixtureCsv);
  EXPECT_EQ(report_text(r), kFixtureText);
  ASSERT_EQ(r.make_good.size(), 5u);
  EXPECT_EQ(r.make_good[0].kind, "claim_not_dispensed");
  EXPECT_EQ(r.make_good[0].asked, std::nullopt);
  EXPECT_EQ(r.make_good[1].token, kOddToken);
  EXPECT_EQ(r.make_good[3].kind, "ticket_honoured");
  EXPECT_EQ(r.make_good[3].outcome, "all_out");
  EXPECT_EQ(r.make_good[3].released, 2);
  for (const std::string& line : testing::split_lines(kFixtureText)) {
    EXPECT_LE(line.size(), 80u) << line;
  }

  // A range with no event at all still has a row for each of its days.
  EXPECT_EQ(report_csv(read("2025-12-31", "2026-01-01")),
            std::string(kFixtureCsv).substr(0, std::string(kFixtureCsv).find("\r\n") + 2) +
                "2025-12-31,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0\r\n"
                "2026-01-01,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0\r\n");
  EXPECT_EQ(report_text(read("2026-03-02", "2026-03-02")).substr(0, 48),
            "TEEVEND daily report, 2026-03-02 to 2026-03-02\n\n");
  EXPECT_TRUE(report_text(read("2026-03-02", "2026-03-02")).ends_with("\nTo be made good: none\n"));
}

// A record that holds the station's UTC offset with each event: its times
// are the station's, and so is its today; this machine's zone (UTC here)
// plays no part.
TEST(ReportZone, TimesAndTodayAreTheStations) {
  TempDir dir;
  std::unique_ptr<Database> db = make_audit(dir.file(kAuditFile), {});
  ASSERT_NE(db, nullptr);
  for (const AuditUpgrade& step : kAuditUpgrades) {
    if (step.to < 2) continue;
    ASSERT_TRUE(db->exec(step.sql).ok());
    ASSERT_TRUE(db->exec(testing::with_value(test_sql::set_user_version, "version",
                                             std::to_string(step.to)))
                    .ok());
  }
  // The station five hours behind UTC, then (its clock set anew) one ahead.
  std::unique_ptr<Statement> q;
  ASSERT_TRUE(db->prepare(test_sql::events_behind_and_ahead_of_utc, &q).ok());
  ASSERT_TRUE(
      q->bind(1, utc_ms("2026-03-25 02:00:00")).bind(2, utc_ms("2026-03-25 23:30:00")).run().ok());
  std::unique_ptr<Database> reader;
  ASSERT_TRUE(open_audit_for_reading(dir.file(kAuditFile), &reader).ok());
  Report r;
  ASSERT_TRUE(read_report(*reader, "2026-03-24", "2026-03-26", &r).ok());
  ASSERT_EQ(r.make_good.size(), 2u);
  EXPECT_EQ(r.make_good[0].time, "2026-03-24 21:00:00");
  EXPECT_EQ(r.make_good[1].time, "2026-03-26 00:30:00");
  std::string today;
  ASSERT_TRUE(station_today(*reader, utc_ms("2026-03-26 23:10:00"), &today).ok());
  EXPECT_EQ(today, "2026-03-27");  // an hour ahead of UTC, as its latest event
}

// Only a request that gave fewer balls than it could is to be made good, and
// only what it did not give is owed. A record written before that was known
// calls a request all_out that gave all its balls before every hopper went
// out in its last refill, and one of 5 to 9 balls, which gives none by
// design, all_out or stopped.
TEST(ReportMakeGood, OnlyRequestsThatGaveFewerBallsThanTheyCould) {
  TempDir dir;
  std::unique_ptr<Database> db = make_audit(
      dir.file(kAuditFile),
      {
          {"2026-03-02 10:00:00", "ticket_honoured", "WH00000004", 4, 4, 1, 1, 1, 1, {}, "all_out"},
          {"2026-03-02 10:01:00", "digit_key", "7", 7, 0, 0, 0, 0, 0, {}, "all_out"},
          {"2026-03-02 10:02:00", "test_card", "TC00000009", 9, 0, 0, 0, 0, 0, {}, "stopped"},
          {"2026-03-02 10:03:00", "digit_key", "5", 5, 0, 0, 0, 0, 0, {}, "none"},
          {"2026-03-02 10:04:00", "digit_key", "3", 3, 1, 1, 0, 0, 0, {}, "all_out"},
          {"2026-03-02 10:05:00", "ticket_honoured", "ST00000002", 2, 2, 0, 1, 1, 0, {}, "stopped"},
          {"2026-03-02 10:06:00", "test_card", "TC00000002", 2, 0, 0, 0, 0, 0, {}, "stopped"},
      });
  ASSERT_NE(db, nullptr);
  const std::vector<std::string> day = {"--from", "2026-03-02", "--to", "2026-03-02"};
  RunResult text = testing::run_program(TEEVEND_REPORT_BIN, dir.path(), "", {.args = day});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_TRUE(
      text.out.ends_with("To be made good: 2\n"
                         "time                 kind       asked  released  outcome  token\n"
                         "2026-03-02 10:04:00  digit key      3         1  all out  3\n"
                         "2026-03-02 10:06:00  test card      2         0  stopped  TC00000002\n"))
      << text.out;
  // Asked counts every request, 5 to 9 balls too; owed only what is owed.
  EXPECT_NE(text.out.find("2026-03-02         2         0         2         3        32         7"
                          "         4\n"),
            std::string::npos)
      << text.out;
  std::vector<std::string> csv_args = day;
  csv_args.push_back("--csv");
  RunResult csv = testing::run_program(TEEVEND_REPORT_BIN, dir.path(), "", {.args = csv_args});
  ASSERT_EQ(csv.status, 0) << csv.err;
  EXPECT_TRUE(csv.out.ends_with("\r\n2026-03-02,2,0,2,3,32,7,2,2,2,1,0,0,0,0,4,0,0,0\r\n"))
      << csv.out;
}

TEST_F(ReportTest, HtmlIsOnePageWithTheTableTheChartAndNothingFromOutside) {
  Report r = read("2026-03-01", "2026-03-05");
  std::string page = report_html(r);
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>\n")) << page.substr(0, 100);
  for (const char* outside :
       {"http", "src=", "url(", "<script", "<link", "@import", "<img", "<iframe", "\x1b"}) {
    EXPECT_EQ(page.find(outside), std::string::npos) << outside;
  }
  // The odd token, its markup written as text and ESC in caret notation.
  EXPECT_NE(page.find("<td class=\"token\">Q,&quot;&lt;i&gt;&#39;&amp;^[3</td>"),
            std::string::npos);
  // What is to be made good, a figure that is unknown blank.
  EXPECT_NE(page.find("<tr><td>2026-03-03 11:00:00</td><td>request lost</td><td class=\"n\">"
                      "</td><td class=\"n\"></td><td></td><td class=\"token\">RL00000002</td>"
                      "<td class=\"words\"></td></tr>"),
            std::string::npos);
  EXPECT_NE(page.find("<td>claim, not dispensed</td>"), std::string::npos);
  EXPECT_NE(page.find("<td>double use</td>"), std::string::npos);
  EXPECT_EQ(page.find("<i>"), std::string::npos);
  // A bar part for each hopper's balls of a day, none for a day without.
  EXPECT_NE(page.find("<title>2026-03-01, hopper 1: 2</title>"), std::string::npos);
  EXPECT_NE(page.find("<title>2026-03-03, hopper 4: 1</title>"), std::string::npos);
  EXPECT_EQ(page.find("<title>2026-03-02,"), std::string::npos);
  EXPECT_EQ(page.find("<title>2026-03-03, hopper 3:"), std::string::npos);
  EXPECT_NE(page.find("<tr data-day=\"2026-03-04\"><td>2026-03-04</td><td class=\"n\">1</td>"
                      "<td class=\"n\">2</td>"),
            std::string::npos);
}

TEST_F(ReportTest, TheProgramPrintsTheReport) {
  RunResult text = run({"--from", "2026-03-01", "--to", "2026-03-05"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, kFixtureText);
  EXPECT_EQ(text.err, "");
  RunResult csv = run({"--csv", "--to=2026-03-05", "--from=2026-03-01"});
  EXPECT_EQ(csv.status, 0) << csv.err;
  EXPECT_EQ(csv.out, kFixtureCsv);

  RunResult html = run({"--html", "out/report.html", "--from", "2026-03-01", "--to", "2026-03-05"});
  EXPECT_EQ(html.status, 1);  // the folder out/ is missing
  EXPECT_TRUE(html.err.starts_with("teevend-report: could not write out/report.html: "))
      << html.err;
  std::filesystem::create_directory(dir_.file("out"));
  html = run({"--html", "out/report.html", "--from", "2026-03-01", "--to", "2026-03-05"});
  EXPECT_EQ(html.status, 0) << html.err;
  EXPECT_EQ(html.out, "");
  EXPECT_EQ(html.err, "teevend-report: report written to " +
                          std::filesystem::canonical(dir_.path()).string() + "/out/report.html\n");
  EXPECT_EQ(dir_.read("out/report.html"), report_html(read("2026-03-01", "2026-03-05")));
  EXPECT_FALSE(dir_.exists("out/report.html.tmp"));
}

// The page is written only over a regular file: a device, a FIFO or a
// folder under the name (or where its symlink leads) is left alone and the
// report says why; a symlink stays one, and the file it leads to is replaced.
TEST_F(ReportTest, ThePageReplacesOnlyARegularFile) {
  ASSERT_EQ(mkfifo(dir_.file("fifo.html").c_str(), 0644), 0);
  std::filesystem::create_symlink("fifo.html", dir_.file("to-fifo.html"));
  std::filesystem::create_directory(dir_.file("folder.html"));
  // Refused before anything is read, as the backup is: status 2.
  for (const char* name : {"/dev/null", "fifo.html", "to-fifo.html", "folder.html"}) {
    SCOPED_TRACE(name);
    RunResult r = run({"--html", name, "--from", "2026-03-01", "--to", "2026-03-05"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, std::string("teevend-report: will not write the report over ") + name +
                         ": it is not a regular file\n");
  }
  EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));
  EXPECT_TRUE(std::filesystem::is_fifo(dir_.file("fifo.html")));
  EXPECT_TRUE(std::filesystem::is_symlink(dir_.file("to-fifo.html")));
  EXPECT_FALSE(dir_.exists("fifo.html.tmp"));

  std::filesystem::create_directory(dir_.file("pages"));
  dir_.write("pages/report.html", "last week's page");
  std::filesystem::create_symlink("pages/report.html", dir_.file("latest.html"));
  RunResult r = run({"--html", "latest.html", "--from", "2026-03-01", "--to", "2026-03-05"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::filesystem::is_symlink(dir_.file("latest.html")));
  EXPECT_EQ(dir_.read("pages/report.html"), report_html(read("2026-03-01", "2026-03-05")));
  EXPECT_FALSE(dir_.exists("pages/report.html.tmp"));
  EXPECT_FALSE(dir_.exists("latest.html.tmp"));
}

TEST_F(ReportTest, ReadsWhileTheStationWrites) {
  // The station is in the middle of a write: its transaction holds a new
  // ticket that a report must not see yet, and must not wait for.
  ASSERT_TRUE(writer_->exec(test_sql::begin_immediate).ok());
  insert(
      *writer_,
      {{"2026-03-05 13:00:00", "ticket_honoured", "EF00000001", 1, 1, 1, 0, 0, 0, {}, "complete"}});
  auto started = std::chrono::steady_clock::now();
  RunResult during = run({"--csv", "--from", "2026-03-01", "--to", "2026-03-05"});
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
  EXPECT_EQ(during.status, 0) << during.err;
  EXPECT_EQ(during.out, kFixtureCsv);
  ASSERT_TRUE(writer_->exec(test_sql::commit).ok());
  RunResult after = run({"--csv", "--from", "2026-03-05", "--to", "2026-03-05"});
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_TRUE(after.out.ends_with("\r\n2026-03-05,1,0,1,0,4,4,2,1,1,0,0,0,0,0,0,0,0,1\r\n"))
      << after.out;
  // A reader writes nothing into the record.
  std::int64_t rows = 0;
  ASSERT_TRUE(writer_->query_int(test_sql::count_audit_events, &rows).ok());
  EXPECT_EQ(rows, static_cast<std::int64_t>(kFixture.size()) + 1);
  // The station stopped: its last connection took the write-ahead log away.
  writer_.reset();
  ASSERT_FALSE(dir_.exists(std::string(kAuditFile) + "-wal"));
  RunResult stopped = run({"--csv", "--from", "2026-03-05", "--to", "2026-03-05"});
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_EQ(stopped.out, after.out);
}

// What a refusal says, with exit status 2 and nothing on standard output.
struct Refusal {
  std::vector<std::string> args;
  std::string says;  // standard error's first line, after "teevend-report: "
};

TEST_F(ReportTest, BadDatesAndStationFilesAreRefused) {
  std::filesystem::create_symlink("TEEVEND.INI", dir_.file("link.html"));
  dir_.write("TEEVEND.INI", "---\r\n");
  std::filesystem::create_hard_link(dir_.file("TEEVEND.INI"), dir_.file("hard.html"));
  const Refusal kRefusals[] = {
      {{"--from", "2026-02-30"}, "--from 2026-02-30: there is no such day"},
      {{"--to", "2026-3-1"}, "--to '2026-3-1': a date is YYYY-MM-DD"},
      {{"--from", "2026-03-05", "--to", "2026-03-01"},
       "--from 2026-03-05 is after --to 2026-03-01"},
      {{"--from", "2000-01-01", "--to", "2026-03-01"},
       "2000-01-01 to 2026-03-01 is 9557 days; a report covers at most 3660"},
      {{"--html", "TEEVEND.TXT"},
       "will not write the report over TEEVEND.TXT, the station's own file"},
      {{"--html", "./TEEVEND.DB"},
       "will not write the report over TEEVEND.DB, the station's own file"},
      {{"--html", "TEEVEND.DB-wal"},
       "will not write the report over TEEVEND.DB-wal, the station's own file"},
      {{"--html", "link.html"},
       "will not write the report over TEEVEND.INI, the station's own file"},
      {{"--html", "hard.html"},
       "will not write the report over TEEVEND.INI, the station's own file"},
      {{"--html", ""}, "--html needs a file name"},
      {{"--csv", "--html", "r.html"}, "--csv and --html do not go together"},
      {{"--registry", "host=/nowhere"}, "--registry goes with --range"},
      {{"--range", "--html", "TEEVEND.CFG"},
       "will not write the report over TEEVEND.CFG, the station's own file"},
      {{"--from", "2026-03-01", "--from", "2026-03-02"}, "option '--from' is given twice"},
      {{"--to"}, "option '--to' needs a value"},
      {{"--csv=yes"}, "option '--csv=yes' takes no value"},
  };
  for (const Refusal& c : kRefusals) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult r = run(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "teevend-report: " + c.says);
  }
  EXPECT_EQ(dir_.read("TEEVEND.INI"), "---\r\n");
  EXPECT_FALSE(dir_.exists("r.html"));
}

// A backup while the station writes: taken at once, the transaction in
// progress left out, and the copy alone a whole record (the fixture's
// events are all still in the station's write-ahead log).
TEST_F(ReportTest, ABackupIsAWholeRecordTakenWhileTheStationWrites) {
  ASSERT_TRUE(writer_->exec(test_sql::begin_immediate).ok());
  insert(
      *writer_,
      {{"2026-03-05 13:00:00", "ticket_honoured", "EF00000001", 1, 1, 1, 0, 0, 0, {}, "complete"}});
  ASSERT_EQ(chmod(dir_.file(kAuditFile).c_str(), 0600), 0);
  TempDir copy;
  std::filesystem::create_directory(copy.file("old"));
  copy.write("old/backup.db", "the last backup\n");
  std::filesystem::create_symlink("old/backup.db", copy.file("backup.db"));
  auto started = std::chrono::steady_clock::now();
  RunResult r = run({"--backup", copy.file("backup.db")});
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "teevend-report: TEEVEND.DB copied to " +
                       std::filesystem::canonical(copy.file("old/backup.db")).string() + "\n");
  ASSERT_TRUE(writer_->exec(test_sql::commit).ok());
  // The link stays; the file it leads to is the copy, as private as the record.
  EXPECT_TRUE(std::filesystem::is_symlink(copy.file("backup.db")));
  EXPECT_FALSE(copy.exists("old/backup.db.tmp"));
  EXPECT_FALSE(copy.exists("old/backup.db-wal"));
  EXPECT_FALSE(copy.exists("old/backup.db-journal"));
  struct stat st {};
  ASSERT_EQ(stat(copy.file("old/backup.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Restored alone into a station folder of its own, which the report may
  // not write into: the copy needs no log nor index beside it.
  TempDir restored;
  std::filesystem::copy_file(copy.file("old/backup.db"), restored.file(kAuditFile));
  const std::string header = restored.read(kAuditFile).substr(0, 20);
  EXPECT_EQ(header.substr(18, 2), std::string("\x01\x01", 2));  // no write-ahead log
  ASSERT_EQ(chmod(restored.path().c_str(), 0555), 0);
  RunResult text = testing::run_program(TEEVEND_REPORT_BIN, restored.path(), "",
                                        {.args = {"--from", "2026-03-01", "--to", "2026-03-05"}});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, kFixtureText);  // without the ticket committed after the copy
  EXPECT_EQ(chmod(restored.path().c_str(), 0755), 0);
}

TEST_F(ReportTest, ABackupNeverReplacesWhatIsNotARegularFile) {
  ASSERT_EQ(mkfifo(dir_.file("fifo").c_str(), 0644), 0);
  std::filesystem::create_directory(dir_.file("folder"));
  std::filesystem::create_symlink("fifo", dir_.file("to-fifo"));
  const Refusal kRefusals[] = {
      {{"--backup", "fifo"}, "will not write the backup over fifo: it is not a regular file"},
      {{"--backup", "to-fifo"}, "will not write the backup over to-fifo: it is not a regular file"},
      {{"--backup", "folder"}, "will not write the backup over folder: it is not a regular file"},
      {{"--backup", "TEEVEND.DB"},
       "will not write the backup over TEEVEND.DB, the station's own file"},
      {{"--backup", "TEEVEND.TXT"},
       "will not write the backup over TEEVEND.TXT, the station's own file"},
      {{"--backup", ""}, "--backup needs a file name"},
      {{"--backup", "copy.db", "--csv"}, "--backup goes alone"},
      {{"--from", "2026-03-01", "--backup", "copy.db"}, "--backup goes alone"},
  };
  for (const Refusal& c : kRefusals) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult r = run(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "teevend-report: " + c.says);
  }
  EXPECT_TRUE(std::filesystem::is_fifo(dir_.file("fifo")));
  EXPECT_TRUE(std::filesystem::is_directory(dir_.file("folder")));
  EXPECT_TRUE(std::filesystem::is_symlink(dir_.file("to-fifo")));
  EXPECT_FALSE(dir_.exists("copy.db"));
  EXPECT_FALSE(dir_.exists("fifo.tmp"));
}

// A backup never goes over a file with two names (the other may be a
// station's record): both names keep what they held.
TEST_F(ReportTest, ABackupLeavesAFileWithTwoNamesAlone) {
  TempDir other;
  other.write("TEEVEND.DB", "another station's record");
  ASSERT_EQ(link(other.file("TEEVEND.DB").c_str(), dir_.file("copy.db").c_str()), 0);
  RunResult r = run({"--backup", "copy.db"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "teevend-report: will not write the backup over copy.db: it has 2 names (hard "
            "links)\n");
  EXPECT_EQ(other.read("TEEVEND.DB"), "another station's record");
  EXPECT_EQ(dir_.read("copy.db"), "another station's record");
  EXPECT_FALSE(dir_.exists("copy.db.tmp"));
}

TEST(ReportProgram, RefusesAMissingDatabaseAndAnotherProgramsFile) {
  struct Case {
    const char* name;
    void (*make)(const TempDir&);
    std::string says;  // standard error, after "teevend-report: "
  };
  const Case kCases[] = {
      {"missing", [](const TempDir&) {}, "there is no audit record TEEVEND.DB in "},
      {"another program's database",
       [](const TempDir& d) {
         std::unique_ptr<Database> db;
         ASSERT_TRUE(Database::open(d.file(kAuditFile), Database::Mode::create, 0, &db).ok());
         ASSERT_TRUE(db->exec(test_sql::make_foreign_database).ok());
       },
       "TEEVEND.DB is not a TEEVEND audit record ("},
      {"an empty database", [](const TempDir& d) { d.write(kAuditFile, ""); },
       "TEEVEND.DB is not a TEEVEND audit record ("},
      {"not a database", [](const TempDir& d) { d.write(kAuditFile, std::string(4096, 'x')); },
       "TEEVEND.DB is not a TEEVEND audit record (read TEEVEND.DB: file is not a database)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.make(dir);
    RunResult r = testing::run_program(TEEVEND_REPORT_BIN, dir.path(), "", {});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("teevend-report: " + c.says)) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n")) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  TempDir dir;
  RunResult r = testing::run_program(TEEVEND_REPORT_BIN, dir.path(), "", {});
  EXPECT_EQ(r.err, "teevend-report: there is no audit record TEEVEND.DB in " +
                       std::filesystem::canonical(dir.path()).string() +
                       "; run teevend-report in the station folder\n");
}

// SQLite is never given a file that is not a regular one: a FIFO would
// block it for good, a folder fail it with a cause that names neither.
TEST(ReportProgram, RefusesAnAuditFileThatIsNotARegularFile) {
  struct Case {
    const char* name;
    void (*make)(const TempDir&);
    std::string file;  // the file named
  };
  const Case kCases[] = {
      {"a FIFO", [](const TempDir& d) { ASSERT_EQ(mkfifo(d.file(kAuditFile).c_str(), 0644), 0); },
       "TEEVEND.DB"},
      {"a folder", [](const TempDir& d) { std::filesystem::create_directory(d.file(kAuditFile)); },
       "TEEVEND.DB"},
      {"a record whose log is a FIFO",
       [](const TempDir& d) {
         make_audit(d.file(kAuditFile), kFixture).reset();
         ASSERT_EQ(mkfifo(d.file("TEEVEND.DB-wal").c_str(), 0644), 0);
       },
       "TEEVEND.DB-wal"},
      {"a record whose index is a folder",
       [](const TempDir& d) {
         make_audit(d.file(kAuditFile), kFixture).reset();
         std::filesystem::create_directory(d.file("TEEVEND.DB-shm"));
       },
       "TEEVEND.DB-shm"},
  };
  for (const Case& c : kCases) {
    for (const char* format : {"", "--csv", "--html=r.html"}) {
      SCOPED_TRACE(std::string(c.name) + " " + format);
      TempDir dir;
      c.make(dir);
      testing::ChildOptions options;
      if (*format != '\0') options.args = {format};
      options.error_file = dir.file("err.txt");
      testing::Child child(TEEVEND_REPORT_BIN, dir.path(), options);
      int status = child.wait(5000);
      ASSERT_NE(status, -1) << "the report did not return";
      EXPECT_EQ(testing::exit_code(status), 2);
      EXPECT_EQ(child.output(), "");
      EXPECT_EQ(dir.read("err.txt"), "teevend-report: open " + c.file +
                                         ": not a regular file; the audit record is read from "
                                         "regular files only\n");
      EXPECT_FALSE(dir.exists("r.html"));
    }
  }
}

// --- The page in a real browser ---------------------------------------

// The table with id `id` in the DOM `dom` as CSV lines: each cell's text
// (tags taken out, the character references of & < > put back).
std::string table_as_csv(const std::string& dom, const std::string& id) {
  std::size_t start = dom.find("<table id=\"" + id + "\"");
  std::size_t end = dom.find("</table>", start);
  if (start == std::string::npos || end == std::string::npos) return "<no table " + id + ">";
  std::string table = dom.substr(start, end - start);
  static const std::regex kRow("<tr[^>]*>([\\s\\S]*?)</tr>");
  static const std::regex kCell("<t[hd][^>]*>([\\s\\S]*?)</t[hd]>");
  static const std::regex kTag("<[^>]*>");
  std::string csv;
  for (std::sregex_iterator row(table.begin(), table.end(), kRow), done; row != done; ++row) {
    std::string cells = (*row)[1];
    std::string line;
    for (std::sregex_iterator cell(cells.begin(), cells.end(), kCell); cell != done; ++cell) {
      std::string text = std::regex_replace(std::string((*cell)[1]), kTag, "");
      text = std::regex_replace(text, std::regex("&lt;"), "<");
      text = std::regex_replace(text, std::regex("&gt;"), ">");
      text = std::regex_replace(text, std::regex("&amp;"), "&");
      if (!line.empty()) line += ',';
      line += csv_field(text);
    }
    csv += line + "\r\n";
  }
  return csv;
}

// The pixels of the PNG file `path` as RGB, three bytes a pixel.
bool read_png(const std::string& path, png_uint_32* width, png_uint_32* height,
              std::vector<unsigned char>* rgb) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&image, path.c_str()) == 0) return false;
  image.format = PNG_FORMAT_RGB;
  rgb->resize(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, rgb->data(), 0, nullptr) == 0) return false;
  *width = image.width;
  *height = image.height;
  return true;
}

TEST_F(ReportTest, ABrowserShowsTheTableOfTheCsvAndTheChart) {
  const std::string browser = testing::find_chromium();
  ASSERT_NE(browser, "") << "chromium is missing: scripts/deps installs it (apt install chromium)";
  RunResult csv = run({"--csv", "--from", "2026-03-01", "--to", "2026-03-05"});
  ASSERT_EQ(csv.status, 0) << csv.err;
  RunResult html = run({"--html", "report.html", "--from", "2026-03-01", "--to", "2026-03-05"});
  ASSERT_EQ(html.status, 0) << html.err;
  const std::string page = std::filesystem::canonical(dir_.file("report.html")).string();

  TempDir scratch;
  std::optional<std::string> dom = testing::chromium(browser, scratch, page, "--dump-dom");
  ASSERT_TRUE(dom);
  // The figures are those of the CSV, under the text's words.
  const std::string table = table_as_csv(*dom, "days");
  const std::size_t heads = table.find("\r\n", table.find("\r\n") + 2) + 2;
  EXPECT_EQ(table.substr(0, heads),
            "date,tickets honoured,tickets refused,test cards,digit keys,balls asked,"
            "balls released,released from hopper,time-outs of hopper,balls owed,scans refused\r\n"
            "1,2,3,4,1,2,3,4,wrong length,control bytes,ticket voided\r\n");
  EXPECT_EQ(table.substr(heads), csv.out.substr(csv.out.find("\r\n") + 2));
  // The odd token came through as text: no element of its markup.
  EXPECT_NE(table_as_csv(*dom, "make-good")
                .find("\r\n2026-03-03 10:00:00,test card,3,1,stopped,\"Q,\"\"<i>'&^[3\",\r\n"),
            std::string::npos)
      << table_as_csv(*dom, "make-good");
  EXPECT_EQ(dom->find("<i>"), std::string::npos);
  // A bar part for each hopper figure above 0 of the table.
  std::size_t parts = 0;
  for (std::size_t at = dom->find("<rect class=\"bar\""); at != std::string::npos;
       at = dom->find("<rect class=\"bar\"", at + 1)) {
    ++parts;
  }
  EXPECT_EQ(parts, 12u);

  TempDir shot_dir;
  const std::string shot = shot_dir.file("report.png");
  ASSERT_TRUE(testing::chromium(browser, scratch, page, "--screenshot=" + shot));
  EXPECT_EQ(testing::read_file(shot).substr(0, 8), "\x89PNG\r\n\x1a\n");
  png_uint_32 width = 0, height = 0;
  std::vector<unsigned char> rgb;
  ASSERT_TRUE(read_png(shot, &width, &height, &rgb));
  EXPECT_EQ(width, 1200u);
  EXPECT_EQ(height, 900u);
  // Not blank: the chart's four hopper colours fill its bars and legend.
  const unsigned char kColours[4][3] = {
      {0x1f, 0x77, 0xb4}, {0xff, 0x7f, 0x0e}, {0x2c, 0xa0, 0x2c}, {0xd6, 0x27, 0x28}};
  for (int h = 0; h < 4; ++h) {
    std::size_t pixels = 0;
    for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) {
      bool near = true;
      for (int c = 0; c < 3; ++c) near = near && std::abs(rgb[i + c] - kColours[h][c]) <= 4;
      pixels += near;
    }
    EXPECT_GT(pixels, 1000u) << "hopper " << h + 1;
  }
}

}  // namespace
}  // namespace teevend
