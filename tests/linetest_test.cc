// teevend-linetest on the simulated station: the eight lines in turn, the
// status bits until a key or input, and every line off at the end and at a
// stop; --off, which the service runs whenever the station has ended.
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/tickets.h"

namespace teevend {
namespace {

using testing::Child;
using testing::RunResult;
using testing::split_lines;
using testing::TempDir;
using Lines = std::vector<std::string>;

const std::string kVirtual =
    "port = sim\nclock = virtual\ntrace = trace.txt\nsim.loaded = 1 0 1 1\n";
const std::string kStatus =
    "  status 68:  bit7 0  SW4 1  SW3 1  SW2 0  SW1 1  bit2 0  bit1 0  bit0 0\n";

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

// Without a terminal it ends as soon as there is input, or none can come.
TEST(LineTest, EachLineForOneSecondThenTheStatusUntilInput) {
  for (const char* input : {"", "x\n"}) {
    SCOPED_TRACE(input);
    TempDir dir;
    dir.write("TEEVEND.CFG", kVirtual);
    RunResult r = testing::run_program(TEEVEND_LINETEST_BIN, dir.path(), input);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "TEEVEND line test, port = sim.\n\n"
              "Each output line on for one second:\n"
              "  line 1 (pin 2) on: hopper 1\n"
              "  line 2 (pin 3) on: hopper 2\n"
              "  line 3 (pin 4) on: hopper 3\n"
              "  line 4 (pin 5) on: hopper 4\n"
              "  line 5 (pin 6) on: solenoid phase\n"
              "  line 6 (pin 7) on: alert\n"
              "  line 7 (pin 8) on: reduced capacity\n"
              "  line 8 (pin 9) on: switch reading\n"
              "All lines off.\n\n"
              "Status inputs once a second, 1 = a ball at the gate; SW1 pin 15 (hopper 1), "
              "SW2 pin 13 (hopper 2), SW3 pin 12 (hopper 3), SW4 pin 10 (hopper 4).\n"
              "Ends when input arrives or the input ends.\n" +
                  kStatus + "Line test done; all lines off.\n");
    EXPECT_EQ(split_lines(dir.read("trace.txt")),
              (Lines{"0 out 01", "1000 out 02", "2000 out 04", "3000 out 08", "4000 out 10",
                     "5000 out 20", "6000 out 40", "7000 out 80", "8000 out 00", "8000 in 68",
                     "8000 out 00"}));
    EXPECT_NE(r.err.find("SIMULATED"), std::string::npos);
  }
}

TEST(LineTest, StatusIsShownOnceASecondUntilInputArrives) {
  TempDir dir;
  dir.write("TEEVEND.CFG", kVirtual);
  Child test(TEEVEND_LINETEST_BIN, dir.path());
  ASSERT_TRUE(test.wait_for(kStatus + kStatus, 0, 3000)) << test.output();
  test.send("\n");
  int status = test.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_GE(count(test.output(), kStatus), 2u);
  EXPECT_LE(count(test.output(), kStatus), 3u);
  std::string trace = dir.read("trace.txt");
  EXPECT_TRUE(trace.ends_with("\n8000 in 68\n8000 out 00\n")) << trace;
}

// A stop while a line is on (the real clock) or while the status is shown.
TEST(LineTest, StopSwitchesEveryLineOff) {
  struct Case {
    std::string cfg, marker, lines_before;
  };
  for (const Case& c :
       {Case{"port = sim\ntrace = trace.txt\n", "line 3 (pin 4) on: hopper 3\n", "04"},
        Case{kVirtual, kStatus, "00"}}) {
    SCOPED_TRACE(c.marker);
    TempDir dir;
    dir.write("TEEVEND.CFG", c.cfg);
    Child test(TEEVEND_LINETEST_BIN, dir.path());
    ASSERT_TRUE(test.wait_for(c.marker, 0, 5000)) << test.output();
    testing::sleep_ms(300);
    test.signal(SIGTERM);
    int status = test.wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
    Lines trace = split_lines(dir.read("trace.txt"));
    ASSERT_GE(trace.size(), 2u);
    EXPECT_EQ(trace.back().substr(trace.back().find(' ')), " out 00");
    std::size_t before = trace.size() - 2;
    while (before > 0 && trace[before].find(" out ") == std::string::npos) --before;
    EXPECT_EQ(trace[before].substr(trace[before].size() - 2), c.lines_before) << trace[before];
    EXPECT_NE(test.output().find("Line test stopped; all lines off.\n"), std::string::npos);
  }
}

// Every other signal that would end it by default stops it the same way; a
// crash signal switches every line off as its last act and ends it.
TEST(LineTest, OtherStopAndCrashSignalsSwitchEveryLineOff) {
  for (int sig : {SIGUSR2, SIGRTMIN, SIGSEGV, SIGABRT}) {
    SCOPED_TRACE(sig);
    const bool crash = sig == SIGSEGV || sig == SIGABRT;
    TempDir dir;
    dir.write("TEEVEND.CFG", "port = sim\ntrace = trace.txt\n");
    Child test(TEEVEND_LINETEST_BIN, dir.path(), {.before_exec = testing::without_core_dump});
    ASSERT_TRUE(test.wait_for("line 3 (pin 4) on: hopper 3\n", 0, 5000)) << test.output();
    testing::sleep_ms(300);
    test.signal(sig);
    int status = test.wait();
    if (crash) {
      ASSERT_TRUE(WIFSIGNALED(status));
      EXPECT_EQ(WTERMSIG(status), sig);
    } else {
      ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
      EXPECT_EQ(WEXITSTATUS(status), 128 + sig);
      EXPECT_NE(test.output().find("Line test stopped; all lines off.\n"), std::string::npos);
    }
    Lines trace = split_lines(dir.read("trace.txt"));
    ASSERT_GE(trace.size(), 2u);
    EXPECT_EQ(trace.back().substr(trace.back().find(' ')), " out 00");
    EXPECT_EQ(trace[trace.size() - 2].substr(trace[trace.size() - 2].find(' ')), " out 04");
  }
}

// On a terminal any key ends it, at once and without echo; the terminal is
// left as it was.
TEST(LineTest, AnyKeyEndsItOnATerminal) {
  TempDir dir;
  dir.write("TEEVEND.CFG", kVirtual);
  int master = -1, slave = -1;
  termios mode{};
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  tcgetattr(slave, &mode);
  close(slave);
  close(master);
  Child test(TEEVEND_LINETEST_BIN, dir.path(), {.pty = true, .mode = &mode});
  ASSERT_TRUE(test.wait_for("Press any key to end.")) << test.output();
  ASSERT_TRUE(test.wait_for("  status 68:")) << test.output();
  test.send("#");  // no Enter
  int status = test.wait(3000);
  ASSERT_TRUE(WIFEXITED(status)) << test.output();
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(test.output().find('#'), std::string::npos) << test.output();
  EXPECT_NE(test.output().find("Line test done; all lines off.\r\n"), std::string::npos);
  termios after{};
  tcgetattr(test.terminal(), &after);
  EXPECT_EQ(after.c_lflag, mode.c_lflag);
  EXPECT_EQ(after.c_iflag, mode.c_iflag);
  EXPECT_EQ(after.c_cc[VMIN], mode.c_cc[VMIN]);
  std::string trace = dir.read("trace.txt");
  EXPECT_TRUE(trace.ends_with("\n8000 in 68\n8000 out 00\n")) << trace;
}

// --off writes 0 to the port the settings name, and nothing else; it needs
// no station before it and leaves the console alone.
TEST(LineTestOff, WritesZeroToThePort) {
  TempDir dir;
  dir.write("TEEVEND.CFG", "port = sim\nclock = virtual\ntrace = trace.txt\n");
  RunResult r = testing::run_program(TEEVEND_LINETEST_BIN, dir.path(), "", {.args = {"--off"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(dir.read("trace.txt"), "0 out 00\n");
  EXPECT_TRUE(r.err.ends_with("teevend-linetest: every line off, port = sim\n")) << r.err;
}

// For ChildOptions::before_exec: standard error is the journal, as systemd
// tells a service whose standard error it connected there (JOURNAL_STREAM is
// that stream's device and inode).
void error_is_the_journal() {
  struct stat st {};
  if (fstat(2, &st) != 0) _exit(127);
  setenv("JOURNAL_STREAM", (std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)).c_str(),
         1);
}

// JOURNAL_STREAM naming some other stream: standard error was sent elsewhere.
void journal_is_another_stream() {
  setenv("JOURNAL_STREAM", "1:1", 1);
}

// Under the journal each line says its priority; a failure is an error, the
// lines' switching off a notice. Anywhere else the text is as it always was.
TEST(LineTestOff, TellsTheJournalEachLinesPriority) {
  struct Case {
    void (*before_exec)();
    const char* settings;
    int status;
    const char* err;
  } cases[] = {
      {error_is_the_journal, "port = sim\nclock = virtual\n", 0,
       "<5>teevend-linetest: every line off, port = sim\n"},
      // A port that cannot be opened is an error; a fault in the settings,
      // told after the write, a warning. (A path that does not exist: no
      // device of this machine's is opened.)
      {error_is_the_journal, "port = ppdev /nonexistent/parport0\n", 2,
       "<3>teevend-linetest: cannot open the parallel port /nonexistent/parport0"},
      {error_is_the_journal, "port = sim\nclock = virtual\nservice.timout = 30\n", 2,
       "<4>teevend-linetest: TEEVEND.CFG:3: unknown key 'service.timout'"},
      {journal_is_another_stream, "port = sim\nclock = virtual\n", 0,
       "teevend-linetest: every line off, port = sim\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    TempDir dir;
    dir.write("TEEVEND.CFG", c.settings);
    RunResult r = testing::run_program(TEEVEND_LINETEST_BIN, dir.path(), "",
                                       {.args = {"--off"}, .before_exec = c.before_exec});
    EXPECT_EQ(r.status, c.status) << r.err;
    std::string err = r.err;
    // Every line starts with a priority, or none does.
    for (std::size_t at = 0; at < err.size(); at = err.find('\n', at) + 1) {
      EXPECT_EQ(err.compare(at, 1, "<") == 0, c.before_exec == error_is_the_journal) << err;
      if (err.find('\n', at) == std::string::npos) break;
    }
    EXPECT_NE(err.find(c.err), std::string::npos) << err;
  }
}

// A station that no handler could stop (SIGKILL; 32 and 33, which the C
// library keeps for itself and lets no program catch) dies with its lines as
// they were; --off, run after it as the service runs it, switches them off.
TEST(LineTestOff, SwitchesOffWhatAKilledStationLeftOn) {
  for (int sig : {SIGKILL, 32, 33}) {
    SCOPED_TRACE(sig);
    TempDir dir;
    dir.write("TEEVEND.CFG", "port = sim\ntrace = trace.txt\n");
    Child station(TEEVEND_BIN, dir.path(), {.before_exec = testing::without_core_dump});
    station.send("0123456784\n");
    ASSERT_TRUE(station.wait_for("Solenoid 2 Energized!")) << station.output();
    testing::sleep_ms(300);
    station.signal(sig);
    int status = station.wait();
    ASSERT_TRUE(WIFSIGNALED(status)) << "exited with " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), sig);
    Lines trace = split_lines(dir.read("trace.txt"));
    ASSERT_FALSE(trace.empty());
    EXPECT_TRUE(trace.back().ends_with(" out 12")) << trace.back();

    RunResult r = testing::run_program(TEEVEND_LINETEST_BIN, dir.path(), "", {.args = {"--off"}});
    EXPECT_EQ(r.status, 0) << r.err;
    Lines after = split_lines(dir.read("trace.txt"));
    ASSERT_EQ(after.size(), trace.size() + 1);
    EXPECT_TRUE(after.back().ends_with(" out 00")) << after.back();
  }
}

// TEEVEND.CFG as a careless edit leaves it, which the station refuses at
// every start: --off still reaches the port that the good lines name (the
// default one when none does), writes 0, and only then tells what is wrong,
// with exit status 2 so that the journal shows it.
TEST(LineTestOff, WritesZeroWhateverElseTheSettingsHold) {
  const std::string port = "port = sim\ntrace = trace.txt\n";
  struct Case {
    const char* name;
    std::string cfg;
    std::string told;
  };
  const Case cases[] = {
      {"a typo", port + "service.timout = 30\n", "TEEVEND.CFG:3: unknown key 'service.timout'"},
      {"service.timeout = 0", "service.timeout = 0\n" + port,
       "TEEVEND.CFG:1: bad value for service.timeout: '0'"},
      {"a refused servcode", port + "servcode = 605237\n",
       "TEEVEND.CFG:3: bad value for servcode (the service code's hash"},
      {"a line without '='", "port sim\n" + port, "TEEVEND.CFG:1: expected a line 'key = value'"},
      {"bad values around the port", "clock = virtual\nsim.loaded = 2 2 2 2\n" + port,
       "TEEVEND.CFG:2: bad value for sim.loaded"},
      {"a key given twice", port + "port = ppdev\n", "'port' given twice"},
      {"a glued comment", port + "audit.days = 30#days\n", "a '#' straight after the value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("TEEVEND.CFG", c.cfg);
    RunResult station = testing::run_program(TEEVEND_BIN, dir.path(), "");
    EXPECT_EQ(station.status, 2) << "the station takes the file: " << station.err;
    RunResult r = testing::run_program(TEEVEND_LINETEST_BIN, dir.path(), "", {.args = {"--off"}});
    EXPECT_EQ(r.status, 2) << r.err;
    Lines trace = split_lines(dir.read("trace.txt"));
    ASSERT_EQ(trace.size(), 1u);
    EXPECT_TRUE(trace[0].ends_with(" out 00")) << trace[0];
    std::size_t off = r.err.find("teevend-linetest: every line off, port = sim\n");
    std::size_t told = r.err.find(c.told);
    EXPECT_NE(off, std::string::npos) << r.err;
    EXPECT_NE(told, std::string::npos) << r.err;
    EXPECT_LT(off, told) << "the fault is told once the lines are off: " << r.err;
  }
}

// A trace that is one of the station's own files is left out: the record is
// never written as a trace.
TEST(LineTestOff, NeverTracesIntoAStationFile) {
  TempDir dir;
  dir.write("TEEVEND.TXT", "---\r\n");
  dir.write("TEEVEND.CFG", "port = sim\ntrace = ./TEEVEND.TXT\n");
  RunResult r = testing::run_program(TEEVEND_LINETEST_BIN, dir.path(), "", {.args = {"--off"}});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(dir.read("TEEVEND.TXT"), "---\r\n");
  EXPECT_NE(r.err.find("every line off, port = sim\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("bad value for trace: './TEEVEND.TXT' (it is the station's TEEVEND.TXT"),
            std::string::npos)
      << r.err;
}

// Where not even the port can be read, the default port is the one switched
// off. This machine has none, so its absence is what is told; where one
// exists the test is left out, as no test drives a real port.
TEST(LineTestOff, WithoutAPortSettingTheDefaultPortIsSwitchedOff) {
  if (std::filesystem::exists("/dev/parport0")) GTEST_SKIP() << "a real port is there";
  struct Case {
    const char* name;
    void (*make)(TempDir& dir);
    std::string told;
  } cases[] = {
      {"a dangling symlink",
       [](TempDir& d) {
         std::filesystem::create_symlink(d.file("gone/TEEVEND.CFG"), d.file("TEEVEND.CFG"));
       },
       "TEEVEND.CFG: a symlink to "},
      {"a folder", [](TempDir& d) { std::filesystem::create_directory(d.file("TEEVEND.CFG")); },
       "open TEEVEND.CFG: Is a directory"},
      {"a bad port line", [](TempDir& d) { d.write("TEEVEND.CFG", "port = sim1\n"); },
       "TEEVEND.CFG:1: bad value for port: 'sim1'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.make(dir);
    RunResult r = testing::run_program(TEEVEND_LINETEST_BIN, dir.path(), "", {.args = {"--off"}});
    EXPECT_EQ(r.status, 2) << r.err;
    std::size_t port = r.err.find(
        "teevend-linetest: cannot open the parallel port /dev/parport0: No such file or "
        "directory.");
    std::size_t told = r.err.find("teevend-linetest: " + c.told);
    EXPECT_NE(port, std::string::npos) << r.err;
    EXPECT_NE(told, std::string::npos) << r.err;
    EXPECT_LT(port, told) << r.err;
  }
}

// Where it cannot reach the port it says why and fails. A station that still
// holds the folder is waited for a while, never for ever: then its lines go
// off all the same.
TEST(LineTestOff, FailsClearlyWithoutThePort) {
  TempDir dir;
  dir.write("TEEVEND.CFG", "port = ppdev " + dir.file("no-such-parport") + "\n");
  RunResult r = testing::run_program(TEEVEND_LINETEST_BIN, dir.path(), "", {.args = {"--off"}});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("teevend-linetest: cannot open the parallel port " +
                       dir.file("no-such-parport") + ": No such file or directory."),
            std::string::npos)
      << r.err;

  dir.write("TEEVEND.CFG", "port = sim\ntrace = trace.txt\n");
  Child station(TEEVEND_BIN, dir.path());
  ASSERT_TRUE(station.wait_for("==>")) << station.output();
  const auto before = std::chrono::steady_clock::now();
  r = testing::run_program(TEEVEND_LINETEST_BIN, dir.path(), "", {.args = {"--off"}});
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - before)
                        .count();
  EXPECT_EQ(r.status, 2);
  EXPECT_GE(took, 1900);
  EXPECT_LT(took, 10000);
  EXPECT_TRUE(r.err.ends_with(
      "teevend-linetest: every line off, port = sim\n"
      "teevend-linetest: another station still holds this folder after 2 s: its lines were "
      "switched off all the same\n"))
      << r.err;
  EXPECT_TRUE(dir.read("trace.txt").ends_with(" out 00\n"));
  station.signal(SIGTERM);
  EXPECT_EQ(testing::exit_code(station.wait()), 128 + SIGTERM);
}

}  // namespace
}  // namespace teevend
