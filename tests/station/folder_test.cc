// The station folder cannot fool or hang the station: the built program with
// a second station in its folder, record files that are no regular files, a
// scratch file that is a symlink, a trace that names a file of its own, and
// standard descriptors closed at its start.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/servcode.h"
#include "tests/support/tickets.h"

namespace teevend {
namespace {

namespace fs = std::filesystem;
using testing::Child;
using testing::RunResult;
using testing::split_lines;
using testing::TempDir;

const char kCfg[] = "port = sim\nclock = virtual\ntrace = trace.txt\nsim.reload = 0\n";
const char kPromptEnd[] = "e.g. 1 or 10 digits ==>";
const char kLogFailed[] = "ERROR: TICKET LOG FAILED! NOTHING DISPENSED\r\n";

std::string ticket(int i) {
  return testing::ticket(i, 'T');
}

// The exit status of a child that exited, or -1.
int exit_status(int wait_status) {
  return wait_status >= 0 && WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
}

// In the child, just before the program starts: the kernel's random source
// answers nothing (getrandom fails with ENOSYS, as under a jail that
// forbids it). A child that cannot be so confined does not run at all.
void no_random_source() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    _exit(125);
  }
}

// Without a random number of its own a start could not tell its claims
// from an earlier start's (the check of the log would never find a claim of
// an earlier run): the station refuses to start, before the banner, as for
// any other fault of its set-up.
TEST(StationFolder, AStationWithoutARandomSourceDoesNotStart) {
  TempDir dir;
  dir.write("TEEVEND.CFG", kCfg);
  RunResult r = testing::run_program(TEEVEND_BIN, dir.path(), ticket(1) + "\n",
                                     {.before_exec = no_random_source});
  ASSERT_NE(r.status, 125) << "the child could not be kept from its random source";
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "teevend: cannot draw this start's run number: the kernel's random source: Function "
            "not implemented; the station does not start\n");
  EXPECT_FALSE(dir.exists("trace.txt"));
  EXPECT_FALSE(dir.exists("TEEVEND.TXT"));
}

TEST(StationFolder, ASecondStationInTheSameFolderStopsBeforeTheBanner) {
  TempDir dir;
  dir.write("TEEVEND.CFG", kCfg);
  Child first(TEEVEND_BIN, dir.path());
  ASSERT_TRUE(first.wait_for(kPromptEnd)) << first.output();
  const std::string trace = dir.read("trace.txt");

  RunResult second = testing::run_program(TEEVEND_BIN, dir.path(), "1\n0123456781\n");
  EXPECT_EQ(second.status, 2);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "teevend: another station runs in this folder; only one may run here\n");
  EXPECT_EQ(dir.read("trace.txt"), trace);  // its port was never touched
  EXPECT_FALSE(dir.exists("TEEVEND.TXT"));

  // The first one goes on undisturbed; once it is gone, a station starts again.
  first.send("0123456781\n");
  first.close_input();
  EXPECT_EQ(exit_status(first.wait()), 0);
  EXPECT_EQ(dir.read("TEEVEND.TXT"), "---\r\n0123456781\r\n");
  RunResult third = testing::run_program(TEEVEND_BIN, dir.path(), "0123456781\n");
  EXPECT_EQ(third.status, 0) << third.err;
  EXPECT_NE(third.out.find("ERROR: TICKET ALREADY SCANNED!"), std::string::npos);
}

// A FIFO in a record file's place would block the station in its open, where
// not even a stop reaches it. It is refused at once like any file that cannot
// be read: no ticket is honoured without the log, and the station still stops
// on SIGTERM.
TEST(StationFolder, ARecordFileThatIsAFifoIsRefusedWithoutBlocking) {
  TempDir dir;
  dir.write("TEEVEND.CFG", kCfg);
  ASSERT_EQ(mkfifo(dir.file("TEEVEND.TXT").c_str(), 0644), 0);
  Child station(TEEVEND_BIN, dir.path());
  ASSERT_TRUE(station.wait_for(kPromptEnd)) << station.output();
  std::size_t from = station.output().size();
  station.send("0123456781\n");
  EXPECT_TRUE(station.wait_for(std::string(kLogFailed) + "---", from, 5000)) << station.output();
  station.signal(SIGTERM);
  EXPECT_EQ(exit_status(station.wait(5000)), 128 + SIGTERM);
  EXPECT_EQ(station.output().find("Dispensing"), std::string::npos);
}

