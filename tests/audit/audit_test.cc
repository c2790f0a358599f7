// The audit record of the built program on the simulated station: each kind
// of event with its figures, requests cut short, a record that cannot be
// written (read-only, full, corrupt, another program's) never stopping a
// ticket, and a station killed at random points leaving a database that
// opens with every finished scan in it.
#include "audit/audit.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/files.h"
#include "station/station.h"
#include "tests/sql_text.h"
#include "tests/support/audit_db.h"
#include "tests/support/child.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/servcode.h"
#include "tests/support/tickets.h"

namespace teevend {
namespace {

namespace fs = std::filesystem;
using testing::audit_rows;
using testing::AuditRow;
using testing::Child;
using testing::RunResult;
using testing::scan_kinds;
using testing::TempDir;

const char kPromptEnd[] = "e.g. 1 or 10 digits ==>";

// An audit of the folder `dir` on the real file system, as the station has.
class PosixAudit {
 public:
  PosixAudit(const TempDir& dir, int days, std::function<std::int64_t()> now)
      : files_(make_posix_files()),
        audit_(
            *files_, dir.file(kAuditFile), days,
            [](const std::string& line) { ADD_FAILURE() << line; }, std::move(now)) {}
  Audit& get() { return audit_; }

 private:
  std::unique_ptr<Files> files_;
  Audit audit_;
};
const std::string kCode = "246810";

std::string cfg(const std::string& extra = "") {
  return "port = sim\nclock = virtual\nsim.reload = 0\nservcode = " +
         testing::fast_servcode_hash(kCode) + "\n" + extra;
}

// The rows of `kind`.
std::vector<AuditRow> of_kind(const std::vector<AuditRow>& rows, const std::string& kind) {
  std::vector<AuditRow> out;
  for (const AuditRow& r : rows) {
    if (r.kind == kind) out.push_back(r);
  }
  return out;
}

// Every text the database holds, for a look for what must never be in it.
std::string all_text(const std::string& dir) {
  return testing::audit_query(dir, test_sql::audit_tokens_and_details);
}

TEST(Audit, EachKindOfScanIsRecordedWithItsFigures) {
  TempDir dir;
  // Hopper 2's reservoir is empty: its first ball leaves it waiting for a
  // refill that never comes.
  dir.write("TEEVEND.CFG", cfg("sim.balls = 1000 0 1000 1000\n"));
  const std::string input =
      "3\n"                       // a digit key: hoppers 2, 3, 4; hopper 2 times out
      "TICKET0002\nTICKET0002\n"  // honoured, then refused as used
      "12\n123456789\n"           // nothing, then the wrong length
      "TICK\x1b"
      "T0002\n"     // a control character
      "135791\n" +  // a wrong code
      kCode +
      "\nCARD000001\n" +                            // a card registered
      kCode + "\nCARD000001\n" +                    // and again: a duplicate
      kCode + "\n" + std::string(30, 'L') + "\n" +  // a card too long
      "CARD000001\n"                                // the test card, two balls
      "111111\n222222\n333333\n" +
      kCode + "\n";  // three wrong codes, then locked out
  RunResult r = testing::run_program(TEEVEND_BIN, dir.path(), input);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<AuditRow> rows = audit_rows(dir.path());
  EXPECT_EQ(
      scan_kinds(rows),
      (std::vector<std::string>{
          "digit_key",          "hopper_timeout",     "ticket_honoured",     "ticket_used",
          "short_token",        "wrong_length",       "bad_characters",      "service_code_wrong",
          "service_code_right", "card_registered",    "service_code_right",  "card_duplicate",
          "service_code_right", "card_too_long",      "test_card",           "service_code_wrong",
          "service_code_wrong", "service_code_wrong", "service_code_locked",
      }));
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.front().kind, "start");
  EXPECT_EQ(rows.front().detail.value_or(""),
            "version=3.1 port=sim clock=virtual service.timeout=60 servcode=set audit.days=400");
  EXPECT_EQ(rows.back().kind, "stop");
  EXPECT_EQ(rows.back().detail.value_or(""), "end of input");

