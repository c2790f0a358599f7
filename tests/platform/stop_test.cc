// The safe stop: a stop signal is taken only at a wait or a read, and the
// station then switches every line off, restores the terminal and exits. A
// crash signal switches every line off from the last-resort handler and ends
// the station by that signal.
#include "platform/stop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/trace_port.h"
#include "sim/sim_port.h"
#include "tests/support/child.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/tickets.h"

namespace teevend {
namespace {

using testing::Child;
using testing::split_lines;
using testing::TempDir;

// Sends `sig` to this process after `ms` milliseconds.
void signal_after(int sig, int ms) {
  sigevent ev{};
  ev.sigev_notify = SIGEV_SIGNAL;
  ev.sigev_signo = sig;
  timer_t timer;
  ASSERT_EQ(timer_create(CLOCK_MONOTONIC, &ev, &timer), 0);
  itimerspec when{};
  when.it_value.tv_sec = ms / 1000;
  when.it_value.tv_nsec = (ms % 1000) * 1'000'000L;
  ASSERT_EQ(timer_settime(timer, 0, &when, nullptr), 0);
}

// A test name for `sig`: "TERM", "USR1", "RTMIN".
std::string signal_name(int sig) {
  if (sig == SIGRTMIN) return "RTMIN";
  if (sig == SIGRTMAX) return "RTMAX";
  return sigabbrev_np(sig);
}

long ms_since(std::chrono::steady_clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count());
}

// The body of each test below runs in a child process (a death test), since
// the stop signals are caught for good; its exit code is the signal of the
// StopRequested that ended it, or 0.
template <typename Body>
[[noreturn]] void exit_with_stop(Body body) {
  catch_stop_signals();
  try {
    body();
  } catch (const StopRequested& stop) {
    _exit(stop.signal);
  }
  _exit(0);
}

class StopSignal : public ::testing::TestWithParam<int> {};

// A virtual-clock run never sleeps, so the stop waits pending, blocked, for
// the next wait to take it.
TEST_P(StopSignal, PendingStopEndsTheVirtualWait) {
  int sig = GetParam();
  EXPECT_EXIT(exit_with_stop([sig] {
                VirtualClock clock;
                clock.wait_second();
                raise(sig);  // blocked: nothing happens here
                if (clock.now_ms() != 1000) _exit(99);
                clock.wait_second();
                _exit(98);
              }),
              ::testing::ExitedWithCode(sig), "");
}

// A real wait is cut short by the stop.
TEST_P(StopSignal, StopEndsTheRealWait) {
  int sig = GetParam();
  EXPECT_EXIT(exit_with_stop([sig] {
                std::unique_ptr<Clock> clock = make_real_clock();
                auto start = std::chrono::steady_clock::now();
                signal_after(sig, 200);
                try {
                  clock->wait_second();
                } catch (const StopRequested&) {
                  long ms = ms_since(start);
                  if (ms < 190 || ms > 600) _exit(97);
                  throw;
                }
              }),
              ::testing::ExitedWithCode(sig), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal,
                         ::testing::Values(SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM,
                                           SIGIO, SIGRTMIN, SIGRTMAX),
                         [](const auto& info) { return signal_name(info.param); });

// A write beyond the file-size limit is a failed write, not a stop: the
// signal it raises is ignored, and the write fails with EFBIG.
TEST(Stop, AWriteBeyondTheFileSizeLimitFailsAndStopsNothing) {
  TempDir dir;
  const std::string path = dir.file("big");
  EXPECT_EXIT(exit_with_stop([&path] {
                rlimit limit{4096, 4096};
                if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(90);
                int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
                if (fd < 0) _exit(91);
                std::string block(4096, 'x');
                if (write(fd, block.data(), block.size()) != 4096) _exit(92);
                errno = 0;
                if (write(fd, "y", 1) != -1 || errno != EFBIG) _exit(93);
                raise(SIGXFSZ);  // from outside, too
                VirtualClock clock;
                clock.wait_second();  // takes no stop
                _exit(0);
              }),
              ::testing::ExitedWithCode(0), "");
}

void on_winch(int) {}

// A signal that does not end the process only interrupts the sleep: the wait
// still lasts its second.
TEST(Stop, OtherSignalDoesNotShortenTheWait) {
  EXPECT_EXIT(exit_with_stop([] {
                struct sigaction act {};
                act.sa_handler = on_winch;  // no SA_RESTART: the sleep is interrupted
                sigaction(SIGWINCH, &act, nullptr);
                std::unique_ptr<Clock> clock = make_real_clock();
                auto start = std::chrono::steady_clock::now();
                signal_after(SIGWINCH, 300);
                clock->wait_second();
                if (ms_since(start) < 1000) _exit(96);
              }),
              ::testing::ExitedWithCode(0), "");
}

// A script of tokens on a pipe never makes the read wait, so the read takes
// a pending stop itself.
TEST(Stop, PendingStopEndsTheReadWithInputWaiting) {
  EXPECT_EXIT(exit_with_stop([] {
                int fds[2];
                if (pipe(fds) != 0 || write(fds[1], "1 2 3\n", 6) != 6) _exit(95);
                dup2(fds[0], 0);
                std::unique_ptr<Console> console = make_std_console();
                if (console->read_token(99) != "1") _exit(94);
                raise(SIGTERM);
                console->read_token(99);
              }),
              ::testing::ExitedWithCode(SIGTERM), "");
}

// The station itself, on the real clock, stopped from outside while it
// dispenses or waits at the prompt.
struct StopCase {
  const char* name;
  int sig;
  const char* cfg;
  const char* input;   // typed at once
  const char* marker;  // the stop comes `delay_ms` after this output
  int delay_ms;
  const char* lines;  // the port byte the stop found: the trace's last write before the stop
};

constexpr const char* kFourBalls = "0123456784\n";
constexpr const char* kPulse2 = "Solenoid 2 Energized!";
constexpr const char* kHopper2Loads = "sim.loaded = 1 0 1 1\nsim.reload = 5\n";
constexpr const char* kRunInit2 = "RUN INITIALIZE Hopper #2.";

const StopCase kStops[] = {
    // Line 5 and hopper 2's release solenoid on: the second pulse of four.
    {"SolenoidPulse", SIGTERM, "", kFourBalls, kPulse2, 300, "12"},
    // Hopper 2 running to bring up its first ball, its switch polled (line 8).
    {"HopperRunning", SIGINT, kHopper2Loads, "", kRunInit2, 500, "82"},
    {"AtThePrompt", SIGHUP, "", "", "==>", 200, "00"},
    // Every other signal that would end the process by default stops it the
    // same way.
    {"QuitSolenoidPulse", SIGQUIT, "", kFourBalls, kPulse2, 300, "12"},
    {"Usr1SolenoidPulse", SIGUSR1, "", kFourBalls, kPulse2, 300, "12"},
    {"Usr2SolenoidPulse", SIGUSR2, "", kFourBalls, kPulse2, 300, "12"},
    {"AlrmSolenoidPulse", SIGALRM, "", kFourBalls, kPulse2, 300, "12"},
    {"VtalrmSolenoidPulse", SIGVTALRM, "", kFourBalls, kPulse2, 300, "12"},
    {"ProfSolenoidPulse", SIGPROF, "", kFourBalls, kPulse2, 300, "12"},
    {"PwrSolenoidPulse", SIGPWR, "", kFourBalls, kPulse2, 300, "12"},
    {"XcpuSolenoidPulse", SIGXCPU, "", kFourBalls, kPulse2, 300, "12"},
    {"IoSolenoidPulse", SIGIO, "", kFourBalls, kPulse2, 300, "12"},
    {"StkfltSolenoidPulse", SIGSTKFLT, "", kFourBalls, kPulse2, 300, "12"},
    {"RtminSolenoidPulse", SIGRTMIN, "", kFourBalls, kPulse2, 300, "12"},
    {"Usr1HopperRunning", SIGUSR1, kHopper2Loads, "", kRunInit2, 500, "82"},
    {"RtmaxHopperRunning", SIGRTMAX, kHopper2Loads, "", kRunInit2, 500, "82"},
    {"Rtmin5AtThePrompt", SIGRTMIN + 5, "", "", "==>", 200, "00"},
};

void PrintTo(const StopCase& c, std::ostream* os) {
  *os << c.name;
}

class StationStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(StationStop, EveryLineIsOffAndTheRecordsAreWhole) {
  const StopCase& c = GetParam();
  TempDir dir;
  dir.write("TEEVEND.CFG", std::string("port = sim\ntrace = trace.txt\n") + c.cfg);
  Child station(TEEVEND_BIN, dir.path());
  station.send(c.input);
  ASSERT_TRUE(station.wait_for(c.marker)) << station.output();
  testing::sleep_ms(c.delay_ms);
  station.signal(c.sig);
  int status = station.wait();
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 128 + c.sig);

  std::vector<std::string> trace = split_lines(dir.read("trace.txt"));
  ASSERT_GE(trace.size(), 2u);
  const std::regex whole(R"(\d+ (out|in) [0-9a-f]{2})");
  for (const std::string& l : trace) EXPECT_TRUE(std::regex_match(l, whole)) << l;
  EXPECT_TRUE(std::regex_match(trace.back(), std::regex(R"(\d+ out 00)"))) << trace.back();
  std::size_t found = trace.size() - 2;
  while (found > 0 && trace[found].find(" out ") == std::string::npos) --found;
  EXPECT_EQ(trace[found].substr(trace[found].size() - 2), c.lines) << trace[found];
  // The safe stop ran to its end.
  EXPECT_NE(dir.read("stderr.txt").find("simulated station: balls released:"), std::string::npos);
  if (std::string(c.input) == "0123456784\n") {
    EXPECT_EQ(dir.read("TEEVEND.TXT"), "---\r\n0123456784\r\n");
    EXPECT_EQ(dir.read("TEEVEND.INI"), "---\r\n");
  }
  EXPECT_FALSE(dir.exists("TEMP.TXT"));
}

INSTANTIATE_TEST_SUITE_P(RealClock, StationStop, ::testing::ValuesIn(kStops),
                         [](const auto& info) { return std::string(info.param.name); });

void ignore_usr1() {
  signal(SIGUSR1, SIG_IGN);
}

// A signal that the caller ignores (as nohup does SIGHUP) stays ignored.
TEST(StationStop, IgnoredSignalStaysIgnored) {
  TempDir dir;
  dir.write("TEEVEND.CFG", "port = sim\ntrace = trace.txt\n");
  Child station(TEEVEND_BIN, dir.path(), {.before_exec = ignore_usr1});
  station.send("0123456782\n");
  ASSERT_TRUE(station.wait_for(" Energized!")) << station.output();
  testing::sleep_ms(300);
  station.signal(SIGUSR1);
  // The station goes on with the request, to the refill.
  EXPECT_TRUE(station.wait_for("RELOADED Solenoid/Hopper")) << station.output();
  station.signal(SIGTERM);
  int status = station.wait();
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
  EXPECT_TRUE(dir.read("trace.txt").ends_with(" out 00\n"));
}

// "<ms> out <hh>" split into its time and its byte; false for any other line.
bool port_write(const std::string& line, long* ms, std::string* byte) {
  std::smatch m;
  if (!std::regex_match(line, m, std::regex(R"((\d+) out ([0-9a-f]{2}))"))) return false;
  *ms = std::stol(m[1]);
  *byte = m[2];
  return true;
}

class StationCrash : public ::testing::TestWithParam<int> {};

// A crash signal in the middle of a release pulse: the last-resort handler
// switches every line off and records it, and the signal ends the station.
TEST_P(StationCrash, LinesGoOffAndTheSignalEndsTheStation) {
  const int sig = GetParam();
  TempDir dir;
  dir.write("TEEVEND.CFG", "port = sim\ntrace = trace.txt\n");
  Child station(TEEVEND_BIN, dir.path(), {.before_exec = testing::without_core_dump});
  station.send(kFourBalls);
  ASSERT_TRUE(station.wait_for(kPulse2)) << station.output();
  testing::sleep_ms(300);
  station.signal(sig);
  int status = station.wait();
  ASSERT_TRUE(WIFSIGNALED(status)) << "exited with " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), sig);

  std::vector<std::string> trace = split_lines(dir.read("trace.txt"));
  ASSERT_GE(trace.size(), 2u);
  long off_ms = 0, pulse_ms = 0;
  std::string off, pulse;
  ASSERT_TRUE(port_write(trace.back(), &off_ms, &off)) << trace.back();
  EXPECT_EQ(off, "00");
  std::size_t found = trace.size() - 2;
  while (found > 0 && !port_write(trace[found], &pulse_ms, &pulse)) --found;
  EXPECT_EQ(pulse, "12") << trace[found];
  // Written when the signal came, not at the end of the pulse.
  EXPECT_GE(off_ms - pulse_ms, 200) << trace[found] << " / " << trace.back();
  EXPECT_LT(off_ms - pulse_ms, 1000) << trace[found] << " / " << trace.back();
  // The safe stop did not run; the records are whole.
  EXPECT_EQ(dir.read("stderr.txt").find("balls released"), std::string::npos);
  EXPECT_EQ(dir.read("TEEVEND.TXT"), "---\r\n0123456784\r\n");
  EXPECT_EQ(dir.read("TEEVEND.INI"), "---\r\n");
}

