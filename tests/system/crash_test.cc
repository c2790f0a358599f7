// Crashes: the built station is killed (SIGKILL) at many points of a long run
// of tickets in virtual time, its ticket log near 1000 lines so that nearly
// every ticket trims it, and started again in the same folder. Every ticket
// that had reached dispensing (a release pulse in the trace) is refused when
// scanned again, and both record files still read: every line is the header
// or a whole ticket, in the order the tickets were honoured. A ticket's trim
// comes after its balls, so a kill between them leaves one line over 1000,
// which the next ticket's trim takes off.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/tickets.h"

namespace teevend {
namespace {

using testing::Child;
using testing::count;
using testing::RunResult;
using testing::TempDir;
using testing::whole_lines;
using Lines = std::vector<std::string>;

constexpr const char* kConfig =
    "port = sim\nclock = virtual\ntrace = trace.txt\nsim.reload = 0\n"
    "sim.balls = 100000 100000 100000 100000\n";
// The same, with the trace written to a pipe.
constexpr const char* kPipeConfig =
    "port = sim\nclock = virtual\ntrace = trace.fifo\nsim.reload = 0\n"
    "sim.balls = 100000 100000 100000 100000\n";
constexpr const char* kRefused = "ERROR: TICKET ALREADY SCANNED!\r\n";

// Ticket number n of the run: "K", eight digits, and a last digit 1 to 4, so
// that every ticket is one dispensing cycle on four working hoppers.
std::string ticket(int n) {
  return testing::ticket_for('K', n, n % 4 + 1);
}

std::string prefilled(int n) {
  return testing::ticket(n, 'P');
}

std::vector<int> trace_writes(const std::string& trace) {
  std::vector<int> writes;
  for (const std::string& line : testing::split_lines(trace)) {
    unsigned byte;
    long long ms;
    char dir[4];
    if (std::sscanf(line.c_str(), "%lld %3s %x", &ms, dir, &byte) == 3 &&
        std::string(dir) == "out") {
      writes.push_back(static_cast<int>(byte));
    }
  }
  return writes;
}

// Dispensing cycles in a trace that reached a release pulse: a cycle begins
// when line 5 comes on and has reached dispensing once a hopper line is on
// with it. Each ticket of the run is one cycle, in the order scanned. A last
// trace line cut by the kill is not counted.
int dispensing_cycles(const std::string& trace) {
  std::string whole = trace.substr(0, trace.rfind('\n') + 1);
  int cycles = 0;
  bool in_cycle = false, pulsed = false;
  for (int byte : trace_writes(whole)) {
    bool line5 = (byte & 0x10) != 0;
    if (line5 && !in_cycle) pulsed = false;
    in_cycle = line5;
    if (line5 && (byte & 0x0F) != 0 && !pulsed) {
      pulsed = true;
      ++cycles;
    }
  }
  return cycles;
}

// The station program started in `dir` on the tokens of `input`; standard
// output and error go to `io`.
std::unique_ptr<Child> start_station(const TempDir& dir, const TempDir& io,
                                     const std::string& input) {
  io.write("stdin", input);
  return std::make_unique<Child>(TEEVEND_BIN, dir.path(),
                                 testing::ChildOptions{.input_file = io.file("stdin"),
                                                       .output_file = io.file("stdout"),
                                                       .error_to_output = true});
}

void sleep_us(long us) {
  timespec ts{us / 1000000, (us % 1000000) * 1000};
  while (nanosleep(&ts, &ts) != 0) {
  }
}

// Kills the station after `delay_us`; true when the kill landed (the program
// had not yet run through its input).
bool kill_after(Child& station, long delay_us) {
  sleep_us(delay_us);
  station.signal(SIGKILL);
  int status = station.wait(-1, false);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// The size of a file in `dir`, or -1 when there is none.
long size_of(const TempDir& dir, const char* name) {
  struct stat st;
  return stat(dir.file(name).c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// Kills the station once `reached` holds (it looks at the files of the
// folder), or after 30 s without. The folder is watched with inotify, so the
// test sleeps until the station writes; the kill lands a little after that
// point of the run.
bool kill_when(Child& station, const TempDir& dir, const std::function<bool()>& reached) {
  int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd >= 0) inotify_add_watch(fd, dir.path().c_str(), IN_MODIFY | IN_CREATE | IN_MOVED_TO);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    if (reached() || std::chrono::steady_clock::now() > give_up) break;
    if (station.exited()) {  // it ran through
      if (fd >= 0) close(fd);
      return false;
    }
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, fd >= 0 ? 20 : 1);
    char events[4096];
    while (fd >= 0 && read(fd, events, sizeof events) > 0) {
    }
  }
  if (fd >= 0) close(fd);
  return kill_after(station, 0);
}

// Kills the station once its trace has grown to `bytes` or more.
bool kill_at_trace_size(Child& station, const TempDir& dir, long bytes) {
  return kill_when(station, dir, [&] { return size_of(dir, "trace.txt") >= bytes; });
}

// Kills the station while it waits to write a trace line, right after a port
// write: its trace is a pipe of one page that the test stops reading after
// `bytes`, so the station stops a page further on, wherever in a dispensing
// cycle that is. The whole trace is left in `*trace`.
bool kill_blocked_on_trace(const TempDir& dir, const TempDir& io, const std::string& input,
                           long bytes, std::string* trace) {
  const std::string fifo = dir.file("trace.fifo");
  trace->clear();
  if (mkfifo(fifo.c_str(), 0600) != 0) return false;
  int rd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  const int page = static_cast<int>(sysconf(_SC_PAGESIZE));
  fcntl(rd, F_SETPIPE_SZ, page);
  dir.write("TEEVEND.CFG", kPipeConfig);
  std::unique_ptr<Child> station = start_station(dir, io, input);
  auto drain = [&] {
    char buf[4096];
    ssize_t n;
    while ((n = read(rd, buf, sizeof buf)) > 0) trace->append(buf, static_cast<std::size_t>(n));
  };
  bool ran_through = false;
  for (int polls = 0; static_cast<long>(trace->size()) < bytes && !ran_through && polls < 2000;
       ++polls) {
    pollfd p{rd, POLLIN, 0};
    poll(&p, 1, 5);
    char buf[512];
    std::size_t want = std::min<std::size_t>(sizeof buf, bytes - trace->size());
    ssize_t n = read(rd, buf, want);
    if (n > 0) trace->append(buf, static_cast<std::size_t>(n));
    ran_through = station->exited();
  }
  // Wait, a millisecond at a time, until the station blocks on the full
  // pipe (the kernel says so, or the pipe stops filling), or has run through
  // its input; at most a second.
  const std::string wchan = "/proc/" + std::to_string(station->pid()) + "/wchan";
  for (int waited = 0, still = 0, last = -1; !ran_through && waited < 1000 && still < 5; ++waited) {
    sleep_us(1000);
    int avail = 0;
    ioctl(rd, FIONREAD, &avail);
    still = avail == last ? still + 1 : 0;
    last = avail;
    std::ifstream in(wchan);
    std::string where;
    in >> where;
    if (where.find("pipe_write") != std::string::npos) break;
    ran_through = station->exited();
  }
  bool killed = !ran_through && kill_after(*station, 0);
  drain();
  close(rd);
  std::remove(fifo.c_str());
  dir.write("TEEVEND.CFG", kConfig);
  return killed;
}

long run_us(const TempDir& dir, const std::string& input) {
  TempDir io;
  auto t0 = std::chrono::steady_clock::now();
  int status = start_station(dir, io, input)->wait(-1, false);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << io.read("stdout");
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                               t0)
      .count();
}

// What the kills landed on, for the note on the run.
struct Landing {
  int kills = 0;
  int blocked_on_trace = 0;  // kills of a station held at a full trace pipe
  int before_first_log = 0;  // no ticket of the run logged yet
  int mid_trim = 0;          // the scratch file of a trim left behind
  int untrimmed = 0;         // the log one line over, its last trim not made
  int mid_dispense = 0;      // a port line still on in the trace
  int dispensed = 0;         // tickets that had reached dispensing, all scanned again
};

// Starts the station again after a kill: every ticket of `rescan` is refused
// and nothing moves for it; the one new ticket `fresh` is honoured.
void restart_and_rescan(const TempDir& dir, const Lines& rescan, const std::string& fresh) {
  std::remove(dir.file("trace.txt").c_str());
  Lines input = rescan;
  input.push_back(fresh);
  RunResult r = testing::run_program(TEEVEND_BIN, dir.path(), testing::scan_script(input));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count(r.out, kRefused), static_cast<long>(rescan.size())) << r.out;
  // Only the fresh ticket dispenses.
  EXPECT_EQ(count(r.out, "Dispensing all"), 1) << r.out;
  EXPECT_EQ(dispensing_cycles(dir.read("trace.txt")), 1);
}

