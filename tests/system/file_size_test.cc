// A file-size limit (ulimit -f) that the station's files reach: the built
// station on the simulated hoppers, the limit set in the child before the
// program starts, as a shell or a service manager sets it. A write beyond
// it is refused as a full disk would refuse it; the station is never ended
// by it, and it serves on.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>

#include "tests/support/audit_db.h"
#include "tests/support/child.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/tickets.h"

namespace teevend {
namespace {

using testing::Child;
using testing::count;
using testing::TempDir;

const char kPrompt[] = "e.g. 1 or 10 digits ==>";
const char kGoesOn[] = "; the station goes on serving, the events are kept to be written\n";

// The limit the next child starts with: no file may grow beyond it. Only the
// soft limit, so that the test can lift it while the station runs.
rlim_t g_limit = 0;

void limit_file_size() {
  rlimit limit{g_limit, RLIM_INFINITY};
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(125);
}

std::string cfg() {
  return "port = sim\nclock = virtual\nsim.reload = 0\n";
}

// Starts the station in `dir` under the limit, its messages among its output.
Child start(const TempDir& dir) {
  return Child(TEEVEND_BIN, dir.path(), {.error_to_output = true, .before_exec = limit_file_size});
}

// Starts the station in `dir` with no limit.
Child start_unlimited(const TempDir& dir) {
  return Child(TEEVEND_BIN, dir.path(), {.error_to_output = true});
}

// Scans `n` digit keys of one ball, typed ahead all at once: the station,
// never idle at its prompt meanwhile, folds none of its audit's log into
// the database, which grows with every scan.
void scan_keys(Child& station, int n) {
  std::string keys;
  for (int i = 0; i < n; ++i) keys += "1\n";
  ASSERT_TRUE(station.send(keys));
  ASSERT_TRUE(station.wait_for_next(kPrompt, n)) << station.output();
}

// The audit's write-ahead log reaches the limit: the station tells it once,
// keeps the events and serves on, and writes them once there is room again;
// the next start, under the same limit, serves as well.
TEST(FileSizeLimit, TheAuditReachingItNeverStopsTheStation) {
  TempDir dir;
  dir.write("TEEVEND.CFG", cfg());
  g_limit = 64 * 1024;
  {
    Child station = start(dir);
    ASSERT_TRUE(station.wait_for_next(kPrompt)) << station.output();
    scan_keys(station, 40);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(count(station.output(), kGoesOn), 1) << station.output();
    EXPECT_NE(station.output().find(" TEEVEND.DB: disk I/O error (File too large: the file-size "
                                    "limit is reached); the station goes on serving"),
              std::string::npos)
        << station.output();
    // Room again: the kept events go in with the next scan's.
    rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    ASSERT_EQ(prlimit(station.pid(), RLIMIT_FSIZE, &unlimited, nullptr), 0);
    scan_keys(station, 1);
    station.close_input();
    EXPECT_EQ(testing::exit_code(station.wait()), 0) << station.output();
    EXPECT_NE(station.output().find("teevend: audit: the events are written again\n"),
              std::string::npos)
        << station.output();
    EXPECT_NE(station.output().find("balls released: hopper 1: 10, hopper 2: 11, hopper 3: 10, "
                                    "hopper 4: 10\n"),
              std::string::npos)
        << station.output();
  }
  long keys = 0;
  for (const testing::AuditRow& r : testing::audit_rows(dir.path())) {
    keys += r.kind == "digit_key" && r.released == 1;
  }
  EXPECT_EQ(keys, 41);

  // A later start under the same limit, its record beyond it from the first
  // write: it serves.
  Child again = start(dir);
  ASSERT_TRUE(again.wait_for_next(kPrompt)) << again.output();
  scan_keys(again, 20);
  again.close_input();
  EXPECT_EQ(testing::exit_code(again.wait()), 0) << again.output();
  EXPECT_EQ(count(again.output(), kGoesOn), 1) << again.output();
  EXPECT_NE(again.output().find("balls released: hopper 1: 5, hopper 2: 5, hopper 3: 5, "
                                "hopper 4: 5\n"),
            std::string::npos)
      << again.output();
}

// The ticket log cannot grow by a ticket's line: the ticket is refused,
// nothing dispensed, and the part of its line that went in is taken out
// again; the station serves on, the next ticket is refused the same way.
TEST(FileSizeLimit, TheTicketLogReachingItRefusesTheTicket) {
  TempDir dir;
  dir.write("TEEVEND.CFG", cfg());
  std::vector<std::string> lines = {"---"};
  for (long i = 1; i <= 50; ++i) lines.push_back(testing::ticket(i, 'T'));
  const std::string log = testing::record_text(lines);
  dir.write("TEEVEND.TXT", log);
  g_limit = log.size() + 4;  // a new line would go beyond it
  Child station = start(dir);
  ASSERT_TRUE(station.wait_for_next(kPrompt)) << station.output();
  for (const char* scan : {"NEWTICKET2", "1", "NEWTICKET3", "T000000007"}) {
    ASSERT_TRUE(station.send(std::string(scan) + "\n"));
    ASSERT_TRUE(station.wait_for_next(kPrompt)) << station.output();
  }
  station.close_input();
  EXPECT_EQ(testing::exit_code(station.wait()), 0) << station.output();
  const std::string& out = station.output();
  EXPECT_EQ(count(out, "ERROR: TICKET LOG FAILED! NOTHING DISPENSED\r\n"), 2) << out;
  EXPECT_EQ(count(out,
                  "teevend: ticket log: write TEEVEND.TXT: File too large; the ticket was "
                  "refused, nothing dispensed\n"),
            2)
      << out;
  EXPECT_EQ(count(out, "ERROR: TICKET ALREADY SCANNED!\r\n"), 1) << out;
  // Only the digit key's ball.
  EXPECT_NE(out.find("balls released: hopper 1: 0, hopper 2: 1, hopper 3: 0, hopper 4: 0\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(dir.read("TEEVEND.TXT"), log);
}

// The programs beside the station write files too: under a limit their
// write fails as on a full disk, is told, and leaves nothing behind; the
// program ends with its own status, not by the signal.
TEST(FileSizeLimit, TheReportAndTheServiceCodeToolTellItAndLeaveNothingBehind) {
  TempDir dir;
  dir.write("TEEVEND.CFG", cfg());
  {
    Child station = start_unlimited(dir);
    ASSERT_TRUE(station.wait_for_next(kPrompt)) << station.output();
    scan_keys(station, 3);
    station.close_input();
    ASSERT_EQ(testing::exit_code(station.wait()), 0) << station.output();
  }
  // Room for reading the record (its index of the log is 32 KiB), none for
  // a page of every day since 2017.
  g_limit = 64 * 1024;
  Child report(TEEVEND_REPORT_BIN, dir.path(),
               {.args = {"--from", "2017-01-01", "--html", "page.html"},
                .error_to_output = true,
                .before_exec = limit_file_size});
  EXPECT_EQ(testing::exit_code(report.wait()), 1) << report.output();
  EXPECT_NE(report.output().find("could not write page.html: "), std::string::npos)
      << report.output();
  EXPECT_NE(report.output().find("File too large"), std::string::npos) << report.output();
  EXPECT_FALSE(dir.exists("page.html"));
  EXPECT_FALSE(dir.exists("page.html.tmp"));

  g_limit = 16;
  dir.write("code.txt", "605237\n");
  Child servcode(TEEVEND_SERVCODE_BIN, dir.path(),
                 {.input_file = dir.file("code.txt"),
                  .error_to_output = true,
                  .before_exec = limit_file_size});
  const int status = testing::exit_code(servcode.wait());
  EXPECT_NE(status, 0) << servcode.output();
  EXPECT_LT(status, 128) << servcode.output();
  EXPECT_NE(servcode.output().find("File too large"), std::string::npos) << servcode.output();
  EXPECT_EQ(dir.read("TEEVEND.CFG"), cfg());
  for (const char* left : {"TEEVEND.CFG.tmp", "TEMP.CFG"}) EXPECT_FALSE(dir.exists(left)) << left;
}

}  // namespace
}  // namespace teevend