INSTANTIATE_TEST_SUITE_P(Signals, StationCrash,
                         ::testing::Values(SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP,
                                           SIGSYS),
                         [](const auto& info) { return signal_name(info.param); });

// A real fault, raised by the kernel or by abort().
struct Fault {
  const char* name;
  int sig;
  void (*cause)();
};

volatile long g_depth = 1L << 40;  // never reached: the stack runs out first

[[gnu::noinline]] long recurse(long depth, volatile char* below) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (depth == 0) return below[0];
  return recurse(depth - 1, frame) + frame[0];
}

void overflow_the_stack() {
  volatile char top = 0;
  recurse(g_depth, &top);
}

void abort_the_program() {
  std::abort();
}

const Fault kFaults[] = {
    {"StackOverflow", SIGSEGV, overflow_the_stack},
    {"Abort", SIGABRT, abort_the_program},
};

void PrintTo(const Fault& f, std::ostream* os) {
  *os << f.name;
}

class LastResort : public ::testing::TestWithParam<Fault> {};

// The handler runs on its own stack, so that a stack overflow is covered; its
// trace line has the trace's own form and the station clock's time.
TEST_P(LastResort, FaultSwitchesTheLinesOffAndRecordsIt) {
  const Fault& f = GetParam();
  TempDir dir;
  const std::string path = dir.file("trace.txt");
  EXPECT_EXIT(
      {
        testing::without_core_dump();
        VirtualClock clock;
        for (int i = 0; i < 12; ++i) clock.wait_second();
        SimPort sim(clock, SimConfig{});
        std::unique_ptr<Files> files = make_posix_files();
        std::unique_ptr<File> out;
        if (!open_trace(*files, path, &out).ok()) _exit(90);
        TracePort trace(sim, clock, std::move(out));
        catch_crash_signals();
        set_last_resort_port(&trace);
        trace.write_data(0x12);
        f.cause();
        _exit(91);
      },
      ::testing::KilledBySignal(f.sig), "");
  EXPECT_EQ(dir.read("trace.txt"), "12000 out 12\n12000 out 00\n");
}

INSTANTIATE_TEST_SUITE_P(Faults, LastResort, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace teevend
