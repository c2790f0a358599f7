// What the owner's tools write to standard output, through the built
// programs (the registry on a private PostgreSQL server): a full disk or a
// pipe that nobody reads is a failure, told with what was lost, and the
// tickets it costs are never lost; what can be known before tickets are
// issued (the barcode's width, each file's name) is refused before they
// are; a long run tells how far it is on a terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/sql_text.h"
#include "tests/support/barcodes.h"
#include "tests/support/child.h"
#include "tests/support/postgres.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/tickets.h"

namespace teevend {
namespace {

namespace fs = std::filesystem;
using testing::Child;
using testing::PostgresServer;
using testing::RunResult;
using testing::TempDir;

PostgresServer& server() {
  return PostgresServer::shared();
}

std::string fresh_registry() {
  static int n = 0;
  std::string db = "output" + std::to_string(++n) + "_" + std::to_string(getpid());
  server().make_registry(db, TEEVEND_REGISTRY_BIN);
  return db;
}

std::vector<std::string> registry_args(const std::string& db, std::vector<std::string> args) {
  args.insert(args.begin(), {"--registry", server().conninfo(db, PostgresServer::kOwner)});
  return args;
}

// How standard output fails in the child: a file that may not grow beyond
// g_room bytes (ulimit -f: a disk that fills up), a device that takes
// nothing, or a pipe whose reader has gone. Standard error goes to the pipe
// the test reads.
rlim_t g_room = 0;

void output_into_full_file() {
  if (dup2(1, 2) < 0) _exit(125);
  int fd = open("listed.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || dup2(fd, 1) < 0) _exit(125);
  close(fd);
  // One byte a block of the limit: bytes.
  rlimit limit{g_room, RLIM_INFINITY};
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(125);
}

// A full disk for each write: /dev/full, which takes nothing.
void output_into_full_device() {
  if (dup2(1, 2) < 0) _exit(125);
  int fd = open("/dev/full", O_WRONLY);
  if (fd < 0 || dup2(fd, 1) < 0) _exit(125);
  close(fd);
}

void output_into_broken_pipe() {
  if (dup2(1, 2) < 0) _exit(125);
  int p[2];
  if (pipe(p) != 0) _exit(125);
  close(p[0]);
  if (dup2(p[1], 1) < 0) _exit(125);
  close(p[1]);
}

struct Failed {
  int status;
  std::string err;
};

Failed run_failing(const std::string& program, const TempDir& dir, std::vector<std::string> args,
                   void (*fail)(), const std::string& input = "") {
  Child c(program, dir.path(), {.args = std::move(args), .before_exec = fail});
  if (!input.empty()) c.send(input);
  c.close_input();
  int status = c.wait(30000);
  return {testing::exit_code(status), c.output()};
}

std::vector<std::string> issued(const std::string& db) {
  std::vector<std::string> tickets;
  for (const auto& row : server().query(db, test_sql::issued_tickets_rows)) {
    tickets.push_back(row[0]);
  }
  return tickets;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// A full standard output: the tickets it did not take are listed on
// standard error, whole lines counted, and they are in the registry.
TEST(ToolOutput, TicketsAStandardOutputDidNotTakeAreListedOnStandardError) {
  const std::string db = fresh_registry();
  struct Case {
    rlim_t room;
    int listed;  // whole lines in the file
  };
  for (const Case c : {Case{0, 0}, Case{22, 2}, Case{27, 2}}) {
    SCOPED_TRACE(c.room);
    server().query(db, test_sql::delete_issued);
    TempDir dir;
    g_room = c.room;
    Failed r = run_failing(TEEVEND_REGISTRY_BIN, dir,
                           registry_args(db, {"issue", "--balls", "2", "--count", "5"}),
                           output_into_full_file);
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string head =
        "teevend-registry: write standard output: File too large; the 5 "
        "tickets are issued, " +
        std::to_string(c.listed) +
        " of them listed there; the others, which teevend-registry reprint "
        "prints, are:\n";
    ASSERT_TRUE(r.err.starts_with(head)) << r.err;
    std::vector<std::string> all = testing::split_lines(dir.read("listed.txt"));
    all.resize(static_cast<std::size_t>(c.listed));
    for (const std::string& t : testing::split_lines(r.err.substr(head.size()))) {
      all.push_back(t);
    }
    EXPECT_EQ(sorted(all), issued(db));
  }
}

// A pipe nobody reads (issue | true): no SIGPIPE; the labels and the sheet
// are printed all the same.
TEST(ToolOutput, IssueIntoAPipeNobodyReadsStillPrintsItsTickets) {
  const std::string db = fresh_registry();
  TempDir dir;
  ASSERT_EQ(mkdir(dir.file("l").c_str(), 0755), 0);
  Failed r = run_failing(TEEVEND_REGISTRY_BIN, dir,
                         registry_args(db, {"issue", "--balls", "3", "--count", "3", "--labels",
                                            "l", "--sheet", "s.pdf"}),
                         output_into_broken_pipe);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "teevend-registry: write standard output: Broken pipe; the 3 tickets are issued, 0 of "
            "them listed there; all of them are printed: teevend-registry reprint prints them "
            "again\n");
  const std::vector<std::string> tickets = issued(db);
  ASSERT_EQ(tickets.size(), 3u);
  for (const std::string& t : tickets) {
    EXPECT_EQ(testing::read_barcodes(dir.read("l/" + t + ".png")),
              std::vector<std::string>{"CODE-128:" + t});
  }
  EXPECT_TRUE(dir.exists("s.pdf"));
}

// Every report and list: a failure to write it is status 1 and said.
TEST(ToolOutput, EveryReportAndListSaysWhatItCouldNotWrite) {
  const std::string db = fresh_registry();
  TempDir station;
  station.write("TEEVEND.CFG", "port = sim\nclock = virtual\nsim.reload = 0\n");
  ASSERT_EQ(testing::run_program(TEEVEND_BIN, station.path(), "1\n").status, 0);
  ASSERT_TRUE(station.exists("TEEVEND.DB"));
  struct Case {
    const char* program;
    std::vector<std::string> args;
    std::string says;  // after "<program>: write standard output: <cause>"
  };
  const std::string conninfo = server().conninfo(db, PostgresServer::kOwner);
  const Case cases[] = {
      {TEEVEND_REGISTRY_BIN, registry_args(db, {"status"}), "; the status was not written whole\n"},
      {TEEVEND_REGISTRY_BIN, registry_args(db, {"prune", "--events-days", "30"}),
       "; not written there: Events older than 30 days removed: 0\n"},
      {TEEVEND_REPORT_BIN, {}, ""},
      {TEEVEND_REPORT_BIN, {"--csv"}, ""},
      {TEEVEND_REPORT_BIN, {"--range", "--registry", conninfo}, ""},
      {TEEVEND_REPORT_BIN, {"--range", "--registry", conninfo, "--csv"}, ""},
      {TEEVEND_REPORT_BIN, {"--help"}, "; the usage was not written whole\n"},
      {TEEVEND_REGISTRY_BIN, {"--version"}, "; the version was not written whole\n"},
      {TEEVEND_BIN, {"--help"}, "; the usage was not written whole\n"},
  };
  for (const Case& c : cases) {
    const std::string name = fs::path(c.program).filename().string();
    for (auto [fail, cause] : {std::pair{&output_into_full_device, "No space left on device"},
                               std::pair{&output_into_broken_pipe, "Broken pipe"}}) {
      SCOPED_TRACE(name + " " + ::testing::PrintToString(c.args) + ": " + cause);
      Failed r = run_failing(c.program, station, c.args, fail);
      EXPECT_EQ(r.status, 1) << r.err;
      // The report's own words: "could not write the report: <cause>".
      const std::string says =
          c.says.empty()
              ? name + ": could not write the report: write standard output: " + cause + "\n"
              : name + ": write standard output: " + cause + c.says;
      // Whatever came before (init's word on the schema), this last.
      EXPECT_TRUE(r.err.ends_with(says)) << r.err;
    }
  }
}

// The barcode's width and every file's name are checked before the
// tickets are issued: nothing is issued that cannot be printed.
TEST(ToolOutput, WhatCannotBePrintedIsRefusedBeforeAnythingIsIssued) {
  const std::string db = fresh_registry();
  struct Case {
    std::vector<std::string> args;
    std::string says;  // standard error, after "teevend-registry: " (its start, without "\n")
    int status;
    bool as_user_only = false;  // root may write any folder
  };
  const std::string long_name(251, 's');
  const Case cases[] = {
      // Too narrow at its dpi for the widest barcode of a ticket; what it
      // needs is the label's own to tell.
      {{"--labels", "l", "--width-mm", "24"}, "the barcode of ticket ", 2},
      {{"--labels", "l", "--dpi", "72"}, "the barcode of ticket ", 2},
      {{"--labels", "file"},
       "stat file/AAAAAAAAA2.png: Not a directory; nothing issued or printed\n",
       1},
      {{"--labels", "missing"},
       "stat missing: No such file or directory; nothing issued or printed\n",
       1},
      {{"--sheet", "folder.pdf"},
       "write folder.pdf: not a regular file; nothing issued or printed\n",
       2},
      {{"--sheet", "fifo.pdf"},
       "write fifo.pdf: not a regular file; nothing issued or printed\n",
       2},
      {{"--sheet", long_name + ".pdf"},
       "write " + long_name +
           ".pdf (and its scratch file): File name too long; nothing issued or "
           "printed\n",
       1},
      {{"--sheet", "missing/s.pdf"},
       "stat missing: No such file or directory; nothing issued or printed\n",
       1},
      {{"--sheet", "ro/s.pdf"},
       "write in ro: Permission denied; nothing issued or printed\n",
       1,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    if (c.as_user_only && geteuid() == 0) continue;
    TempDir dir;
    dir.write("file", "");
    ASSERT_EQ(mkdir(dir.file("l").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("folder.pdf").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("ro").c_str(), 0555), 0);
    ASSERT_EQ(mkfifo(dir.file("fifo.pdf").c_str(), 0644), 0);
    std::vector<std::string> args = {"issue", "--balls", "2", "--count", "5"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = testing::run_program(TEEVEND_REGISTRY_BIN, dir.path(), "",
                                       {.args = registry_args(db, args)});
    EXPECT_EQ(r.status, c.status);
    if (c.says.ends_with("\n")) {
      EXPECT_EQ(r.err, "teevend-registry: " + c.says);
    } else {
      EXPECT_TRUE(r.err.starts_with("teevend-registry: " + c.says)) << r.err;
      EXPECT_TRUE(r.err.ends_with(" within its margins; nothing issued or printed\n")) << r.err;
    }
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(issued(db), std::vector<std::string>{});
    EXPECT_TRUE(fs::is_empty(dir.file("l")));
  }
}

// A failure no check can foresee (the disk full under the sheet, after the
// labels): the files that are whole are named, and the tickets issued.
TEST(ToolOutput, APrintingFailureHalfWaySaysWhichFilesAreWhole) {
  const std::string db = fresh_registry();
  TempDir dir;
  ASSERT_EQ(mkdir(dir.file("l").c_str(), 0755), 0);
  // Room for a label, not for a page of them.
  static constexpr rlim_t kRoom = 4 * 1024;
  Child c(TEEVEND_REGISTRY_BIN, dir.path(),
          {.args = registry_args(
               db, {"issue", "--balls", "1", "--count", "3", "--labels", "l", "--sheet", "s.pdf"}),
           .before_exec = [] {
             if (dup2(1, 2) < 0) _exit(125);
             int fd = open("/dev/null", O_WRONLY);
             if (fd < 0 || dup2(fd, 1) < 0) _exit(125);
             rlimit limit{kRoom, RLIM_INFINITY};
             if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(125);
           }});
  c.close_input();
  EXPECT_EQ(testing::exit_code(c.wait(30000)), 1);
  const std::vector<std::string> tickets = issued(db);
  ASSERT_EQ(tickets.size(), 3u);
  EXPECT_NE(c.output().find(": File too large; the first 3 of the 4 files (l/"), std::string::npos)
      << c.output();
  EXPECT_NE(c.output().find(") are whole; the 3 tickets are issued: teevend-registry reprint "
                            "prints them again\n"),
            std::string::npos)
      << c.output();
  for (const std::string& t : tickets) EXPECT_TRUE(dir.exists("l/" + t + ".png")) << t;
  EXPECT_FALSE(dir.exists("s.pdf"));
  EXPECT_FALSE(dir.exists("s.pdf.tmp"));
}

// A long run tells how far it is when standard error is a terminal, and
// leaves its last figures on a line of their own.
TEST(ToolOutput, ALongRunTellsHowFarItIsOnATerminal) {
  const std::string db = fresh_registry();
  TempDir dir;
  ASSERT_EQ(mkdir(dir.file("l").c_str(), 0755), 0);
  const std::vector<std::string> args =
      registry_args(db, {"issue", "--balls", "1", "--count", "1200", "--labels", "l"});
  Child c(TEEVEND_REGISTRY_BIN, dir.path(), {.args = args, .pty = true, .error_to_output = true});
  EXPECT_EQ(testing::exit_code(c.wait(60000)), 0) << c.output();
  EXPECT_NE(c.output().find("\rteevend-registry: files printed "), std::string::npos);
  EXPECT_NE(c.output().find("\rteevend-registry: files printed 1200 of 1200\r\n"),
            std::string::npos);
  // Not on a file.
  RunResult r = testing::run_program(TEEVEND_REGISTRY_BIN, dir.path(), "", {.args = args});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace teevend