  // Requests: asked, released, from which hopper, how they ended.
  AuditRow key = of_kind(rows, "digit_key").at(0);
  EXPECT_EQ(key.token.value_or(""), "3");
  EXPECT_EQ(key.asked, 3);
  EXPECT_EQ(key.released, 3);
  EXPECT_EQ(std::vector<std::int64_t>({key.from(1), key.from(2), key.from(3), key.from(4)}),
            (std::vector<std::int64_t>{0, 1, 1, 1}));
  EXPECT_EQ(key.outcome.value_or(""), "complete");
  EXPECT_EQ(of_kind(rows, "hopper_timeout").at(0).hopper, 2);
  AuditRow honoured = of_kind(rows, "ticket_honoured").at(0);
  EXPECT_EQ(honoured.token.value_or(""), "TICKET0002");
  EXPECT_EQ(honoured.asked, 2);
  EXPECT_EQ(honoured.released, 2);
  EXPECT_EQ(honoured.from(1) + honoured.from(3) + honoured.from(4), 2);
  EXPECT_EQ(honoured.from(2), 0);  // disabled
  AuditRow used = of_kind(rows, "ticket_used").at(0);
  EXPECT_EQ(used.token.value_or(""), "TICKET0002");
  EXPECT_EQ(used.asked, 2);
  EXPECT_FALSE(used.released.has_value());
  EXPECT_EQ(of_kind(rows, "wrong_length").at(0).token.value_or(""), "123456789");
  EXPECT_EQ(of_kind(rows, "bad_characters").at(0).token.value_or(""), "TICK\x1bT0002");
  EXPECT_EQ(of_kind(rows, "card_registered").at(0).token.value_or(""), "CARD000001");
  AuditRow card = of_kind(rows, "test_card").at(0);
  EXPECT_EQ(card.asked, 1);
  EXPECT_EQ(card.released, 1);
  EXPECT_EQ(card.outcome.value_or(""), "complete");

  // No code, right or wrong, and no six digits while a code is set.
  for (const AuditRow& row : of_kind(rows, "service_code_wrong"))
    EXPECT_FALSE(row.token.has_value());
  std::string text = all_text(dir.path());
  for (const char* digits : {"246810", "135791", "111111", "222222", "333333"})
    EXPECT_EQ(text.find(digits), std::string::npos) << digits;
  EXPECT_EQ(text.find("$argon2"), std::string::npos);

  // One day, the station's local date.
  for (const AuditRow& row : rows) EXPECT_EQ(row.day, rows.front().day);
}

// The start event names the registry, never its password: libpq reads a
// '?' in a URI's password as part of it.
TEST(Audit, TheStartEventShowsTheRegistryWithoutItsPassword) {
  TempDir dir;
  TempDir nowhere;  // no server listens here: the registry stays away
  dir.write("TEEVEND.CFG", cfg("registry = postgresql://north-1:Open?Sesame42@/teevend?host=" +
                               nowhere.path() + "\nstation = north-1\n"));
  ASSERT_EQ(chmod(dir.file("TEEVEND.CFG").c_str(), 0600), 0);
  RunResult r = testing::run_program(TEEVEND_BIN, dir.path(), "");
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<AuditRow> rows = audit_rows(dir.path());
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.front().kind, "start");
  EXPECT_NE(rows.front().detail.value_or("").find(
                " registry=user=north-1 password=*** dbname=teevend host=" + nowhere.path() +
                " station=north-1 "),
            std::string::npos)
      << rows.front().detail.value_or("");
  EXPECT_EQ(all_text(dir.path()).find("Sesame"), std::string::npos);
  EXPECT_EQ(r.err.find("Sesame"), std::string::npos) << r.err;
}

// The report of a known run: the station's own record, as CSV.
TEST(Audit, TheReportOfAKnownRunCountsWhatTheStationDid) {
  TempDir dir;
  dir.write("TEEVEND.CFG", cfg("sim.balls = 1000 1000 1000 0\n"));
  // A key of 3 (hoppers 2, 3, 4; hopper 4 then times out), a ticket of 2
  // (hoppers 1, 2), the same ticket again, a key of 1 (hopper 3); then a
  // scan of 8 characters and a ticket with a control byte, both refused.
  RunResult r = testing::run_program(TEEVEND_BIN, dir.path(),
                                     "3\nTICKET0002\nTICKET0002\n1\n12345678\nTICK\x01T0003\n");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string day = testing::audit_query(dir.path(), test_sql::first_audit_day);
  if (day != testing::audit_query(dir.path(), test_sql::last_audit_day)) {
    GTEST_SKIP() << "the run went past midnight";
  }
  RunResult csv = testing::run_program(TEEVEND_REPORT_BIN, dir.path(), "",
                                       {.args = {"--csv", "--from", day, "--to", day}});
  ASSERT_EQ(csv.status, 0) << csv.err;
  EXPECT_EQ(csv.out,
            "date,tickets_honoured,tickets_refused,test_cards,digit_keys,balls_asked,"
            "balls_released,hopper1,hopper2,hopper3,hopper4,timeouts1,timeouts2,timeouts3,"
            "timeouts4,balls_owed,wrong_length,control_bytes,tickets_voided\r\n" +
                day + ",1,1,0,2,6,6,1,2,2,1,0,0,0,1,0,1,1,0\r\n");
}

