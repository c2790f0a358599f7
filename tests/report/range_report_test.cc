// The range report against a real PostgreSQL server of the test's own
// (tests/support/postgres.h): the events of two stations added through the
// registry's client as each station's role adds them, a claim never
// dispensed, a double use, a station that only made contact; the program's
// CSV and text byte for byte, its page, and its answers to a registry that
// is missing, unreadable, unreachable, refused or silent.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/pg.h"
#include "platform/posix.h"
#include "registry/registry.h"
#include "report/report.h"
#include "tests/sql_text.h"
#include "tests/support/browser.h"
#include "tests/support/child.h"
#include "tests/support/postgres.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/tickets.h"

namespace teevend {
namespace {

using testing::PostgresServer;
using testing::RunResult;
using testing::TempDir;

// The tests read times in UTC; the programs they run inherit it.
class Utc : public ::testing::Environment {
 public:
  void SetUp() override {
    // The last argument replaces a TZ that the caller's environment already holds; without it a
    // developer's own zone would stay in force and the expected times below would be hours off.
    setenv("TZ", "UTC0", 1);
    // Changing the environment does not by itself move the C library's idea of local time in this
    // process, so it is told to read TZ again. Programs started later read it from their
    // environment.
    tzset();
  }
};
// The variable exists so that the call runs while statics are initialised, before the tests start.
// GoogleTest takes ownership of the environment and deletes it, so nothing here may delete it too.
const auto* const kUtc = ::testing::AddGlobalTestEnvironment(new Utc);

// Deadlines handed to the registry's client are points on the monotonic clock in nanoseconds,
// built as monotonic_ns() plus a number of these, so 10 of them give a call ten seconds from now.
constexpr std::int64_t kSecondNs = 1'000'000'000;

// One private server for every test here; each registry a database of its own.
PostgresServer& server() {
  return PostgresServer::shared();
}

// Makes a database name that is new within this process by the counter and differs between
// processes by the process id: the first call in process 4711 gives report1_4711. Tests therefore
// never see one another's events, and may leave theirs behind.
std::string fresh_registry() {
  static int n = 0;
  std::string db = "report" + std::to_string(++n) + "_" + std::to_string(getpid());
  server().make_registry(db, TEEVEND_REGISTRY_BIN);
  // The range's stations, added by the registry's owner for the role station.
  server().query(db, test_sql::add_three_stations, {}, PostgresServer::kOwner);
  return db;
}

// Cuts the fields out at fixed places, so `time` must be written exactly as "YYYY-MM-DD HH:MM:SS"
// with leading zeros. The calendar sum uses no time zone and does not depend on TZ: "2026-03-02
// 09:00:00" gives 1772442000000.
std::int64_t utc_ms(const std::string& time) {
  using namespace std::chrono;
  year_month_day day{year{std::stoi(time.substr(0, 4))},
                     month{static_cast<unsigned>(std::stoi(time.substr(5, 2)))},
                     std::chrono::day{static_cast<unsigned>(std::stoi(time.substr(8, 2)))}};
  auto t = sys_days{day} + hours{std::stoi(time.substr(11, 2))} +
           minutes{std::stoi(time.substr(14, 2))} + seconds{std::stoi(time.substr(17, 2))};
  return duration_cast<milliseconds>(t.time_since_epoch()).count();
}

// One event of a station; a field left out is NULL.
struct Event {
  const char* time;  // UTC; the day is its date
  const char* kind;
  // The fields from here on have empty defaults, so a row in the tables below may stop early or
  // skip a place with {}. The places count: a hopper_timeout row needs seven {} after its kind
  // before the 3 lands in `hopper`, and one too few would put it in `hopper4`.
  std::optional<std::string> token = {};
  std::optional<int> asked = {}, released = {};
  std::optional<int> hopper1 = {}, hopper2 = {}, hopper3 = {}, hopper4 = {}, hopper = {};
  std::optional<std::string> outcome = {};
  std::string detail = {};
};

// Adds `events` of station `station` as its worker does, as the station role.
void add_events(const std::string& db, const std::string& station,
                const std::vector<Event>& events) {
  std::vector<RegistryEvent> out;
  // Ids run from 1 in the order of the list and start again with each call. A second call for the
  // same station would thus send ids it has sent before; the tests here call this once per station
  // and registry.
  std::int64_t id = 0;
  for (const Event& e : events) {
    RegistryEvent r;
    r.id = ++id;
    r.at_ms = utc_ms(e.time);
    // The day is the first ten characters of the time, so it is the UTC date, in step with at_ms.
    // Changing one without the other would file an event under a day its time does not belong to.
    r.day = std::string(e.time, 10);
    r.kind = e.kind;
    r.token = e.token;
    r.asked = e.asked;
    r.released = e.released;
    r.hopper1 = e.hopper1;
    r.hopper2 = e.hopper2;
    r.hopper3 = e.hopper3;
    r.hopper4 = e.hopper4;
    r.hopper = e.hopper;
    r.outcome = e.outcome;
    r.detail = e.detail;
    out.push_back(r);
  }
  Registry registry(server().conninfo(db, "station"), station);
  Status st = registry.add_events(out, monotonic_ns() + 10 * kSecondNs);
  // A failed assertion here returns from this helper alone, not from its caller. The test is
  // marked as failed but goes on, so later mismatches in the report may merely follow from events
  // that were never added.
  ASSERT_TRUE(st.ok()) << st.what;
}

// The first and last rows lie just outside the days reported, 1 to 3 March: an hour before the
// start, and the very first second after the end. If either were counted, a fourth day's tickets
// would show up in the expected output. The all_out row asks 4 and gives 2, which makes the 2
// balls owed on 2 March. The claim_not_dispensed row carries no ball count; make_range claims that
// ticket for 3.
const std::vector<Event> kNorth = {
    {"2026-02-28 23:00:00", "ticket_honoured", "OUT0000001", 1, 1, 1, 0, 0, 0, {}, "complete"},
    {"2026-03-01 08:00:00", "start"},
    {"2026-03-01 08:01:00", "ticket_honoured", "AB00000013", 3, 3, 1, 1, 1, 0, {}, "complete"},
    {"2026-03-01 08:02:00", "ticket_used", "AB00000013", 3},
    {"2026-03-02 09:00:00", "hopper_timeout", {}, {}, {}, {}, {}, {}, {}, 3},
    {"2026-03-02 09:00:01", "ticket_honoured", "XY00000004", 4, 2, 1, 1, 0, 0, {}, "all_out"},
    {"2026-03-02 09:30:00", "ticket_voided", "VD00000001"},
    {"2026-03-03 10:00:00", "claim_not_dispensed", "CL00000003"},
    {"2026-03-04 00:00:00", "ticket_honoured", "LATE000001", 1, 1, 0, 0, 0, 1, {}, "stopped"},
};
// One row or more for each figure that north-1 leaves at zero: a digit key, a test card that gave
// 0 of 1 ball, tokens of 8 and 13 characters, a control byte, and one ticket voided twice, which
// counts as 2. The literal with the control byte is split because a hex escape swallows the hex
// digits that follow it; unsplit, the zeros and the 2 would become part of the escape.
const std::vector<Event> kSouth = {
    {"2026-03-01 12:00:00", "digit_key", "2", 2, 2, 0, 2, 0, 0, {}, "complete"},
    {"2026-03-02 12:00:00", "test_card", "TC00000011", 1, 0, 0, 0, 0, 0, {}, "stopped"},
    {"2026-03-02 12:01:00", "wrong_length", "12345678"},
    {"2026-03-02 12:01:30", "wrong_length", "1234567890123"},
    {"2026-03-03 06:00:00", "bad_characters",
     "BAD\x01"
     "000002"},
    {"2026-03-03 07:00:00", "request_lost", "RL00000002"},
    {"2026-03-03 08:00:00", "ticket_voided", "VD00000001"},
    {"2026-03-03 08:00:05", "ticket_voided", "VD00000001"},
    // As south-2's worker records it: at its own use, in the words of every view.
    {"2026-03-03 11:30:00",
     "double_use",
     "DU00000001",
     {},
     {},
     {},
     {},
     {},
     {},
     {},
     {},
     "honoured first at south-2 at 2026-03-03 11:30:00, again at north-1 at 2026-03-03 "
     "12:00:00; the range lost 1 ball"},
};

// A registry with north-1's and south-2's events, north-1's claim of a ticket
// it never dispensed, a ticket honoured at both (and one more, after the
// range), and west-3, which has only made contact.
std::string make_range() {
  const std::string db = fresh_registry();
  add_events(db, "north-1", kNorth);
  add_events(db, "south-2", kSouth);
  Registry north(server().conninfo(db, "station"), "north-1");
  Registry south(server().conninfo(db, "station"), "south-2");
  Registry west(server().conninfo(db, "station"), "west-3");
  // A function and not a value, so that each registry call gets its own ten seconds. One deadline
  // worked out here would be shared by the seven calls below, and a slow first one would starve
  // the last.
  auto soon = [] { return monotonic_ns() + 10 * kSecondNs; };
  std::string why;
  // Claimed a day before the range begins, while the event that it was never dispensed falls on 3
  // March. The report lists it under the event's time, with the 3 balls claimed here.
  EXPECT_EQ(north.claim("CL00000003", 3, utc_ms("2026-03-01 07:00:00"), false, soon(), &why),
            ClaimResult::claimed)
      << why;
  EXPECT_EQ(north.claim("DU00000001", 1, utc_ms("2026-03-03 12:00:00"), false, soon(), &why),
            ClaimResult::claimed)
      << why;
  // The claims reach the registry in the opposite order to the uses: north-1's of 12:00 is already
  // there when south-2 delivers its own of 11:30. The answer is already_claimed, yet the report
  // must name south-2 as first, since it goes by the times of use and not by the order of arrival.
  EXPECT_EQ(south.deliver_claim("DU00000001", 1, utc_ms("2026-03-03 11:30:00"), soon(), &why),
            ClaimResult::already_claimed)
      << why;
  // A second double use, on 5 March, two days past the range. The registry holds it, so its
  // absence from the text and the page shows that double uses are filtered by date too.
  EXPECT_EQ(north.claim("DU00000009", 9, utc_ms("2026-03-05 12:00:00"), false, soon(), &why),
            ClaimResult::claimed);
  EXPECT_EQ(south.deliver_claim("DU00000009", 9, utc_ms("2026-03-05 12:00:01"), soon(), &why),
            ClaimResult::already_claimed);
  // West-3 sends no event, just a sign of life. That is enough for the report to give it a block
  // and a row of zeros per day, which sets it apart from a station that was added but never heard
  // from.
  Status st = west.touch(soon());
  EXPECT_TRUE(st.ok()) << st.what;
  return db;
}

// Lines end in CR LF, and a day without events still has its row. To trace north-1 on 2 March: 1
// ticket honoured, 4 asked, 2 released from hoppers 1 and 2, one time-out of hopper 3, 4 - 2 = 2
// owed, one ticket voided. The claim never dispensed adds nothing to balls_owed on 3 March, nor do
// the lost request and the double use at south-2: those appear in the text's lists alone.
const char kRangeCsv[] =
    "station,date,tickets_honoured,tickets_refused,test_cards,digit_keys,balls_asked,balls_"
    "released,hopper1,hopper2,hopper3,hopper4,timeouts1,timeouts2,timeouts3,timeouts4,balls_owed,"
    "wrong_length,control_bytes,tickets_voided\r\n"
    "north-1,2026-03-01,1,1,0,0,3,3,1,1,1,0,0,0,0,0,0,0,0,0\r\n"
    "north-1,2026-03-02,1,0,0,0,4,2,1,1,0,0,0,0,1,0,2,0,0,1\r\n"
    "north-1,2026-03-03,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0\r\n"
    "south-2,2026-03-01,0,0,0,1,2,2,0,2,0,0,0,0,0,0,0,0,0,0\r\n"
    "south-2,2026-03-02,0,0,1,0,1,0,0,0,0,0,0,0,0,0,1,2,0,0\r\n"
    "south-2,2026-03-03,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1,2\r\n"
    "west-3,2026-03-01,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0\r\n"
    "west-3,2026-03-02,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0\r\n"
    "west-3,2026-03-03,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0\r\n";

// The number after "To be made good at" counts entries, not balls: south-2 has 3 entries, of which
// the test card alone has a figure owed. A value that is not known is left blank and not shown as
// 0. The double use is listed under south-2 because that station recorded the event, and its words
// wrap onto indented lines to stay within 80 columns. The closing section gives both uses in order
// of time.
const char kRangeText[] =
    "TEEVEND range report, 2026-03-01 to 2026-03-03\n"
    "\n"
    "Station north-1\n"
    "Scans and balls\n"
    "             tickets   tickets      test     digit     balls     balls     balls\n"
    "date        honoured   refused     cards      keys     asked  released      owed\n"
    "2026-03-01         1         1         0         0         3         3         0\n"
    "2026-03-02         1         0         0         0         4         2         2\n"
    "2026-03-03         0         0         0         0         0         0         0\n"
    "\n"
    "Scans refused for a wrong length, a control byte or a voided ticket\n"
    "               wrong   control    ticket\n"
    "date          length     bytes    voided\n"
    "2026-03-01         0         0         0\n"
    "2026-03-02         0         0         1\n"
    "2026-03-03         0         0         0\n"
    "\n"
    "Balls released and time-outs, per hopper\n"
    "                  released from hopper         time-outs of hopper\n"
    "date            1      2      3      4      1      2      3      4\n"
    "2026-03-01      1      1      1      0      0      0      0      0\n"
    "2026-03-02      1      1      0      0      0      0      1      0\n"
    "2026-03-03      0      0      0      0      0      0      0      0\n"
    "\n"
    "To be made good at north-1: 2\n"
    "time                 kind                  asked  released  outcome  token\n"
    "2026-03-02 09:00:01  ticket                    4         2  all out  XY00000004\n"
    "2026-03-03 10:00:00  claim, not dispensed      3                     CL00000003\n"
    "\n"
    "Station south-2\n"
    "Scans and balls\n"
    "             tickets   tickets      test     digit     balls     balls     balls\n"
    "date        honoured   refused     cards      keys     asked  released      owed\n"
    "2026-03-01         0         0         0         1         2         2         0\n"
    "2026-03-02         0         0         1         0         1         0         1\n"
    "2026-03-03         0         0         0         0         0         0         0\n"
    "\n"
    "Scans refused for a wrong length, a control byte or a voided ticket\n"
    "               wrong   control    ticket\n"
    "date          length     bytes    voided\n"
    "2026-03-01         0         0         0\n"
    "2026-03-02         2         0         0\n"
    "2026-03-03         0         1         2\n"
    "\n"
    "Balls released and time-outs, per hopper\n"
    "                  released from hopper         time-outs of hopper\n"
    "date            1      2      3      4      1      2      3      4\n"
    "2026-03-01      0      2      0      0      0      0      0      0\n"
    "2026-03-02      0      0      0      0      0      0      0      0\n"
    "2026-03-03      0      0      0      0      0      0      0      0\n"
    "\n"
    "To be made good at south-2: 3\n"
    "time                 kind          asked  released  outcome  token\n"
    "2026-03-02 12:00:00  test card         1         0  stopped  TC00000011\n"
    "2026-03-03 07:00:00  request lost                            RL00000002\n"
    "2026-03-03 11:30:00  double use                              DU00000001\n"
    "  honoured first at south-2 at 2026-03-03 11:30:00, again at north-1 at\n"
    "  2026-03-03 12:00:00; the range lost 1 ball\n"
    "\n"
    "Station west-3\n"
    "Scans and balls\n"
    "             tickets   tickets      test     digit     balls     balls     balls\n"
    "date        honoured   refused     cards      keys     asked  released      owed\n"
    "2026-03-01         0         0         0         0         0         0         0\n"
    "2026-03-02         0         0         0         0         0         0         0\n"
    "2026-03-03         0         0         0         0         0         0         0\n"
    "\n"
    "Scans refused for a wrong length, a control byte or a voided ticket\n"
    "               wrong   control    ticket\n"
    "date          length     bytes    voided\n"
    "2026-03-01         0         0         0\n"
    "2026-03-02         0         0         0\n"
    "2026-03-03         0         0         0\n"
    "\n"
    "Balls released and time-outs, per hopper\n"
    "                  released from hopper         time-outs of hopper\n"
    "date            1      2      3      4      1      2      3      4\n"
    "2026-03-01      0      0      0      0      0      0      0      0\n"
    "2026-03-02      0      0      0      0      0      0      0      0\n"
    "2026-03-03      0      0      0      0      0      0      0      0\n"
    "\n"
    "To be made good at west-3: none\n"
    "\n"
    "Double uses the registry recorded: 1\n"
    "ticket DU00000001: the range lost 1 ball\n"
    "  2026-03-03 11:30:00  honoured first at south-2\n"
    "  2026-03-03 12:00:00  honoured again at north-1\n";

// The program runs in `dir`, so a TEEVEND.CFG there is the one it finds and a relative name such
// as range.html is written there. A test that needs no settings passes an empty folder.
RunResult report(const TempDir& dir, std::vector<std::string> args) {
  return testing::run_program(TEEVEND_REPORT_BIN, dir.path(), "", {.args = args});
}

// What the registry answered, read: a figure that is no whole number
// refuses the answer (it is not read as 0, nor does it end the program), and
// a name with a control byte reaches neither the text nor the page raw.
TEST(RangeAnswers, AFigureThatIsNoNumberIsRefusedAndNamesAreShownSafely) {
  auto cell = [](const char* v) { return std::optional<std::string>(v); };
  const std::optional<std::string> null;
  // Builds a row as the query for the days would answer it: station, day and tickets honoured,
  // then seventeen cells of "1", twenty in all like the columns of the CSV. The honoured cell is
  // the parameter so that a case can spoil that one figure and leave the rest readable.
  auto day_row = [&](const char* station, const char* honoured) {
    std::vector<std::optional<std::string>> row = {cell(station), cell("2026-03-02"),
                                                   cell(honoured)};
    for (int i = 0; i < 17; ++i) row.push_back(cell("1"));
    return row;
  };
  // The answers are filled in by hand, so this test needs no server and can hold values that a
  // real registry would hardly give. The names carry terminal escape sequences: ESC [2J clears a
  // screen, ESC [31m turns it red.
  RangeRows rows;
  rows.stations.rows = {{cell("north-1")}, {cell("evil\x1b[2J")}};
  rows.days.rows = {day_row("north-1", "3")};
  rows.make_good.rows = {{cell("north-1"), cell("1772442000000"), cell("ticket_honoured"),
                          cell("TOK\x1b[31m01"), cell("4"), cell("2"), cell("all_out"), null, null,
                          cell("2026-03-02")}};
  rows.double_uses.rows = {{cell("DU00000012"), cell("north-1"), cell("1772442000000"),
                            cell("evil\x1b[2J"), cell("1772445600000")}};
  // Issued on 2026-03-02: two used at the odd station, one waiting; one
  // issued after the range.
  rows.issued.rows = {
      {cell("1772442000000"), cell("evil\x1b[2J"), cell("used"), cell("2"), cell("5")},
      {cell("1772442900000"), null, cell("waiting"), cell("1"), cell("4")},
      {cell("1772928000000"), null, cell("expired"), cell("9"), cell("9")}};
  RangeReport report;
  ASSERT_TRUE(read_range_rows(rows, {"2026-03-01", "2026-03-07", 0}, &report).ok());
  ASSERT_EQ(report.stations.size(), 2u);
  // Index 1 is the second day of the range, 2 March, because days without a row are filled in: 1
  // March stands at index 0. The 1 checked next is one of the filler cells, read from a place near
  // the end of the row.
  EXPECT_EQ(report.stations[0].days.at(1).tickets_honoured, 3);
  EXPECT_EQ(report.stations[0].days.at(1).control_bytes, 1);
  ASSERT_EQ(report.issued.size(), 1u);  // the days on which any was issued
  EXPECT_EQ(report.issued[0].day, "2026-03-02");
  // 2 used and 1 waiting make 3 issued, and 5 + 4 make the 9 balls. The third row's time is
  // 2026-03-08 00:00:00 UTC, the first moment after the range; taken in by mistake, it would add 9
  // to these figures and to `expired`.
  EXPECT_EQ(report.issued[0].issued, 3);
  EXPECT_EQ(report.issued[0].balls, 9);
  // The report keeps the station's name just as it was answered, escape byte and all. Making it
  // fit to show is the work of range_text and range_html, so a new kind of output has to do the
  // same for itself.
  EXPECT_EQ(report.issued[0].used_at, (std::map<std::string, std::int64_t>{{"evil\x1b[2J", 2}}));
  EXPECT_EQ(report.issued[0].waiting_balls, 4);
  for (const IssuedDay& d : report.issued) EXPECT_EQ(d.expired, 0) << d.day;
  EXPECT_NE(range_html(report).find("<td>evil^[[2J 2</td>"), std::string::npos);
  // The escape byte must be gone and its caret form present: ESC is 0x1b, and 0x1b + 0x40 is '[',
  // hence ^[. Checking both tells a name shown in readable form from one that was simply dropped.
  for (const std::string& out : {range_text(report), range_html(report)}) {
    EXPECT_EQ(out.find('\x1b'), std::string::npos);
    EXPECT_NE(out.find("evil^[[2J"), std::string::npos);
  }

  using Row = std::vector<std::optional<std::string>>;
  struct Bad {
    const char* what;
    // A pointer to a member, which says into which of the answers the row goes. One loop can so
    // spoil the days, the offsets or the issued tickets without a branch for each.
    PgRows RangeRows::*answer;
    Row row;
  };
  // The cases cover more than plain words. Twenty nines are digits throughout but exceed
  // 9223372036854775807, the largest signed 64-bit number; 1.5e12 is a number but not written as a
  // whole one; 86400 reads well but is a full day in seconds, too far from UTC for an offset.
  const Bad bad[] = {
      {"a day's figure", &RangeRows::days, day_row("north-1", "three")},
      {"a figure past 64 bits", &RangeRows::days, day_row("north-1", "99999999999999999999")},
      {"a time to make good",
       &RangeRows::make_good,
       {cell("north-1"), cell("soon"), cell("ticket_honoured"), null, null, null, null, null, null,
        cell("2026-03-02")}},
      {"a double use's time",
       &RangeRows::double_uses,
       {cell("DU1"), cell("a"), cell("1.5e12"), cell("b"), cell("1772445600000")}},
      {"a station's offset from UTC", &RangeRows::offsets, {cell("north-1"), cell("east")}},
      {"an offset of a day", &RangeRows::offsets, {cell("north-1"), cell("86400")}},
      {"an issued count",
       &RangeRows::issued,
       {cell("1772442000000"), null, cell("waiting"), cell("many"), cell("3")}},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.what);
    // Fresh for each case, so that no row of an earlier case or of the good answers above is left
    // in it.
    RangeRows spoilt;
    (spoilt.*b.answer).rows = {b.row};
    RangeReport r;
    Status st = read_range_rows(spoilt, {"2026-03-01", "2026-03-07", 0}, &r);
    EXPECT_EQ(st.code, EPROTO);
    // The same words are wanted whichever answer was spoilt, and they do not repeat the value that
    // could not be read. A change of the wording has to be made here as well.
    EXPECT_EQ(st.what, "registry: range report: an answer it cannot read");
  }
}

TEST(RangeReport, EveryStationPerDayWithWhatIsToBeMadeGood) {
  const std::string db = make_range();
  const std::string owner = server().conninfo(db, PostgresServer::kOwner);
  TempDir dir;
  const std::vector<std::string> days = {"--from", "2026-03-01", "--to", "2026-03-03"};
  // Takes its list by value and appends the three days' limits to the copy, so the runs below
  // differ in their output format and in where the registry comes from, but never in the days.
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.end(), days.begin(), days.end());
    return args;
  };

  RunResult csv = report(dir, with({"--range", "--registry", owner, "--csv"}));
  EXPECT_EQ(csv.status, 0) << csv.err;
  EXPECT_EQ(csv.err, "");
  EXPECT_EQ(csv.out, kRangeCsv);

  // The registry of TEEVEND.CFG, as a station folder has it.
  dir.write("TEEVEND.CFG", "registry = " + owner + "\n");
  // No --registry this time: the connection comes from the TEEVEND.CFG written just before, which
  // must therefore exist by now. The CSV run above came first and got by without it.
  RunResult text = report(dir, with({"--range"}));
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, kRangeText);
  for (const std::string& line : testing::split_lines(text.out)) {
    // The size is in bytes, which equals columns here because the expected text is plain ASCII.
    EXPECT_LE(line.size(), 80u) << line;
  }

  // With --html the report goes into the named file, so the page is read back from the folder and
  // not from standard output.
  RunResult html = report(dir, with({"--range", "--html", "range.html"}));
  EXPECT_EQ(html.status, 0) << html.err;
  const std::string page = dir.read("range.html");
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>\n")) << page.substr(0, 100);
  for (const char* station : {"north-1", "south-2", "west-3"}) {
    EXPECT_NE(page.find("aria-label=\"Balls released per day at " + std::string(station) +
                        ", by hopper\""),
              std::string::npos)
        << station;
  }
  EXPECT_NE(page.find("<tr data-station=\"south-2\" data-day=\"2026-03-01\"><td>south-2</td>"
                      "<td>2026-03-01</td><td class=\"n\">0</td>"),
            std::string::npos);
  // The same entry as in the text: 3 balls asked, while the cells for balls released and outcome
  // are there but empty. A 0 in the released cell would claim a count that nobody took.
  EXPECT_NE(page.find("<tr><td>north-1</td><td>2026-03-03 10:00:00</td>"
                      "<td>claim, not dispensed</td><td class=\"n\">3</td><td class=\"n\"></td>"
                      "<td></td><td class=\"token\">CL00000003</td><td class=\"words\"></td>"
                      "</tr>"),
            std::string::npos);
  // The double use, first the station that honoured it first, and what the range lost.
  EXPECT_NE(page.find("<td class=\"token\">DU00000001</td><td class=\"words\">honoured first at "
                      "south-2 at 2026-03-03 11:30:00, again at north-1 at 2026-03-03 12:00:00; "
                      "the range lost 1 ball</td></tr>"),
            std::string::npos);
  EXPECT_NE(page.find("<tr><td>DU00000001</td><td>south-2</td><td>2026-03-03 11:30:00</td>"
                      "<td>north-1</td><td>2026-03-03 12:00:00</td><td class=\"n\">1 ball</td>"
                      "</tr>"),
            std::string::npos);
  // The table heads in the text's words.
  EXPECT_NE(page.find("<th rowspan=\"2\">station</th><th rowspan=\"2\">date</th>"
                      "<th rowspan=\"2\">tickets honoured</th>"),
            std::string::npos);
  // The break between the two header rows is part of the string looked for: it pins that the
  // hoppers' numbers start the second row, right under the headings that span several columns.
  EXPECT_NE(page.find("<th colspan=\"3\">scans refused</th></tr>\n<tr><th>1</th>"),
            std::string::npos);
  EXPECT_EQ(page.find("DU00000009"), std::string::npos);  // after the range
  EXPECT_NE(page.find("<p id=\"issued\">No tickets were issued on these days.</p>"),
            std::string::npos);
}