class CrashTest : public ::testing::Test {
 protected:
  std::mt19937 rng{20240611};
  long delay(long max_us) { return std::uniform_int_distribution<long>(0, max_us)(rng); }
};

// A log of 985 lines: the first tickets append, every later one trims.
TEST_F(CrashTest, KillAtManyPointsOfALongRunWithTrims) {
  constexpr int kRounds = 300;
  constexpr int kPerRound = 16;
  TempDir dir;
  dir.write("TEEVEND.CFG", kConfig);
  Lines model = {"---"};  // every line the log has had, in order
  for (int i = 1; i <= 984; ++i) model.push_back(prefilled(i));
  {
    std::string raw;
    for (const std::string& l : model) raw += l + "\r\n";
    dir.write("TEEVEND.TXT", raw);
    dir.write("TEEVEND.INI", "---\r\n");
  }
  auto last_lines = [&model](std::ptrdiff_t n = 1000) {
    return Lines(model.end() - std::min<std::ptrdiff_t>(model.size(), n), model.end());
  };

  // How long one round takes when nobody kills it, in a copy of the folder.
  long round_us = 0, trace_bytes = 0;
  {
    TempDir copy;
    copy.write("TEEVEND.CFG", kConfig);
    copy.write("TEEVEND.TXT", dir.read("TEEVEND.TXT"));
    Lines tokens;
    for (int i = 0; i < kPerRound; ++i)
      tokens.push_back(std::string("C").append(ticket(i).substr(1)));
    round_us = run_us(copy, testing::scan_script(tokens));
    trace_bytes = static_cast<long>(copy.read("trace.txt").size());
  }

  Landing at;
  int next = 0;
  std::vector<std::string> honoured;  // every ticket that reached dispensing
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // A round is killed after a random delay, or once its trace has reached
    // a random point, or while it is blocked on its trace in a pipe (a round
    // four times as long, since the pipe holds a page). Some rounds get
    // through all their tickets.
    const int mode = round % 3;
    const int per_round = mode == 2 ? 4 * kPerRound : kPerRound;
    Lines tokens;
    for (int i = 0; i < per_round; ++i) tokens.push_back(ticket(next + i));
    next += per_round;

    std::remove(dir.file("trace.txt").c_str());
    TempDir io;
    bool killed;
    std::string trace;
    if (mode == 2) {
      killed = kill_blocked_on_trace(dir, io, testing::scan_script(tokens), delay(3 * trace_bytes),
                                     &trace);
      at.blocked_on_trace += killed;
    } else {
      std::unique_ptr<Child> station = start_station(dir, io, testing::scan_script(tokens));
      killed = mode == 0 ? kill_after(*station, delay(round_us * 11 / 10))
                         : kill_at_trace_size(*station, dir, 1 + delay(trace_bytes));
      trace = dir.read("trace.txt");
    }
    at.kills += killed;

    // The log: whole lines, the last 1000 of all it has held (1001 when the
    // kill came before the last ticket's trim), and this run's tickets
    // appended in the order scanned.
    Lines log;
    ASSERT_TRUE(whole_lines(dir.read("TEEVEND.TXT"), &log)) << "a torn line after a kill";
    ASSERT_FALSE(log.empty());
    auto it = std::find(tokens.begin(), tokens.end(), log.back());
    int logged = it == tokens.end() ? 0 : static_cast<int>(it - tokens.begin()) + 1;
    model.insert(model.end(), tokens.begin(), tokens.begin() + logged);
    const bool untrimmed = killed && log.size() == 1001 && log == last_lines(1001);
    if (!untrimmed) {
      ASSERT_EQ(log, last_lines());
    }
    if (killed) at.untrimmed += untrimmed;
    EXPECT_EQ(dir.read("TEEVEND.INI"), "---\r\n");

    int dispensed = dispensing_cycles(dir.read("trace.txt"));
    ASSERT_LE(dispensed, logged) << "a ticket dispensed before it was logged";
    std::vector<int> writes = trace_writes(trace.substr(0, trace.rfind('\n') + 1));
    if (killed) {
      at.before_first_log += logged == 0;
      at.mid_trim += dir.exists("TEMP.TXT");
      at.mid_dispense += !writes.empty() && writes.back() != 0;
    }
    at.dispensed += dispensed;

    Lines rescan(tokens.begin(), tokens.begin() + dispensed);
    honoured.insert(honoured.end(), rescan.begin(), rescan.end());
    std::string fresh = std::string("F").append(ticket(round).substr(1));
    restart_and_rescan(dir, rescan, fresh);
    model.push_back(fresh);
    ASSERT_TRUE(whole_lines(dir.read("TEEVEND.TXT"), &log));
    ASSERT_EQ(log, last_lines());
    ASSERT_FALSE(dir.exists("TEMP.TXT"));
  }

  // Every honoured ticket still among the log's 1000 lines is refused.
  Lines recent;
  Lines in_log = last_lines();
  for (const std::string& t : honoured) {
    if (std::find(in_log.begin(), in_log.end(), t) != in_log.end()) recent.push_back(t);
  }
  RunResult r = testing::run_program(TEEVEND_BIN, dir.path(), testing::scan_script(recent));
  EXPECT_EQ(count(r.out, kRefused), static_cast<long>(recent.size()));

  EXPECT_GE(at.kills, kRounds / 3);
  EXPECT_GT(at.blocked_on_trace, 0);  // a trace on a pipe holds the station mid-cycle
  EXPECT_GT(at.dispensed, 0);
  std::cout << "[ figures  ] kill points: " << at.kills << " (round of " << kPerRound
            << " tickets: " << round_us << " us); before the first log: " << at.before_first_log
            << ", inside a trim (scratch file left): " << at.mid_trim
            << ", before a trim (one line over): " << at.untrimmed
            << ", inside a dispensing cycle: " << at.mid_dispense
            << "; tickets that had reached dispensing, all refused again: " << at.dispensed
            << "; tickets scanned: " << next << "\n";
}

