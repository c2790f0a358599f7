// The safe stop: a stop signal is taken only at a wait or a read, and the
// station then switches every line off, restores the terminal and exits.
#include "platform/stop.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/console.h"
#include "tests/child_process.h"
#include "tests/run_binary.h"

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

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, ::testing::Values(SIGTERM, SIGINT, SIGHUP, SIGQUIT),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

void on_usr1(int) {}

// Any other signal only interrupts the sleep: the wait still lasts its second.
TEST(Stop, OtherSignalDoesNotShortenTheWait) {
  EXPECT_EXIT(exit_with_stop([] {
                struct sigaction act {};
                act.sa_handler = on_usr1;  // no SA_RESTART: the sleep is interrupted
                sigaction(SIGUSR1, &act, nullptr);
                std::unique_ptr<Clock> clock = make_real_clock();
                auto start = std::chrono::steady_clock::now();
                signal_after(SIGUSR1, 300);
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

const StopCase kStops[] = {
    // Line 5 and hopper 2's release solenoid on: the second pulse of four.
    {"SolenoidPulse", SIGTERM, "", "0123456784\n", "Solenoid 2 Energized!", 300, "12"},
    // Hopper 2 running to bring up its first ball, its switch polled (line 8).
    {"HopperRunning", SIGINT, "sim.loaded = 1 0 1 1\nsim.reload = 5\n", "",
     "RUN INITIALIZE Hopper #2.", 500, "82"},
    {"AtThePrompt", SIGHUP, "", "", "==>", 200, "00"},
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

}  // namespace
}  // namespace teevend