// The page's issued table tells the tickets voided before any use apart
// from those waiting or expired, also once they moved to the archive; a
// ticket used before it could be voided counts as used.
TEST(RangeReport, TheIssuedTableCountsTheVoidedTickets) {
  const std::string db = fresh_registry();
  const std::string owner = server().conninfo(db, PostgresServer::kOwner);
  // Three steps in a fixed order: the tickets are issued, a voided one is moved to the archive,
  // and then US00000001 is claimed. The report thus finds voided tickets in both places and must
  // add them up.
  server().query(db, test_sql::issue_voided_and_waiting, {}, PostgresServer::kOwner);
  server().query(db, test_sql::archive_voided_ticket, {}, PostgresServer::kOwner);
  Registry north(server().conninfo(db, "station"), "north-1");
  std::string why;
  ASSERT_EQ(north.claim("US00000001", 1, utc_ms("2026-03-02 12:00:00"), true,
                        monotonic_ns() + 10 * kSecondNs, &why),
            ClaimResult::claimed)
      << why;
  TempDir dir;
  RunResult r = report(dir, {"--range", "--registry", owner, "--from", "2026-03-01", "--to",
                             "2026-03-03", "--html", "range.html"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string page = dir.read("range.html");
  auto n = [](int v) { return "<td class=\"n\">" + std::to_string(v) + "</td>"; };
  // issued, balls, used, used at, waiting, their balls, expired, their balls, voided, their balls
  const std::string figures = n(6) + n(15) + n(1) + "<td>north-1 1</td>" + n(1) + n(4) + n(1) +
                              n(1) + n(3) + n(9) + "</tr>";
  EXPECT_NE(page.find("<tr><td>2026-03-02</td>" + figures), std::string::npos) << page;
  EXPECT_NE(page.find("<tr><th>all days</th>" + figures), std::string::npos);
  EXPECT_NE(page.find("<th>voided</th><th>their balls</th></tr></thead>"), std::string::npos);
}

// A claim never dispensed whose ticket moved to the archive (prune) is
// still to be made good with its balls: the archive keeps them.
TEST(RangeReport, AClaimNotDispensedKeepsItsBallsOnceItsTicketMovedToTheArchive) {
  const std::string db = make_range();
  const std::string owner = server().conninfo(db, PostgresServer::kOwner);
  // The ticket is made to have expired 40 days ago so that prune, told to move what expired over
  // 30 days ago, takes it. With an age below 30 it would stay where it was.
  server().query(db, test_sql::issue_expired_40_days_ago, {}, PostgresServer::kOwner);
  TempDir dir;
  RunResult pruned =
      testing::run_program(TEEVEND_REGISTRY_BIN, dir.path(), "",
                           {.args = {"--registry", owner, "prune", "--issued-expired-days", "30"}});
  ASSERT_EQ(pruned.status, 0) << pruned.err;
  // Makes sure that the move really happened. Without this check the report could find the ticket
  // in its old place, and the test would pass without having touched the archive.
  ASSERT_EQ(server().value(db, test_sql::count_archived_cl00000003), "1");
  RunResult text =
      report(dir, {"--range", "--registry", owner, "--from", "2026-03-01", "--to", "2026-03-03"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("2026-03-03 10:00:00  claim, not dispensed      3                     "
                          "CL00000003\n"),
            std::string::npos)
      << text.out;
}

// The text fits 80 columns and the page a window 1280 pixels wide, with
// stations of the longest names, a double use between two of them and a
// test card of a long token cut short.
TEST(RangeReport, TheTextFits80ColumnsAndThePage1280Pixels) {
  const std::string browser = testing::find_chromium();
  // A missing browser fails the test and does not skip it, so a machine without one cannot look as
  // though the page's width had been checked.
  ASSERT_NE(browser, "") << "chromium is missing: scripts/deps installs it (apt install chromium)";
  const std::string db = fresh_registry();
  // Both names are 32 characters long and differ from the first on. The round brackets matter:
  // with braces, `a` would be a string of two characters, the one with code 32 and an 'a'.
  const std::string a(32, 'a'), b = std::string(31, 'b') + "2";
  server().query(db, test_sql::add_two_stations, {a, b}, PostgresServer::kOwner);
  const std::string card(60, 'T');
  // With two names of 32 characters this comes to 163 characters, more than two full lines of 80,
  // so the text has to wrap it at least twice. It is written as a station would record it, since
  // the report prints an event's detail as it stands.
  const std::string words = "honoured first at " + a + " at 2026-03-03 11:30:00, again at " + b +
                            " at 2026-03-03 12:00:00; the range lost 3 balls";
  add_events(
      db, a,
      {{"2026-03-03 11:30:00", "ticket_honoured", "DU00000003", 3, 3, 1, 1, 1, 0, {}, "complete"},
       {"2026-03-03 12:10:00", "double_use", "DU00000003", {}, {}, {}, {}, {}, {}, {}, {}, words},
       {"2026-03-03 12:20:00", "test_card", card, 4, 1, 1, 0, 0, 0, {}, "stopped"}});
  add_events(
      db, b,
      {{"2026-03-03 12:00:00", "ticket_honoured", "DU00000003", 3, 3, 0, 1, 1, 1, {}, "complete"},
       {"2026-03-03 12:00:00", "double_use", "DU00000003", {}, {}, {}, {}, {}, {}, {}, {}, words},
       {"2026-03-03 12:30:00", "wrong_length", "123456789012"}});
  Registry first(server().conninfo(db, "station"), a), again(server().conninfo(db, "station"), b);
  std::string why;
  ASSERT_EQ(first.claim("DU00000003", 3, utc_ms("2026-03-03 11:30:00"), false,
                        monotonic_ns() + 10 * kSecondNs, &why),
            ClaimResult::claimed)
      << why;
  // Here the claims arrive in the order of their uses, 11:30 before 12:00. The second is still
  // delivered as already dispensed, and the answer already_claimed is what makes it a double use.
  ASSERT_EQ(again.deliver_claim("DU00000003", 3, utc_ms("2026-03-03 12:00:00"),
                                monotonic_ns() + 10 * kSecondNs, &why),
            ClaimResult::already_claimed)
      << why;
  TempDir dir;
  // Seven days, 25 February to 3 March, so that tables and charts have a week's rows and bars to
  // fit in, not just the one day with events.
  const std::vector<std::string> args = {
      "--range",   "--registry", server().conninfo(db, PostgresServer::kOwner),
      "--from",    "2026-02-25", "--to",
      "2026-03-03"};
  RunResult text = report(dir, args);
  ASSERT_EQ(text.status, 0) << text.err;
  for (const std::string& line : testing::split_lines(text.out)) {
    EXPECT_LE(line.size(), 80u) << line;
  }
  std::vector<std::string> html_args = args;
  html_args.insert(html_args.end(), {"--html", "range.html"});
  RunResult html = report(dir, html_args);
  ASSERT_EQ(html.status, 0) << html.err;
  // The browser gets a folder of its own to work in, apart from the one that holds the page.
  TempDir scratch;
  std::optional<int> width =
      testing::page_width(browser, scratch, std::filesystem::canonical(dir.file("range.html")),
                          {.width = 1280, .height = 900});
  // The width is absent when it could not be measured, so this has to stand before the value is
  // read. A page laid out wider than 1280 would have to be scrolled sideways in a window of that
  // width.
  ASSERT_TRUE(width);
  EXPECT_LE(*width, 1280) << dir.read("range.html");
  std::cout << "[ figures  ] the range page lays out " << *width << " px wide at 1280\n";
}

TEST(RangeReport, ARegistryWithoutStations) {
  const std::string db = fresh_registry();
  TempDir dir;
  RunResult r = report(dir, {"--range", "--registry", server().conninfo(db, PostgresServer::kOwner),
                             "--from", "2026-03-01", "--to", "2026-03-01"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The registry does hold stations, as fresh_registry adds them, but none has made contact or
  // sent an event. Being added is thus not enough to get a block in the report.
  EXPECT_EQ(r.out,
            "TEEVEND range report, 2026-03-01 to 2026-03-01\n"
            "\n"
            "No station has used the registry.\n"
            "\n"
            "Double uses the registry recorded: none\n");
  r = report(dir, {"--range", "--registry", server().conninfo(db, PostgresServer::kOwner), "--csv",
                   "--from", "2026-03-01", "--to", "2026-03-01"});
  // The wanted output is the header line alone: everything up to the first CR LF, plus 2 to keep
  // those two characters. Taking it from kRangeCsv keeps the column names in one place.
  EXPECT_EQ(r.out, std::string(kRangeCsv).substr(0, std::string(kRangeCsv).find("\r\n") + 2));
}

// The first and last date of the table of scans of `station`'s block.
std::pair<std::string, std::string> block_days(const std::string& text,
                                               const std::string& station) {
  const std::vector<std::string> lines = testing::split_lines(text);
  auto at = std::find(lines.begin(), lines.end(), "Station " + station);
  std::vector<std::string> days;
  if (at != lines.end()) {
    // Four lines lie before the first date: the station's own, the table's title and two lines of
    // headings. The loop ends at the blank line after the table; the test of the length comes
    // first because it guards the look at character 4, the dash after the year.
    for (auto it = at + 4; it != lines.end() && it->size() > 10 && (*it)[4] == '-'; ++it) {
      days.push_back(it->substr(0, 10));
    }
  }
  // A station that is not in the text, or has no dated row, gives a pair of empty strings. That
  // equals no real date, so the comparison in the caller fails and does not pass by accident.
  if (days.empty()) return {};
  return {days.front(), days.back()};
}

// A station fourteen hours ahead of UTC, another five hours behind it, and
// one that never shipped its offset, reported twelve hours behind UTC: each
// station's days end at its own today, and the times of what is to be made
// good and of a double use are each as its station saw them.
TEST(RangeReport, DaysAndTimesAreEachStationsWhereverTheReportRuns) {
  // Seconds to add to UTC for local time, positive to the east. The furthest two are 26 hours
  // apart, more than a day, so at whatever hour the test runs north-1's date is later than the
  // date where the report runs.
  constexpr int kAhead = 14 * 3600, kBehind = -5 * 3600, kReport = -12 * 3600;
  constexpr std::int64_t kHourMs = 3'600'000, kDayMs = 24 * kHourMs;
  // Read once and used for the events and for the expected text alike, so that both speak of the
  // same moment.
  const std::int64_t now = calendar_ms();
  const std::string db = fresh_registry();
  // The event is taken by value because its id, day and offset are filled in here. The day is
  // worked out in the station's zone, as the station would see it: an event at 20:00 UTC on 3
  // March belongs to 4 March at north-1.
  auto ship = [&](const char* station, RegistryEvent e, int offset) {
    e.id = 1;
    e.day = zone_day(e.at_ms, offset);
    e.utc_offset = offset;
    Registry registry(server().conninfo(db, "station"), station);
    registry.set_record(1);
    Status st = registry.add_events({e}, monotonic_ns() + 10 * kSecondNs);
    ASSERT_TRUE(st.ok()) << st.what;
  };
  RegistryEvent cut;
  cut.at_ms = now - kHourMs;
  cut.kind = "ticket_honoured";
  cut.token = "TICKET0003";
  cut.asked = 3;
  // One ball fewer than asked, with the outcome "stopped". It gives the row 3, 2, 1 for asked,
  // released and owed, and one entry to be made good, whose time must appear in north-1's zone.
  cut.released = 2;
  cut.hopper1 = cut.hopper2 = 1;
  cut.hopper3 = cut.hopper4 = 0;
  cut.outcome = "stopped";
  ship("north-1", cut, kAhead);
  RegistryEvent start;
  start.at_ms = now - kHourMs;
  start.kind = "start";
  ship("south-2", start, kBehind);
  auto soon = [] { return monotonic_ns() + 10 * kSecondNs; };
  std::string why;
  Registry north(server().conninfo(db, "station"), "north-1");
  Registry south(server().conninfo(db, "station"), "south-2");
  Registry west(server().conninfo(db, "station"), "west-3");
  // Used at north-1 three hours ago and at south-2 two hours ago. In local time the order can look
  // reversed: if it is 20:00 UTC, north-1 shows 07:00 of the next day and south-2 13:00 of this
  // one. First and second must be decided by the UTC times.
  const std::int64_t claimed = now - 3 * kHourMs, again = now - 2 * kHourMs;
  ASSERT_EQ(north.claim("DU00000001", 1, claimed, false, soon(), &why), ClaimResult::claimed)
      << why;
  ASSERT_EQ(south.deliver_claim("DU00000001", 1, again, soon(), &why), ClaimResult::already_claimed)
      << why;
  ASSERT_TRUE(west.touch(soon()).ok());

  TempDir dir;
  // The sign in TZ runs the other way from an ISO offset: 12 means west of Greenwich, so local
  // time is UTC - 12; the part in angle brackets is merely the zone's name. It is set for the
  // program's run, while the test itself stays in UTC.
  RunResult r = testing::run_program(
      TEEVEND_REPORT_BIN, dir.path(), "",
      {.args = {"--range", "--registry", server().conninfo(db, PostgresServer::kOwner)},
       .before_exec = [] { setenv("TZ", "<-12>12", 1); }});
  ASSERT_EQ(r.status, 0) << r.err;
  // With no days given the report covers seven, today and the six before, counted separately in
  // each zone. The heading spans them all: it starts with the first day of the zone furthest
  // behind and ends with the last day of the one furthest ahead.
  EXPECT_TRUE(r.out.starts_with("TEEVEND range report, " + zone_day(now - 6 * kDayMs, kReport) +
                                " to " + zone_day(now, kAhead) + "\n"))
      << r.out;
  EXPECT_EQ(block_days(r.out, "north-1"),
            std::make_pair(zone_day(now - 6 * kDayMs, kAhead), zone_day(now, kAhead)));
  EXPECT_EQ(block_days(r.out, "south-2"),
            std::make_pair(zone_day(now - 6 * kDayMs, kBehind), zone_day(now, kBehind)));
  // West-3 has shipped no event and so no offset; its days fall back to the zone in which the
  // report runs.
  EXPECT_EQ(block_days(r.out, "west-3"),
            std::make_pair(zone_day(now - 6 * kDayMs, kReport), zone_day(now, kReport)));
  EXPECT_NE(r.out.find("\n" + zone_day(cut.at_ms, kAhead) +
                       "         1         0         0         0         3         2         1\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\n" + zone_time(cut.at_ms, kAhead) +
                       "  ticket      3         2  stopped  TICKET0003\n"),
            std::string::npos)
      << r.out;
  // Two times under one ticket, each in the zone of its own station. Printed in a single zone, one
  // of them would not match what the attendants there saw on the clock.
  EXPECT_NE(r.out.find("ticket DU00000001: the range lost 1 ball\n  " + zone_time(claimed, kAhead) +
                       "  honoured first at north-1\n  " + zone_time(again, kBehind) +
                       "  honoured again at south-2\n"),
            std::string::npos)
      << r.out;

  // --from alone: the station furthest ahead's today is the last it takes;
  // a station behind it reports that one day.
  auto from = [&](const std::string& day) {
    return testing::run_program(
        TEEVEND_REPORT_BIN, dir.path(), "",
        {.args = {"--range", "--registry", server().conninfo(db, PostgresServer::kOwner), "--from",
                  day},
         .before_exec = [] { setenv("TZ", "<-12>12", 1); }});
  };
  const std::string ahead = zone_day(now, kAhead);
  r = from(ahead);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(block_days(r.out, "north-1"), std::make_pair(ahead, ahead));
  // North-1's today has not begun where the report runs, since the two are 26 hours apart. The
  // range would otherwise be empty for west-3, so its last day is raised to the day asked for.
  EXPECT_EQ(block_days(r.out, "west-3"), std::make_pair(ahead, ahead));
  // One day further is in the future for every station, north-1 included. That is an error in the
  // arguments, hence status 2, and the message names the latest today as the limit.
  const std::string after = zone_day(now + kDayMs, kAhead);
  r = from(after);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "teevend-report: --from " + after + " is after today, " + ahead + "\n");
}

// A station's name in the CSV never becomes a spreadsheet's formula,
// whatever name the registry's events hold.
TEST(RangeReport, AStationNameIsNeverAFormulaInTheCsv) {
  const std::string db = fresh_registry();
  // Names beginning with '-', '@' or '=', which spreadsheets take as the start of a formula. The
  // rows are inserted by SQL as the owner, so the names get into the registry without passing
  // through a station's client.
  for (const char* name : {"-2+3", "@SUM(A1)", "=1+1"}) {
    server().query(db, test_sql::digit_key_event,
                   {name, std::to_string(utc_ms("2026-03-01 12:00:00"))}, PostgresServer::kOwner);
  }
  TempDir dir;
  RunResult r = report(dir, {"--range", "--registry", server().conninfo(db, PostgresServer::kOwner),
                             "--csv", "--from", "2026-03-01", "--to", "2026-03-01"});
  EXPECT_EQ(r.status, 0) << r.err;
  // An apostrophe goes before the name and quotes go around the field, which makes a spreadsheet
  // show it as text. The rows come in byte order, '-' then '=' then '@', and not in the order of
  // insertion.
  EXPECT_EQ(r.out, std::string(kRangeCsv).substr(0, std::string(kRangeCsv).find("\r\n") + 2) +
                       "\"'-2+3\",2026-03-01,0,0,0,1,1,1,1,0,0,0,0,0,0,0,0,0,0,0\r\n"
                       "\"'=1+1\",2026-03-01,0,0,0,1,1,1,1,0,0,0,0,0,0,0,0,0,0,0\r\n"
                       "\"'@SUM(A1)\",2026-03-01,0,0,0,1,1,1,1,0,0,0,0,0,0,0,0,0,0,0\r\n");
}

// A Unix socket of a server that takes connections and never answers.
class SilentServer {
 public:
  explicit SilentServer(const TempDir& dir) {
    // SOCK_CLOEXEC keeps the socket out of the programs that the test starts, so closing it in the
    // destructor really ends the listening.
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Given a folder as host, libpq looks there for a socket of this name, with the port as its
    // ending; 5432 is its default. Under another name the connection would be refused at once and
    // the wait never tested.
    const std::string path = dir.file(".s.PGSQL.5432");
    // The address was zeroed above and one byte is held back, so the path always ends in a zero.
    // It has to fit in sun_path, about a hundred bytes; a longer one would be cut and the socket
    // bound elsewhere.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
    // There is never a call to accept: the kernel completes the connections by itself as long as
    // the queue of 8 has room. The client therefore gets through, sends its greeting and waits for
    // an answer, which is the case wanted here.
    EXPECT_EQ(listen(fd_, 8), 0);
  }
  ~SilentServer() { close(fd_); }

 private:
  int fd_ = -1;
};

TEST(RangeReport, ARegistryMissingUnreadableUnreachableRefusedOrSilent) {
  const std::string db = fresh_registry();
  const std::string bare = "bare_" + std::to_string(getpid());
  // A database that exists and lets its owner in but has no registry in it. It tells "no schema"
  // apart from a failure to connect.
  server().query("postgres", testing::create_database(bare, PostgresServer::kOwner));
  TempDir nowhere;  // a folder where no server listens
  TempDir silent_dir;
  SilentServer silent(silent_dir);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string settings;  // TEEVEND.CFG, when not empty
    int status;
    std::string says;  // standard error's first line, after "teevend-report: "; a prefix
    std::string then;  // and what it ends with
  };
  // A '?' in a URI's password: libpq reads it as part of the password.
  const std::string unreachable = "postgresql://station:Open?s3cret@/reg?host=" + nowhere.path();
  // The statuses follow one rule: 2 when the arguments or settings name no usable registry, so
  // that nothing is contacted, and 1 when the registry was tried and failed. The last two cases
  // also want advice at the end of the line, on whom to run the report as and on how to make a
  // registry.
  const Case kCases[] = {
      {"no registry",
       {"--range"},
       "",
       2,
       "no registry: set registry in TEEVEND.CFG or give --registry CONNINFO",
       ""},
      {"TEEVEND.CFG without a registry",
       {"--range"},
       "port = sim\n",
       2,
       "no registry: set registry in TEEVEND.CFG or give --registry CONNINFO",
       ""},
      {"not a connection string",
       {"--range", "--registry", "user='s3cret"},
       "",
       2,
       "--registry is not a connection string or URI that libpq can read",
       ""},
      {"unreachable",
       {"--range", "--registry", unreachable},
       "",
       1,
       "registry: connect: ",
       " (registry user=station password=*** dbname=reg host=" + nowhere.path() + ")"},
      {"the station's role",
       {"--range", "--registry", server().conninfo(db, "station")},
       "",
       1,
       "registry: range report: permission denied for ",
       "; the range report reads the registry's tables: run it as their owner or as a role "
       "given SELECT on them"},
      {"no schema",
       {"--range", "--registry", server().conninfo(bare, PostgresServer::kOwner)},
       "",
       1,
       "registry: range report: ",
       "; teevend-registry init makes the registry"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (!c.settings.empty()) dir.write("TEEVEND.CFG", c.settings);
    RunResult r = report(dir, c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    // Without a newline, find gives npos and substr then takes the whole text, so output that
    // lacks its line end is still compared.
    const std::string first = r.err.substr(0, r.err.find('\n'));
    EXPECT_TRUE(first.starts_with("teevend-report: " + c.says)) << r.err;
    // Every text ends with the empty string, so the cases that leave `then` empty are checked by
    // their beginning alone.
    EXPECT_TRUE(first.ends_with(c.then)) << r.err;
    // Looks through the whole of standard error, not just the first line. Two cases have this word
    // in their connection string, one of them in a string that cannot even be parsed, where it
    // would be easy to echo the argument back.
    EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << r.err;
  }

  // A server that never answers: given up after 10 seconds.
  TempDir dir;
  // Measured with the steady clock, which a change of the system's time cannot move.
  auto started = std::chrono::steady_clock::now();
  RunResult r = report(dir, {"--range", "--registry", "host=" + silent_dir.path() + " dbname=reg"});
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "teevend-report: the registry did not answer within 10 seconds (registry host=" +
                       silent_dir.path() + " dbname=reg)\n");
  // The lower limit shows that the program really waited and did not fail early with the same
  // words. The upper one leaves ten more seconds for starting up on a busy machine, yet would
  // catch a wait that is run through twice.
  EXPECT_GE(took, std::chrono::seconds(10));
  EXPECT_LT(took, std::chrono::seconds(20));
}

}  // namespace
}  // namespace teevend