// Requests that gave fewer balls than asked: every hopper out, a stop in the
// middle; a ticket while every hopper is out is not used.
TEST(Audit, RequestsCutShortAreRecordedAsSuch) {
  TempDir dir;
  // Only hopper 1 has a ball, and no reserve: its first ball is its last.
  dir.write("TEEVEND.CFG", cfg("sim.loaded = 1 0 0 0\nsim.balls = 0 0 0 0\n"));
  RunResult r = testing::run_program(TEEVEND_BIN, dir.path(), "3\nTICKET0004\n");
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<AuditRow> rows = audit_rows(dir.path());
  EXPECT_EQ(scan_kinds(rows),
            (std::vector<std::string>{"hopper_timeout", "hopper_timeout", "hopper_timeout",
                                      "digit_key", "hopper_timeout", "all_hoppers_out",
                                      "ticket_all_out", "all_hoppers_out"}));
  AuditRow key = of_kind(rows, "digit_key").at(0);
  EXPECT_EQ(key.asked, 3);
  EXPECT_EQ(key.released, 1);
  EXPECT_EQ(key.from(1), 1);
  EXPECT_EQ(key.outcome.value_or(""), "all_out");
  EXPECT_EQ(of_kind(rows, "ticket_all_out").at(0).token.value_or(""), "TICKET0004");
  EXPECT_EQ(dir.read("TEEVEND.TXT").find("TICKET0004"), std::string::npos);
}

// How a request ends: all_out or stopped only while it is still owed balls.
// Every hopper also goes out in the refill after a request's last ball, and a
// request of 5 to 9 balls finds every hopper out too, though it gives none.
TEST(Audit, ARequestEndsShortOnlyWhileItIsStillOwedBalls) {
  struct Case {
    const char* token;
    int released;
    bool all_out, stop;
    const char* outcome;
  };
  const Case kCases[] = {
      {"2", 2, true, false, "complete"},  // the recount after its last refill
      {"3", 3, false, true, "complete"},  // a stop in its last refill
      {"3", 1, true, false, "all_out"},  {"4", 2, false, true, "stopped"},
      {"7", 0, true, false, "none"},     {"9", 0, false, true, "none"},
      {"1", 0, true, false, "all_out"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.token) + " " + c.outcome);
    TempDir dir;
    {
      PosixAudit audit(dir, 400, calendar_ms);
      audit.get().request(AuditKind::digit_key, c.token, ball_count(c.token));
      for (int i = 0; i < c.released; ++i) audit.get().ball_released(1 + i % 4);
      if (c.all_out) audit.get().all_hoppers_out();
      if (c.stop) {
        audit.get().stopped("signal 15 (SIGTERM)");
      } else {
        audit.get().request_done();
        audit.get().commit();
      }
    }
    std::vector<AuditRow> keys = of_kind(audit_rows(dir.path()), "digit_key");
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].released, c.released);
    EXPECT_EQ(keys[0].outcome.value_or(""), c.outcome);
  }
}

