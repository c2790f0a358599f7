// The station on a terminal (a pseudo-terminal here, as the Linux console or
// a terminal emulator would be): nothing typed is echoed, keys typed while it
// is busy are not acted on, no key stops it, a stopped screen holds nothing
// up, and the terminal's mode is as it was after every kind of exit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "tests/support/child.h"
#include "tests/support/sanitizers.h"
#include "tests/support/scratch_dir.h"

namespace teevend {
namespace {

using testing::Child;
using testing::TempDir;

const char kPromptEnd[] = "e.g. 1 or 10 digits ==>";

// A new pseudo-terminal's mode: line mode, echo, Ctrl-C and flow control on.
termios fresh_mode() {
  int master = -1, slave = -1;
  termios mode{};
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) == 0) {
    tcgetattr(slave, &mode);
    close(slave);
    close(master);
  }
  return mode;
}

void expect_same_mode(const termios& want, const termios& got) {
  EXPECT_EQ(want.c_iflag, got.c_iflag);
  EXPECT_EQ(want.c_oflag, got.c_oflag);
  EXPECT_EQ(want.c_cflag, got.c_cflag);
  EXPECT_EQ(want.c_lflag, got.c_lflag);
  EXPECT_EQ(0, std::memcmp(want.c_cc, got.c_cc, sizeof want.c_cc));
}

// The station on a new pseudo-terminal, on the real clock, a ball taking five seconds.
struct TerminalStation {
  TerminalStation() {
    dir.write("TEEVEND.CFG", "port = sim\ntrace = trace.txt\nsim.reload = 0\n");
    child = std::make_unique<Child>(TEEVEND_BIN, dir.path(),
                                    testing::ChildOptions{.pty = true, .mode = &mode});
  }
  // The terminal's mode now (the pseudo-terminal outlives the station).
  termios now() const {
    termios t{};
    tcgetattr(child->terminal(), &t);
    return t;
  }
  TempDir dir;
  termios mode = fresh_mode();
  std::unique_ptr<Child> child;
};

// SIGTERM ends the station within 100 ms, its output left unread, every line
// off. With the sanitizers the station runs slower and checks for leaks as
// it exits: 300 ms there.
#if TEEVEND_ASAN
constexpr auto kStopServed = std::chrono::milliseconds(300);
#else
constexpr auto kStopServed = std::chrono::milliseconds(100);
#endif
void expect_stop_served_at_once(Child& station, const TempDir& dir) {
  auto sent = std::chrono::steady_clock::now();
  station.signal(SIGTERM);
  int status = station.wait(5000, false);
  auto took = std::chrono::steady_clock::now() - sent;
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
  EXPECT_LT(took, kStopServed);
  std::string trace = dir.read("trace.txt");
  EXPECT_EQ(trace.substr(trace.size() - 8), " out 00\n") << trace;
}

TEST(Terminal, TokenIsNotEchoedAndKeysTypedWhileBusyAreDropped) {
  TerminalStation st;
  ASSERT_TRUE(st.mode.c_lflag & ECHO);
  ASSERT_TRUE(st.child->wait_for(kPromptEnd)) << st.child->output();
  EXPECT_EQ(st.child->output().rfind("\x1b[H\x1b[2J TEEVEND v 3.0", 0), 0u);  // cleared first
  std::size_t prompt = st.child->output().find(kPromptEnd) + std::strlen(kPromptEnd);

  st.child->send("1\r");  // a key and Enter
  ASSERT_TRUE(st.child->wait_for("The DATA is 1 ", prompt)) << st.child->output();
  // Not echoed: the station writes the line end, then its confirmation.
  // (The terminal shows each line end "\r\n" as "\r\r\n": it turns "\n" into "\r\n".)
  EXPECT_EQ(st.child->output().substr(prompt, 16), "\r\r\nThe DATA is 1");
  std::size_t busy = st.child->output().find("The DATA is 1 ", prompt);

  // A ticket and a key while the ball is dispensed, and Ctrl-Z, which must
  // not suspend a station that may have a hopper running.
  st.child->send(
      "0123456782\r\x1a"
      "7\r");
  ASSERT_TRUE(st.child->wait_for(kPromptEnd, busy)) << st.child->output();
  std::size_t again = st.child->output().find(kPromptEnd, busy) + std::strlen(kPromptEnd);
  testing::sleep_ms(300);
  st.child->signal(SIGTERM);
  int status = st.child->wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);

  std::string out = st.child->output();
  EXPECT_EQ(out.find("0123456782"), std::string::npos) << out;
  EXPECT_EQ(out.find("The DATA is", again), std::string::npos) << out.substr(again);
  EXPECT_EQ(out.find("The DATA is 7"), std::string::npos) << out;
  EXPECT_FALSE(st.dir.exists("TEEVEND.TXT"));  // the ticket was never taken in
  expect_same_mode(st.mode, st.now());
}