// A station with no record files: the kill may land while either file is
// being created. Each round kills it after a random time within an uncut
// run's, or at an event of its run: once its trace has reached a size (up to
// three quarters of an uncut run's), once a record file is made, or once the
// ticket log has its header or its first ticket. Its input stays open, so
// that after the tickets it waits at the prompt: a kill that comes late,
// on a busy machine, still lands.
TEST_F(CrashTest, KillWhileTheRecordFilesAreCreated) {
  constexpr int kRounds = 40;
  const Lines tokens = {ticket(1), ticket(2), ticket(3)};
  long trace_bytes = 0, round_us = 0;
  {
    TempDir copy;
    copy.write("TEEVEND.CFG", kConfig);
    round_us = run_us(copy, testing::scan_script(tokens));
    trace_bytes = size_of(copy, "trace.txt");
  }
  const long header = 5, line = 12;  // "---" and a ticket, each with CR LF
  int kills = 0;
  int by_logged[5] = {};  // kills by the lines of the log: none yet (0), the header (1), ...
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir dir;
    dir.write("TEEVEND.CFG", kConfig);
    TempDir io;
    std::function<bool()> reached;
    long bytes = 0;
    switch (round % 6) {
      case 0:
      case 1:  // a time: see below
        break;
      case 2:
        bytes = 1 + delay(trace_bytes * 3 / 4);
        reached = [&] { return size_of(dir, "trace.txt") >= bytes; };
        break;
      case 3:
        reached = [&] { return size_of(dir, "TEEVEND.INI") >= 0; };
        break;
      case 4:
        reached = [&] { return size_of(dir, "TEEVEND.TXT") >= 0; };
        break;
      default:
        bytes = header + line * delay(1);
        reached = [&] { return size_of(dir, "TEEVEND.TXT") >= bytes; };
        break;
    }
    Child station(TEEVEND_BIN, dir.path(),
                  {.output_file = io.file("stdout"), .error_to_output = true});
    ASSERT_TRUE(station.send(testing::scan_script(tokens)));
    ASSERT_TRUE(reached ? kill_when(station, dir, reached)
                        : kill_after(station, delay(round_us * 3 / 4)))
        << io.read("stdout");
    ++kills;
    // Each file is missing, left empty by a create the kill cut short, or
    // has its header and whole lines.
    std::string cards = dir.read("TEEVEND.INI");
    EXPECT_TRUE(cards == "<missing>" || cards == "" || cards == "---\r\n") << cards;
    Lines log;
    std::string raw = dir.read("TEEVEND.TXT");
    if (raw != "<missing>") {
      ASSERT_TRUE(whole_lines(raw, &log)) << raw;
      if (!log.empty()) {
        ASSERT_EQ(log[0], "---");
      }
      ASSERT_LE(log.size(), tokens.size() + 1);
      for (std::size_t i = 1; i < log.size(); ++i) EXPECT_EQ(log[i], tokens[i - 1]);
    }
    ++by_logged[std::min<std::size_t>(log.size(), 4)];
    int dispensed = dispensing_cycles(dir.read("trace.txt"));
    ASSERT_LE(dispensed, log.empty() ? 0 : static_cast<int>(log.size()) - 1)
        << "a ticket dispensed before it was logged";
    restart_and_rescan(dir, Lines(tokens.begin(), tokens.begin() + dispensed), "F000000001");
    ASSERT_TRUE(whole_lines(dir.read("TEEVEND.TXT"), &log));
    EXPECT_EQ(log.back(), "F000000001");
    EXPECT_TRUE(whole_lines(dir.read("TEEVEND.INI"), &log));
  }
  EXPECT_GE(kills, kRounds / 4);
  std::cout << "[ figures  ] kill points while the files are made: " << kills
            << "; with no log: " << by_logged[0] << ", the header alone: " << by_logged[1]
            << ", 1, 2 and 3 tickets logged: " << by_logged[2] << ", " << by_logged[3] << ", "
            << by_logged[4] << "\n";
}

}  // namespace
}  // namespace teevend