TEST(Audit, AStopInTheMiddleOfARequestIsWrittenBeforeTheExit) {
  TempDir dir;
  dir.write("TEEVEND.CFG", "port = sim\nsim.reload = 0\n");  // the real clock
  Child station(TEEVEND_BIN, dir.path());
  ASSERT_TRUE(station.wait_for(kPromptEnd)) << station.output();
  station.send("TICKET0003\n");
  ASSERT_TRUE(station.wait_for("Solenoid 3 Energized!")) << station.output();
  // Nothing of a request is written while it is served.
  EXPECT_TRUE(of_kind(audit_rows(dir.path()), "ticket_honoured").empty());
  station.signal(SIGTERM);
  EXPECT_EQ(testing::exit_code(station.wait()), 128 + SIGTERM);
  std::vector<AuditRow> rows = audit_rows(dir.path());
  AuditRow t = of_kind(rows, "ticket_honoured").at(0);
  EXPECT_EQ(t.token.value_or(""), "TICKET0003");
  EXPECT_EQ(t.asked, 3);
  EXPECT_EQ(t.released, 2);  // hoppers 2 and 3 had their pulses
  EXPECT_EQ(t.outcome.value_or(""), "stopped");
  EXPECT_EQ(rows.back().kind, "stop");
  EXPECT_EQ(rows.back().detail.value_or(""), "signal 15 (SIGTERM)");
}

// A station fourteen hours ahead of UTC, its report read twelve hours
// behind: the report's days and times are the station's, and so is the
// last day of its default range, today.
TEST(Audit, DaysAndTimesAreTheStationsWhereverTheReportRuns) {
  TempDir dir;
  dir.write("TEEVEND.CFG", "port = sim\nsim.reload = 0\n");  // the real clock
  constexpr int kAhead = 14 * 3600;
  Child station(TEEVEND_BIN, dir.path(), {.before_exec = [] { setenv("TZ", "<+14>-14", 1); }});
  ASSERT_TRUE(station.wait_for(kPromptEnd)) << station.output();
  station.send("TICKET0003\n");
  ASSERT_TRUE(station.wait_for("Solenoid 3 Energized!")) << station.output();
  station.signal(SIGTERM);  // cut short: to be made good
  EXPECT_EQ(testing::exit_code(station.wait()), 128 + SIGTERM);
  AuditRow t = of_kind(audit_rows(dir.path()), "ticket_honoured").at(0);
  EXPECT_EQ(t.day, zone_day(t.at, kAhead));
  EXPECT_EQ(testing::audit_query(dir.path(), test_sql::audit_utc_offsets), std::to_string(kAhead));

  RunResult r = testing::run_program(TEEVEND_REPORT_BIN, dir.path(), "",
                                     {.before_exec = [] { setenv("TZ", "<-12>12", 1); }});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::int64_t now = calendar_ms();
  EXPECT_TRUE(r.out.starts_with("TEEVEND daily report, " + zone_day(now - 6 * 86'400'000, kAhead) +
                                " to " + zone_day(now, kAhead) + "\n"))
      << r.out;
  EXPECT_NE(r.out.find("\n" + t.day +
                       "         1         0         0         0         3         2         1\n"),
            std::string::npos)
      << r.out;
  // Its line in the list to be made good begins with the station's time.
  const std::size_t line = r.out.find("\n" + zone_time(t.at, kAhead) + "  ticket ");
  ASSERT_NE(line, std::string::npos) << r.out;
  EXPECT_NE(r.out.substr(line, r.out.find('\n', line + 1) - line).find("stopped  TICKET0003"),
            std::string::npos)
      << r.out;
}

// Back at its prompt, the station has folded its log into TEEVEND.DB: a
// copy of that file alone, taken while it runs, holds every scan served.
TEST(Audit, AtThePromptTheFileAloneIsAWholeRecord) {
  TempDir dir;
  dir.write("TEEVEND.CFG", cfg());
  Child station(TEEVEND_BIN, dir.path());
  ASSERT_TRUE(station.wait_for_next(kPromptEnd)) << station.output();
  station.send("TICKET0002\n");
  ASSERT_TRUE(station.wait_for_next(kPromptEnd)) << station.output();
  TempDir copy;
  fs::copy_file(dir.file("TEEVEND.DB"), copy.file("TEEVEND.DB"));
  EXPECT_EQ(scan_kinds(audit_rows(copy.path())), (std::vector<std::string>{"ticket_honoured"}));
  station.close_input();
  EXPECT_EQ(testing::exit_code(station.wait()), 0);
}