// A scanner set to full ASCII can send any control byte: none of them stops,
// suspends or ends the station, at the prompt or while it dispenses.
TEST(Terminal, ControlKeysAreKeysLikeAnyOther) {
  TerminalStation st;
  ASSERT_TRUE(st.child->wait_for(kPromptEnd)) << st.child->output();
  testing::sleep_ms(100);
  st.child->send("\x03\x1c\x1a\x04\x16\x13\r");  // Ctrl-C, -\, -Z, -D, -V, -S and Enter
  ASSERT_TRUE(st.child->wait_for(
      "\r\r\nThe DATA is ^C^\\^Z^D^V^S with a confirm DATA Lenght of 6 character(s).\r\r\n"))
      << st.child->output();
  std::size_t at = st.child->output().find("The DATA is ^C");
  ASSERT_TRUE(st.child->wait_for(kPromptEnd, at)) << st.child->output();
  testing::sleep_ms(100);  // past the drain of keys typed before the prompt
  st.child->send("1\r");
  ASSERT_TRUE(st.child->wait_for("Solenoid 2 Energized!", at)) << st.child->output();
  st.child->send("\x03\x1c\x04");  // while busy: dropped, and no signal
  ASSERT_TRUE(st.child->wait_for("=OK=\r\r\n", at)) << st.child->output();
  ASSERT_TRUE(st.child->wait_for(kPromptEnd, st.child->output().find("=OK=", at)))
      << st.child->output();
  testing::sleep_ms(200);
  EXPECT_EQ(st.child->wait(0), -1);  // still running
  st.child->signal(SIGTERM);
  int status = st.child->wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
  EXPECT_NE(st.dir.read("stderr.txt").find("hopper 1: 0, hopper 2: 1, hopper 3: 0, hopper 4: 0"),
            std::string::npos)
      << st.dir.read("stderr.txt");
  expect_same_mode(st.mode, st.now());
}

// A terminal's input ends when it hangs up: the station stops, every line off.
TEST(Terminal, HangUpEndsTheInput) {
  TerminalStation st;
  ASSERT_TRUE(st.child->wait_for(kPromptEnd)) << st.child->output();
  testing::sleep_ms(100);
  st.child->hang_up();
  int status = st.child->wait();
  ASSERT_NE(status, -1);
  // The kernel also sends the session SIGHUP: either way it is a safe stop.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_TRUE(WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 128 + SIGHUP)
      << WEXITSTATUS(status);
  std::string trace = st.dir.read("trace.txt");
  EXPECT_EQ(trace.substr(trace.size() - 8), " out 00\n") << trace;
}

// A terminal whose output is stopped (Scroll Lock on the Linux console) holds
// up neither the hoppers nor a stop: the ball is released on time, and what
// the screen could not take appears, in order, once it takes output again.
TEST(Terminal, StoppedScreenHoldsNothingUp) {
  TerminalStation st;
  ASSERT_TRUE(st.child->wait_for(kPromptEnd)) << st.child->output();
  std::size_t prompt = st.child->output().size();
  int screen = open(ptsname(st.child->terminal()), O_RDWR | O_NOCTTY);
  ASSERT_GE(screen, 0);
  ASSERT_EQ(tcflow(screen, TCOOFF), 0);
  st.child->send("1\r");
  // The ball is released and the hopper refilled while nothing reaches the screen.
  for (int i = 0; i < 100 && st.dir.read("trace.txt").find(" out 80\n") == std::string::npos; ++i) {
    testing::sleep_ms(100);
  }
  std::string trace = st.dir.read("trace.txt");
  ASSERT_NE(trace.find(" out 80\n"), std::string::npos) << trace;
  EXPECT_FALSE(st.child->wait_for("The DATA", prompt, 200));
  ASSERT_EQ(tcflow(screen, TCOON), 0);
  ASSERT_TRUE(st.child->wait_for("=OK=\r\r\n", prompt)) << st.child->output().substr(prompt);
  ASSERT_TRUE(st.child->wait_for(kPromptEnd, prompt)) << st.child->output();
  EXPECT_NE(st.child->output().find("\r\r\nThe DATA is 1 with a confirm DATA Lenght of 1 "
                                    "character(s).\r\r\nWe have 4 current working hopper(s).\r\r\n",
                                    prompt),
            std::string::npos)
      << st.child->output().substr(prompt);

  // Stopped again, with a ball on its way: SIGTERM is served at once.
  ASSERT_EQ(tcflow(screen, TCOOFF), 0);
  st.child->send("1\r");
  testing::sleep_ms(1500);
  expect_stop_served_at_once(*st.child, st.dir);
  tcflow(screen, TCOON);
  close(screen);
}