// The settings file too: a FIFO there is a start-up fault, not a hang.
TEST(StationFolder, ASettingsFileThatIsAFifoStopsTheStart) {
  TempDir dir;
  ASSERT_EQ(mkfifo(dir.file("TEEVEND.CFG").c_str(), 0644), 0);
  Child station(TEEVEND_BIN, dir.path());
  EXPECT_EQ(exit_status(station.wait(5000)), 2);
  EXPECT_EQ(station.output(), "");
  EXPECT_EQ(dir.read("stderr.txt"), "teevend: open TEEVEND.CFG: not a regular file\n");
}

// A TEMP.TXT that is a symlink to the test-card file: the trim of a full log
// writes a new scratch file, so the test-card file is left alone and the log
// stays a file of its own.
TEST(StationFolder, TheScratchFileIsAlwaysMadeNew) {
  TempDir dir;
  dir.write("TEEVEND.CFG", kCfg);
  std::string log = "---\r\n";
  for (int i = 1; i <= 999; ++i) log += ticket(i) + "\r\n";
  dir.write("TEEVEND.TXT", log);
  dir.write("TEEVEND.INI", "---\r\nCARD000001\r\n");
  ASSERT_EQ(symlink("TEEVEND.INI", dir.file("TEMP.TXT").c_str()), 0);

  RunResult r = testing::run_program(TEEVEND_BIN, dir.path(), "0123456781\n" + ticket(500) + "\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(dir.read("TEEVEND.INI"), "---\r\nCARD000001\r\n");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir.file("TEEVEND.TXT"))));
  EXPECT_EQ(dir.read("TEEVEND.TXT"), log.substr(5) + "0123456781\r\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.file("TEMP.TXT"))));
  // The old ticket is a used ticket, not a test card.
  EXPECT_NE(r.out.find("ERROR: TICKET ALREADY SCANNED!"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("NOTE: TEST CARD SCANNED"), std::string::npos) << r.out;
}

// A trace on one of the station's own files, under any of its names, is a
// bad setting: the station does not start, and the file is untouched.
TEST(StationFolder, TheTraceMayNotBeAFileOfTheStation) {
  struct Case {
    std::string trace;  // the value; "@" stands for the folder's absolute path
    const char* own;
  };
  const Case cases[] = {
      {"TEEVEND.TXT", "TEEVEND.TXT"},
      {"./TEEVEND.INI", "TEEVEND.INI"},
      {"@/TEMP.TXT", "TEMP.TXT"},  // an absolute path into the folder
      {"sub/../TEEVEND.TXT", "TEEVEND.TXT"},
      {"alias/TEEVEND.INI", "TEEVEND.INI"},  // alias is a symlink to the folder
      {"link.txt", "TEEVEND.TXT"},           // a symlink to the log
      {"dangling.txt", "TEMP.TXT"},          // a symlink to a name still to be made
      {"hard.txt", "TEEVEND.TXT"},           // a hard link to the log
      {"@/cfg.txt", "TEEVEND.CFG"},          // a symlink to the settings
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    TempDir dir;
    std::string trace = c.trace;
    if (trace[0] == '@') trace = dir.path() + trace.substr(1);
    dir.write("TEEVEND.CFG", "clock = virtual\ntrace = " + trace + "\nport = sim\n");
    dir.write("TEEVEND.TXT", "---\r\n");
    dir.write("TEEVEND.INI", "---\r\n");
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
    ASSERT_EQ(symlink(".", dir.file("alias").c_str()), 0);
    ASSERT_EQ(symlink("TEEVEND.TXT", dir.file("link.txt").c_str()), 0);
    ASSERT_EQ(symlink("TEMP.TXT", dir.file("dangling.txt").c_str()), 0);
    ASSERT_EQ(link(dir.file("TEEVEND.TXT").c_str(), dir.file("hard.txt").c_str()), 0);
    ASSERT_EQ(symlink("TEEVEND.CFG", dir.file("cfg.txt").c_str()), 0);

    RunResult r = testing::run_program(TEEVEND_BIN, dir.path(), "1\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "teevend: TEEVEND.CFG:2: bad value for trace: '" + trace +
                         "' (it is the station's " + c.own +
                         "; the trace needs a file of its own)\n");
    EXPECT_EQ(dir.read("TEEVEND.TXT"), "---\r\n");
    EXPECT_EQ(dir.read("TEEVEND.INI"), "---\r\n");
    EXPECT_FALSE(dir.exists("TEMP.TXT"));
  }
}

// A trace in another folder, under a record file's name, is fine.
TEST(StationFolder, ATraceElsewhereMayHaveAnyName) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
  dir.write("TEEVEND.CFG",
            "port = sim\nclock = virtual\nsim.reload = 0\ntrace = sub/TEEVEND.TXT\n");
  RunResult r = testing::run_program(TEEVEND_BIN, dir.path(), "0123456781\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(dir.read("TEEVEND.TXT"), "---\r\n0123456781\r\n");
  EXPECT_NE(dir.read("sub/TEEVEND.TXT").find(" out 00\n"), std::string::npos);
}

void close_stdout() {
  close(1);
}
void close_stderr() {
  close(2);
}

// With standard output or standard error closed at the start, the trace is
// not opened in their place: it holds port accesses and nothing else.
// The trace may be a pipe that another program reads (the record files may
// not be one).
TEST(StationFolder, ATraceMayBeAPipe) {
  TempDir dir;
  ASSERT_EQ(mkfifo(dir.file("trace.fifo").c_str(), 0600), 0);
  int rd = open(dir.file("trace.fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(rd, 0);
  dir.write("TEEVEND.CFG", "port = sim\nclock = virtual\nsim.reload = 0\ntrace = trace.fifo\n");
  RunResult r = testing::run_program(TEEVEND_BIN, dir.path(), "1\n");
  EXPECT_EQ(r.status, 0) << r.err;
  std::string trace;
  char buf[4096];
  for (ssize_t n; (n = read(rd, buf, sizeof buf)) > 0;)
    trace.append(buf, static_cast<std::size_t>(n));
  close(rd);
  EXPECT_EQ(trace.substr(0, 9), "0 out 80\n") << trace;
  EXPECT_EQ(trace.substr(trace.size() - 12), "5000 out 00\n") << trace;
}

// A full log's trim waits until the ticket's balls are given; a stop in the
// middle of the request still makes it, once every line is off.
TEST(StationFolder, AStopMidRequestStillTrimsTheLog) {
  TempDir dir;
  dir.write("TEEVEND.CFG", "port = sim\ntrace = trace.txt\nsim.reload = 0\n");
  std::string log = "---\r\n";
  for (int i = 1; i <= 999; ++i) log += ticket(i) + "\r\n";
  dir.write("TEEVEND.TXT", log);
  Child station(TEEVEND_BIN, dir.path());
  ASSERT_TRUE(station.wait_for(kPromptEnd)) << station.output();
  station.send("N000000001\n");
  ASSERT_TRUE(station.wait_for("Solenoid 2 Energized!")) << station.output();
  station.signal(SIGTERM);
  EXPECT_EQ(exit_status(station.wait()), 128 + SIGTERM);
  std::string trace = dir.read("trace.txt");
  EXPECT_EQ(trace.substr(trace.size() - 8), " out 00\n") << trace;
  // The header went, the ticket came: 1000 lines, as after a whole request.
  EXPECT_EQ(dir.read("TEEVEND.TXT"), log.substr(5) + "N000000001\r\n");
  EXPECT_FALSE(dir.exists("TEMP.TXT"));
}

TEST(StationFolder, ClosedStandardDescriptorsGetNoFile) {
  for (void (*closing)() : {close_stdout, close_stderr}) {
    TempDir dir;
    dir.write("TEEVEND.CFG", kCfg);
    Child station(TEEVEND_BIN, dir.path(), {.before_exec = closing});
    station.send("1\n0123456781\n");
    station.close_input();
    EXPECT_EQ(exit_status(station.wait()), 0);
    const std::regex access("[0-9]+ (out|in) [0-9a-f]{2}");
    std::vector<std::string> lines = split_lines(dir.read("trace.txt"));
    EXPECT_GT(lines.size(), 10u);
    for (const std::string& l : lines) EXPECT_TRUE(std::regex_match(l, access)) << l;
    EXPECT_EQ(dir.read("TEEVEND.TXT"), "---\r\n0123456781\r\n");
  }
}

// The operator hears of what the customer's screen says went wrong: in the
// journal (standard error), with the file, the operation and the cause.
TEST(StationFolder, FailuresReachTheOperatorWithTheirCause) {
  TempDir dir;
  dir.write("TEEVEND.CFG", std::string(kCfg) + "sim.balls = 1000 0 1000 1000\n");
  ASSERT_EQ(mkdir(dir.file("TEEVEND.TXT").c_str(), 0755), 0);
  RunResult r = testing::run_program(TEEVEND_BIN, dir.path(), "0123456781\n1\n1\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(kLogFailed), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("teevend: ticket log: open TEEVEND.TXT: Is a directory; the ticket was "
                       "refused, nothing dispensed\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("teevend: hopper 2: refill: no ball at its gate after 15 polls; disabled "
                       "until the station restarts\n"),
            std::string::npos)
      << r.err;
}

// A folder the station cannot write is reported at start-up, and the station
// still serves digit keys.
void drop_to_nobody() {
  if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(125);
}

TEST(StationFolder, AFolderThatCannotBeWrittenIsReportedAtStartUp) {
  TempDir dir;
  dir.write("TEEVEND.CFG", "port = sim\nclock = virtual\nsim.reload = 0\n");
  // Root writes anywhere: the station runs as another user in a folder of root's.
  ASSERT_EQ(chmod(dir.path().c_str(), geteuid() == 0 ? 0755 : 0555), 0);
  Child st(TEEVEND_BIN, dir.path(), testing::ChildOptions{.before_exec = drop_to_nobody});
  ASSERT_TRUE(st.wait_for(kPromptEnd)) << st.output() << dir.read("stderr.txt");
  st.send("1\n");
  st.close_input();
  EXPECT_EQ(exit_status(st.wait()), 0);
  chmod(dir.path().c_str(), 0755);
  EXPECT_NE(st.output().find("Dispensing all 1 ball(s) requested."), std::string::npos);
  EXPECT_NE(dir.read("stderr.txt")
                .find("teevend: the station folder cannot be written (access .: Permission "
                      "denied): no ticket can be logged or test card saved; digit keys still "
                      "work\n"),
            std::string::npos)
      << dir.read("stderr.txt");
}

// A record file that is a symlink stays one: the trim replaces the file it
// leads to, through a scratch file beside that file.
TEST(StationFolder, TheTrimOfALinkedRecordFileKeepsTheLink) {
  std::string log = "---\r\n";
  for (int i = 1; i <= 1000; ++i) log += ticket(i) + "\r\n";
  const std::string cards = testing::record_text(
      {"---", "CARD000001", "CARD000002", "CARD000003", "CARD000004", "CARD000005"});
  struct Case {
    const char* name;
    std::string before, input, after;
  } cases[] = {
      {"TEEVEND.TXT", log, "N000000001\n", log.substr(5 + 12) + "N000000001\r\n"},
      {"TEEVEND.INI", cards, "605237\nCARD000006\n",
       testing::record_text(
           {"CARD000002", "CARD000003", "CARD000004", "CARD000005", "CARD000006"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir shared, dir;
    shared.write("records", c.before);
    ASSERT_EQ(symlink(shared.file("records").c_str(), dir.file(c.name).c_str()), 0);
    dir.write("TEEVEND.CFG",
              std::string(kCfg) + "servcode = " + testing::fast_servcode_hash("605237") + "\n");
    RunResult r = testing::run_program(TEEVEND_BIN, dir.path(), c.input);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(dir.file(c.name)));
    EXPECT_EQ(shared.read("records"), c.after);
    EXPECT_FALSE(dir.exists("TEMP.TXT"));
    EXPECT_FALSE(shared.exists("TEMP.TXT"));
  }
}

// Two stations never write one record file: a station whose ticket log
// leads to the log of another, or to one that another's log leads to, does
// not start.
TEST(StationFolder, TwoStationsNeverShareALog) {
  for (bool first_linked : {false, true}) {
    SCOPED_TRACE(first_linked ? "both linked" : "the first one's own log");
    TempDir shared, first_dir, second_dir;
    const TempDir& owner = first_linked ? shared : first_dir;
    owner.write("TEEVEND.TXT", "---\r\n");
    if (first_linked) {
      ASSERT_EQ(symlink(shared.file("TEEVEND.TXT").c_str(), first_dir.file("TEEVEND.TXT").c_str()),
                0);
    }
    ASSERT_EQ(symlink(owner.file("TEEVEND.TXT").c_str(), second_dir.file("TEEVEND.TXT").c_str()),
              0);
    first_dir.write("TEEVEND.CFG", kCfg);
    second_dir.write("TEEVEND.CFG", kCfg);
    Child first(TEEVEND_BIN, first_dir.path());
    ASSERT_TRUE(first.wait_for(kPromptEnd)) << first.output() << first_dir.read("stderr.txt");

    RunResult second = testing::run_program(TEEVEND_BIN, second_dir.path(), "0123456781\n");
    EXPECT_EQ(second.status, 2);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, "teevend: TEEVEND.TXT leads to " + owner.file("TEEVEND.TXT") +
                              ", which another station uses (it holds the folder " + owner.path() +
                              "); stations share tickets through the registry, not through a "
                              "file\n");
    EXPECT_FALSE(second_dir.exists("trace.txt"));  // its port was never touched

    first.send("0123456781\n");
    first.close_input();
    EXPECT_EQ(exit_status(first.wait()), 0);
    EXPECT_EQ(owner.read("TEEVEND.TXT"), "---\r\n0123456781\r\n");
  }
}

// A station file with a second name (a hard link, which no folder lock
// covers: the other name may be in another station's folder) stops the
// start, naming the file, before the port is touched; so does one that a
// symlink leads to.
TEST(StationFolder, AStationFileWithTwoNamesStopsTheStart) {
  struct Case {
    const char* name;
    bool through_symlink;
  } cases[] = {{"TEEVEND.TXT", false},    {"TEEVEND.INI", false}, {"TEEVEND.DB", false},
               {"TEEVEND.DB-wal", false}, {"TEEVEND.CFG", false}, {"TEEVEND.TXT", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.through_symlink ? " through a symlink" : ""));
    TempDir other, dir;
    if (std::string(c.name) != "TEEVEND.CFG") dir.write("TEEVEND.CFG", kCfg);
    other.write("file", std::string(c.name) == "TEEVEND.CFG" ? std::string(kCfg) : "---\r\n");
    ASSERT_EQ(link(other.file("file").c_str(), other.file("second").c_str()), 0);
    ASSERT_EQ(c.through_symlink ? symlink(other.file("file").c_str(), dir.file(c.name).c_str())
                                : link(other.file("file").c_str(), dir.file(c.name).c_str()),
              0);
    RunResult r = testing::run_program(TEEVEND_BIN, dir.path(), "0123456781\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("teevend: ") + c.name + " has " + (c.through_symlink ? "2" : "3") +
                         " names (hard links): another may be another station's file; give this "
                         "station a file of its own (a copy, then remove this name); stations "
                         "share tickets through the registry, not through a file\n");
    EXPECT_FALSE(dir.exists("trace.txt"));  // its port was never touched
    EXPECT_EQ(other.read("file"),
              std::string(c.name) == "TEEVEND.CFG" ? std::string(kCfg) : "---\r\n");
  }
}

// A settings file that is a symlink to a missing file (a disk not mounted
// yet) stops the start: every default would hold, the real port among them.
TEST(StationFolder, ADanglingSettingsLinkStopsTheStart) {
  TempDir dir;
  ASSERT_EQ(symlink(dir.file("disk/TEEVEND.CFG").c_str(), dir.file("TEEVEND.CFG").c_str()), 0);
  // Should the start go on, the default port is not to be had as nobody.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  RunResult r = testing::run_program(TEEVEND_BIN, dir.path(), "1\n",
                                     testing::ChildOptions{.before_exec = drop_to_nobody});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "teevend: TEEVEND.CFG: a symlink to " + dir.file("disk/TEEVEND.CFG") +
                       ", which does not exist; the station does not start without its "
                       "settings\n");
}

// A ticket log that is a symlink to a missing file refuses the ticket with
// that cause, and makes no file where it leads.
TEST(StationFolder, ADanglingTicketLogIsToldAsSuch) {
  TempDir dir, disk;
  ASSERT_EQ(symlink(disk.file("TEEVEND.TXT").c_str(), dir.file("TEEVEND.TXT").c_str()), 0);
  dir.write("TEEVEND.CFG", kCfg);
  RunResult r = testing::run_program(TEEVEND_BIN, dir.path(), "0123456781\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(kLogFailed), std::string::npos) << r.out;
  EXPECT_NE(
      r.err.find("teevend: ticket log: open TEEVEND.TXT: a symlink to " + disk.file("TEEVEND.TXT") +
                 ", which does not exist; the ticket was refused, nothing dispensed\n"),
      std::string::npos)
      << r.err;
  EXPECT_FALSE(disk.exists("TEEVEND.TXT"));
}

}  // namespace
}  // namespace teevend