// A record file that cannot be written: the ticket refused, the card not
// saved, each recorded with its token.
TEST(Audit, RecordFilesThatFailAreRecorded) {
  TempDir dir;
  dir.write("TEEVEND.CFG", cfg());
  ASSERT_EQ(mkdir(dir.file("TEEVEND.TXT").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.file("TEEVEND.INI").c_str(), 0755), 0);
  RunResult r =
      testing::run_program(TEEVEND_BIN, dir.path(), "TICKET0001\n" + kCode + "\nCARD000001\n");
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<AuditRow> rows = audit_rows(dir.path());
  EXPECT_EQ(scan_kinds(rows),
            (std::vector<std::string>{"log_failed", "service_code_right", "card_not_saved"}));
  EXPECT_EQ(of_kind(rows, "log_failed").at(0).token.value_or(""), "TICKET0001");
  EXPECT_EQ(of_kind(rows, "card_not_saved").at(0).token.value_or(""), "CARD000001");
}

TEST(Audit, ATestCardPromptThatTimesOutIsRecorded) {
  TempDir dir;
  dir.write("TEEVEND.CFG", cfg("service.timeout = 1\n"));
  Child station(TEEVEND_BIN, dir.path());
  ASSERT_TRUE(station.wait_for(kPromptEnd)) << station.output();
  station.send(kCode + "\n");
  ASSERT_TRUE(station.wait_for("NOTE: NO TEST CARD SCANNED")) << station.output();
  station.close_input();
  EXPECT_EQ(testing::exit_code(station.wait()), 0);
  EXPECT_EQ(scan_kinds(audit_rows(dir.path())),
            (std::vector<std::string>{"service_code_right", "card_timed_out"}));
}