// While busy (SIGINT during a dispense) and at the prompt (SIGTERM): every
// line off and the terminal as it was.
TEST(Terminal, ModeIsRestoredAfterAStop) {
  for (bool busy : {true, false}) {
    SCOPED_TRACE(busy ? "SIGINT while busy" : "SIGTERM at the prompt");
    TerminalStation st;
    ASSERT_TRUE(st.child->wait_for(kPromptEnd)) << st.child->output();
    if (busy) {
      st.child->send("1\r");
      ASSERT_TRUE(st.child->wait_for("Solenoid 2 Energized!")) << st.child->output();
      testing::sleep_ms(200);
      st.child->signal(SIGINT);
    } else {
      testing::sleep_ms(200);
      st.child->signal(SIGTERM);
    }
    int status = st.child->wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 128 + (busy ? SIGINT : SIGTERM));
    std::string trace = st.dir.read("trace.txt");
    EXPECT_EQ(trace.substr(trace.size() - 8), " out 00\n") << trace;
    if (busy) {
      EXPECT_NE(trace.find(" out 12\n"), std::string::npos) << trace;  // it was dispensing
    }
    expect_same_mode(st.mode, st.now());
  }
}

// A pipe that nobody reads (a stalled remote session, a logger that hangs)
// holds nothing up: the station keeps what it cannot write, up to 1 MiB.
struct PipedStation {
  PipedStation() {
    dir.write("TEEVEND.CFG", "port = sim\nclock = virtual\ntrace = trace.txt\nsim.reload = 0\n");
    child = std::make_unique<Child>(TEEVEND_BIN, dir.path());
  }
  // Scans `n` tokens of a wrong length: about 240 bytes of output each.
  void scan_wrong_lengths(int n) {
    std::string input;
    for (int i = 0; i < n; ++i) input += "1234567\n";
    child->send(input);
  }
  TempDir dir;
  std::unique_ptr<Child> child;
};

const char kConfirm7[] = "The DATA is 1234567 with a confirm DATA Lenght of 7 character(s).\r\n";

long occurrences(const std::string& text, const std::string& part) {
  long n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

TEST(Console, TextKeptForAPipeNobodyReadsComesOutWholeAndInOrder) {
  PipedStation st;
  st.scan_wrong_lengths(2000);  // about 480 KB, far beyond what the pipe holds
  testing::sleep_ms(500);
  EXPECT_TRUE(st.child->wait_for(std::string(kPromptEnd) + kConfirm7));
  st.child->close_input();
  int status = st.child->wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string& out = st.child->output();
  const std::string pass = std::string(82, '-') +
                           "\rInput/Scan (LAST DIGIT PROCESSING) e.g. 1 or " + "10 digits ==>" +
                           kConfirm7 + "ERROR: INVALID DATA LENGHT\r\n";
  std::size_t first = out.find(std::string(82, '-'));
  ASSERT_NE(first, std::string::npos);
  std::string want;
  for (int i = 0; i < 2000; ++i) want += pass;
  want += std::string(82, '-') + "\rInput/Scan (LAST DIGIT PROCESSING) e.g. 1 or 10 digits ==>";
  EXPECT_TRUE(out.substr(first) == want) << out.size() - first << " bytes, want " << want.size();
  EXPECT_EQ(st.dir.read("stderr.txt").find("dropped"), std::string::npos);
}

TEST(Console, FullConsoleDropsTheNewestTextAndAStopIsServedAtOnce) {
  PipedStation st;
  st.scan_wrong_lengths(6000);  // about 1.4 MB
  for (int i = 0; i < 100 && st.dir.read("stderr.txt").find("dropped") == std::string::npos; ++i) {
    testing::sleep_ms(50);
  }
  testing::sleep_ms(200);
  std::string err = st.dir.read("stderr.txt");
  EXPECT_EQ(occurrences(err,
                        "teevend: the console takes no output: 1 MiB of text kept, newer "
                        "text dropped\n"),
            1)
      << err;
  expect_stop_served_at_once(*st.child, st.dir);
}

TEST(Console, AtTheEndOfInputKeptTextWaitsTenSecondsAtMost) {
  PipedStation st;
  st.scan_wrong_lengths(1000);
  testing::sleep_ms(300);
  auto ended = std::chrono::steady_clock::now();
  st.child->close_input();
  int status = st.child->wait(20000, false);
  auto took = std::chrono::steady_clock::now() - ended;
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_GE(took, std::chrono::milliseconds(9500));
  EXPECT_LT(took, std::chrono::milliseconds(12000));
  std::string trace = st.dir.read("trace.txt");
  EXPECT_EQ(trace.substr(trace.size() - 8), " out 00\n") << trace;
}

}  // namespace
}  // namespace teevend