// Runs a ticket and a key in `dir`; the ticket must be honoured whatever the
// audit does. Returns standard error.
std::string serve_a_ticket(const TempDir& dir, const std::string& ticket,
                           testing::ChildOptions options = {}) {
  RunResult r = testing::run_program(TEEVEND_BIN, dir.path(), ticket + "\n1\n", options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Dispensing all 1 ball(s) requested."), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << r.out;
  EXPECT_NE(dir.read("TEEVEND.TXT").find(ticket), std::string::npos);
  return r.err;
}

TEST(Audit, ACorruptDatabaseIsMovedAsideAndANewOneStarted) {
  struct Case {
    const char* what;
    void (*make)(const std::string& path);
  };
  const Case cases[] = {
      {"not a database",
       [](const std::string& path) {
         std::string junk;
         for (int i = 0; i < 500; ++i) junk += "this is no database ";
         std::ofstream(path, std::ios::binary) << junk;
       }},
      {"another program's database",
       [](const std::string& path) {
         sqlite3* db = nullptr;
         ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
         ASSERT_EQ(sqlite3_exec(db, test_sql::make_foreign_table, nullptr, nullptr, nullptr),
                   SQLITE_OK);
         sqlite3_close(db);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    dir.write("TEEVEND.CFG", cfg());
    c.make(dir.file("TEEVEND.DB"));
    std::string before = dir.read("TEEVEND.DB");
    std::string err = serve_a_ticket(dir, "TICKET0001");
    EXPECT_NE(err.find("; it was moved aside to TEEVEND.DB.bad-"), std::string::npos) << err;
    std::vector<std::string> aside;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      std::string n = e.path().filename();
      if (n.rfind("TEEVEND.DB.bad-", 0) == 0 && n.find("-wal") == std::string::npos &&
          n.find("-shm") == std::string::npos) {
        aside.push_back(n);
      }
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(dir.read(aside[0]), before);  // kept as it was, for whoever looks into it
    EXPECT_EQ(of_kind(audit_rows(dir.path()), "ticket_honoured").size(), 1u);
  }
}

// A record that a newer station wrote: this one writes nothing into it, nor
// moves it aside, and serves on; the report says what it found.
TEST(Audit, ARecordOfANewerVersionIsLeftAsItIs) {
  TempDir dir;
  dir.write("TEEVEND.CFG", cfg());
  serve_a_ticket(dir, "TICKET0001");
  testing::audit_exec(dir.path(), test_sql::mark_record_newer);
  const std::string before = dir.read("TEEVEND.DB");
  const std::string wal_before = dir.read("TEEVEND.DB-wal");
  RunResult r = testing::run_program(TEEVEND_BIN, dir.path(), "TICKET0002\nTICKET0003\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << r.out;
  EXPECT_NE(dir.read("TEEVEND.TXT").find("TICKET0003"), std::string::npos);
  const std::string told =
      "teevend: audit: TEEVEND.DB is a record of version 99; this program knows versions 1 to " +
      std::to_string(kAuditSchemaVersion) +
      ": it is left as it is, unwritten; the station goes on serving, the events are kept in "
      "memory\n";
  EXPECT_NE(r.err.find(told), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(told), r.err.rfind(told)) << "told more than once: " << r.err;
  EXPECT_NE(r.err.find("teevend: audit: 4 events could not be written before the stop"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(dir.read("TEEVEND.DB"), before);
  EXPECT_EQ(dir.read("TEEVEND.DB-wal"), wal_before);
  for (const auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().filename().string().find(".bad-"), std::string::npos) << e.path();
  }
  EXPECT_EQ(testing::audit_query(dir.path(), test_sql::user_version), "99");

  RunResult report = testing::run_program(TEEVEND_REPORT_BIN, dir.path(), "");
  EXPECT_EQ(report.status, 2);
  EXPECT_EQ(report.out, "");
  EXPECT_EQ(report.err,
            "teevend-report: TEEVEND.DB is a record of version 99; this program "
            "knows versions 1 to " +
                std::to_string(kAuditSchemaVersion) + "\n");
}

// A record of version 1, from before the offsets: brought up to this
// version at the next start, its events kept as they were.
TEST(Audit, ARecordOfVersionOneIsBroughtUp) {
  TempDir dir;
  dir.write("TEEVEND.CFG", cfg());
  dir.write("TEEVEND.DB", "");
  // An event of today, which the retention keeps.
  const std::int64_t now = calendar_ms();
  testing::audit_exec(dir.path(), kAuditSchema);
  testing::audit_exec(dir.path(), test_sql::mark_audit_version_1);
  testing::audit_exec(dir.path(), test_sql::audit_event_of_kind,
                      {std::to_string(now), local_day(now), "start"});
  serve_a_ticket(dir, "TICKET0001");
  EXPECT_EQ(testing::audit_query(dir.path(), test_sql::user_version),
            std::to_string(kAuditSchemaVersion));
  EXPECT_EQ(testing::audit_query(dir.path(), test_sql::count_events_without_offset), "1");
  EXPECT_EQ(testing::audit_query(dir.path(), test_sql::count_honoured_with_offset), "1");
}

void drop_to_nobody() {
  if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(125);
}

TEST(Audit, AReadOnlyDatabaseNeverStopsATicket) {
  TempDir dir;
  dir.write("TEEVEND.CFG", cfg());
  serve_a_ticket(dir, "TICKET0001");
  std::size_t rows_before = audit_rows(dir.path()).size();
  // The station's folder stays writable for its record files; the database
  // is read-only to it (owned by root when the tests run as root).
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  for (const char* f : {"TEEVEND.TXT", "TEEVEND.INI", "TEEVEND.CFG"})
    ASSERT_EQ(chmod(dir.file(f).c_str(), 0666), 0);
  ASSERT_EQ(chmod(dir.file("TEEVEND.DB").c_str(), 0444), 0);
  std::string err = serve_a_ticket(dir, "TICKET0002", {.before_exec = drop_to_nobody});
  EXPECT_NE(err.find("teevend: audit: "), std::string::npos) << err;
  EXPECT_NE(err.find("; the station goes on serving, the events are kept to be written\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(audit_rows(dir.path()).size(), rows_before);
}

// No file may grow beyond its size now: a full disk refuses the database's
// writes in the same way (a file-size limit stands in for it, as the tests
// cannot fill a real disk).
void no_room_for_the_database() {
  signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
  struct rlimit limit {
    8192, 8192
  };
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(125);
}

TEST(Audit, AFullDiskForTheDatabaseNeverStopsATicket) {
  TempDir dir;
  dir.write("TEEVEND.CFG", cfg());
  serve_a_ticket(dir, "TICKET0001");
  std::size_t rows_before = audit_rows(dir.path()).size();
  std::string err = serve_a_ticket(dir, "TICKET0002", {.before_exec = no_room_for_the_database});
  // Already the record's first read needs room: SQLite's index of its log.
  EXPECT_NE(err.find("teevend: audit: read TEEVEND.DB: "), std::string::npos) << err;
  EXPECT_NE(err.find("teevend: audit: 4 events could not be written before the stop and are lost"),
            std::string::npos)
      << err;
  EXPECT_EQ(audit_rows(dir.path()).size(), rows_before);
  // Once there is room again, the next start writes as before.
  serve_a_ticket(dir, "TICKET0003");
  EXPECT_EQ(of_kind(audit_rows(dir.path()), "ticket_honoured").size(), 2u);
}

TEST(Audit, ADatabaseThatIsAFifoIsRefusedWithoutBlocking) {
  TempDir dir;
  dir.write("TEEVEND.CFG", cfg());
  ASSERT_EQ(mkfifo(dir.file("TEEVEND.DB").c_str(), 0644), 0);
  std::string err = serve_a_ticket(dir, "TICKET0001");
  EXPECT_NE(err.find("teevend: audit: open TEEVEND.DB: not a regular file; "), std::string::npos)
      << err;
}

// Events older than audit.days go at start-up, a day at a time, and once a
// day while the station runs.
TEST(Audit, OldDaysAreDeleted) {
  TempDir dir;
  std::int64_t now = calendar_ms();
  std::int64_t day_ms = 86'400'000;
  {
    // Five days of events, 400 days ago to 396 days ago, and today's.
    PosixAudit audit(dir, 400, [&] { return now; });
    audit.get().scan(AuditKind::digit_key, std::string("1"));
    audit.get().commit();
  }
  for (int back = 396; back <= 400; ++back) {
    testing::audit_exec(
        dir.path(), test_sql::audit_event_of_kind,
        {std::to_string(now - back * day_ms), local_day_before(now, back), "short_token"});
  }
  auto days = [&] { return testing::audit_query(dir.path(), test_sql::audit_days); };
  std::string today = local_day(now);
  // 400 days kept: the day 400 days ago goes, the one 399 days ago stays.
  {
    PosixAudit audit(dir, 400, [&] { return now; });
    audit.get().commit();
  }
  EXPECT_EQ(days(), local_day_before(now, 399) + " " + local_day_before(now, 398) + " " +
                        local_day_before(now, 397) + " " + local_day_before(now, 396) + " " +
                        today);
  // A station that runs on: the next day, the next old day goes, at the
  // first write of that day.
  std::int64_t clock = now;
  PosixAudit audit(dir, 400, [&] { return clock; });
  audit.get().commit();
  clock += day_ms;
  audit.get().scan(AuditKind::digit_key, std::string("2"));
  audit.get().commit();
  EXPECT_EQ(days(), local_day_before(now, 398) + " " + local_day_before(now, 397) + " " +
                        local_day_before(now, 396) + " " + today + " " + local_day(clock));
}

// Retention that empties the record gives no id twice: the registry keys
// a station's events on their ids.
TEST(Audit, AnEventIdIsNeverGivenTwiceOnceOldDaysAreRemoved) {
  TempDir dir;
  std::int64_t clock = calendar_ms();
  PosixAudit audit(dir, 1, [&] { return clock; });
  for (int i = 0; i < 3; ++i) audit.get().scan(AuditKind::digit_key, std::string("1"));
  audit.get().commit();
  EXPECT_EQ(testing::audit_query(dir.path(), test_sql::last_audit_id), "3");
  clock += 3 * 86'400'000;  // every event is past the one day kept
  audit.get().scan(AuditKind::digit_key, std::string("2"));
  audit.get().commit();
  EXPECT_EQ(testing::audit_query(dir.path(), test_sql::audit_ids), "4");
}

// A backup put back as TEEVEND.DB is older than the ticket log: its later
// tickets were served, and are told as not in the record, not as lost;
// nothing is to be made good for them.
TEST(Audit, ARestoredBackupIsNoPowerCut) {
  TempDir dir;
  dir.write("TEEVEND.CFG", cfg());
  serve_a_ticket(dir, "TICKET0001");
  RunResult backup = testing::run_program(TEEVEND_REPORT_BIN, dir.path(), "",
                                          {.args = {"--backup", dir.file("copy.db")}});
  ASSERT_EQ(backup.status, 0) << backup.err;
  const std::string ends = testing::audit_query(dir.path(), test_sql::last_audit_time);
  for (const char* t : {"TICKET0002", "TICKET0003", "TICKET0004"}) serve_a_ticket(dir, t);
  for (const char* f : {"TEEVEND.DB-wal", "TEEVEND.DB-shm"}) fs::remove(dir.file(f));
  fs::rename(dir.file("copy.db"), dir.file("TEEVEND.DB"));

  RunResult r = testing::run_program(TEEVEND_BIN, dir.path(), "");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("teevend: audit: TEEVEND.DB ends at " + local_time(std::stoll(ends)) +
                       "; the log's 3 later tickets are not in it: the record is older than the "
                       "ticket log (a copy put back), not cut short by a stop; nothing is to be "
                       "made good for them\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("never recorded"), std::string::npos) << r.err;
  EXPECT_TRUE(of_kind(audit_rows(dir.path()), "request_lost").empty());
  RunResult report = testing::run_program(TEEVEND_REPORT_BIN, dir.path(), "");
  EXPECT_EQ(report.status, 0) << report.err;
  EXPECT_EQ(report.out.find("TICKET0004"), std::string::npos) << report.out;
}

// A station that ended between a ticket's log line and the record of its
// request (a kill, a power cut) finds that ticket at its next start.
TEST(Audit, ATicketLoggedButNeverRecordedIsFoundAtTheNextStart) {
  TempDir dir;
  dir.write("TEEVEND.CFG", cfg());
  serve_a_ticket(dir, "TICKET0001");
  dir.write("TEEVEND.TXT", dir.read("TEEVEND.TXT") + "TICKET0002\r\n");
  std::string err = serve_a_ticket(dir, "TICKET0003");
  EXPECT_NE(err.find("teevend: audit: ticket TICKET0002 is in the ticket log but its request was "
                     "never recorded: the station ended in the middle of it; its balls may not "
                     "all have been given\n"),
            std::string::npos)
      << err;
  std::vector<AuditRow> lost = of_kind(audit_rows(dir.path()), "request_lost");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].token.value_or(""), "TICKET0002");
  // Told once: the next start finds it recorded.
  err = serve_a_ticket(dir, "TICKET0004");
  EXPECT_EQ(err.find("TICKET0002"), std::string::npos) << err;
  // A record begun after the log knows nothing of before: nothing is told.
  TempDir fresh;
  fresh.write("TEEVEND.CFG", cfg());
  fresh.write("TEEVEND.TXT", "---\r\nTICKET0009\r\n");
  err = serve_a_ticket(fresh, "TICKET0005");
  EXPECT_EQ(err.find("TICKET0009"), std::string::npos) << err;
}

// SIGKILL at random points of a long run: the database opens, is whole, and
// holds every scan whose next prompt was shown.
TEST(Audit, AKillAtRandomPointsLosesNoFinishedScan) {
  TempDir dir;
  dir.write("TEEVEND.CFG", cfg("sim.balls = 100000 100000 100000 100000\n"));
  std::mt19937 rng(20261222);
  long recorded = 0;  // scans in the database after the earlier runs
  for (int run = 0; run < 12; ++run) {
    Child station(TEEVEND_BIN, dir.path());
    std::string input;
    for (int i = 0; i < 400; ++i) {
      switch (rng() % 4) {
        case 0:
          input += std::to_string(1 + rng() % 4) + "\n";
          break;
        case 1:
          input += testing::ticket(static_cast<int>(run * 1000 + i), 'K') + "\n";
          break;
        case 2:
          input += testing::ticket(static_cast<int>(rng() % 50), 'R') + "\n";
          break;
        default:
          input += "1234567\n";
      }
    }
    station.send(input);
    // Some prompts in, then anywhere: mid-request, mid-write.
    long prompts = 1 + static_cast<long>(rng() % 150);
    ASSERT_TRUE(station.wait_for_next(kPromptEnd, prompts, 60000)) << station.output();
    testing::sleep_ms(static_cast<int>(rng() % 5));
    station.signal(SIGKILL);
    station.wait();
    long shown = 0;
    for (std::size_t at = station.output().find(kPromptEnd); at != std::string::npos;
         at = station.output().find(kPromptEnd, at + 1)) {
      ++shown;
    }
    ASSERT_EQ(testing::audit_query(dir.path(), test_sql::integrity_check), "ok");
    long scans = 0;
    for (const AuditRow& r : audit_rows(dir.path())) {
      if (r.kind != "start" && r.kind != "stop" && r.kind != "hopper_timeout" &&
          r.kind != "all_hoppers_out" && r.kind != "request_lost") {
        ++scans;
      }
    }
    // Every scan whose next prompt was shown, and at most the one in
    // progress besides (written, killed before its prompt).
    EXPECT_GE(scans, recorded + shown - 1) << "run " << run;
    EXPECT_LE(scans, recorded + shown) << "run " << run;
    recorded = scans;
  }
}

}  // namespace
}  // namespace teevend
