// The station on a terminal (a pseudo-terminal here, as the Linux console or
// a terminal emulator would be): what is typed at the prompt is echoed, keys
// typed while it is busy are neither shown nor acted on, and the terminal's
// mode is as it was after every kind of exit.
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "tests/child_process.h"
#include "tests/run_binary.h"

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
    dir.write("TEEVEND.CFG", "trace = trace.txt\nsim.reload = 0\n");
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

TEST(Terminal, TokenIsEchoedAndKeysTypedWhileBusyAreDropped) {
  TerminalStation st;
  ASSERT_TRUE(st.mode.c_lflag & ECHO);
  ASSERT_TRUE(st.child->wait_for(kPromptEnd)) << st.child->output();
  EXPECT_EQ(st.child->output().rfind("\x1b[H\x1b[2J TEEVEND v 3.0", 0), 0u);  // cleared first
  std::size_t prompt = st.child->output().find(kPromptEnd) + std::strlen(kPromptEnd);

  st.child->send("1\r");  // a key and Enter
  ASSERT_TRUE(st.child->wait_for("The DATA is 1 ", prompt)) << st.child->output();
  // Echoed as typed, the line end as the terminal shows it.
  EXPECT_EQ(st.child->output().substr(prompt, 3), "1\r\n");
  std::size_t busy = st.child->output().find("The DATA is 1 ", prompt);

  // A ticket and a key while the ball is dispensed, and Ctrl-Z, which must
  // not suspend a station that may have a hopper running.
  st.child->send(
      "0123456782\r\x1a"
      "7\r");
  ASSERT_TRUE(st.child->wait_for(kPromptEnd, busy)) << st.child->output();
  std::size_t again = st.child->output().find(kPromptEnd, busy) + std::strlen(kPromptEnd);
  testing::sleep_ms(300);
  st.child->send("\x04");  // Ctrl-D at the prompt: the end of input
  int status = st.child->wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  std::string out = st.child->output();
  EXPECT_EQ(out.find("0123456782"), std::string::npos) << out;
  EXPECT_EQ(out.find("The DATA is", again), std::string::npos) << out.substr(again);
  EXPECT_EQ(out.find("The DATA is 7"), std::string::npos) << out;
  EXPECT_FALSE(st.dir.exists("TEEVEND.TXT"));  // the ticket was never taken in
  EXPECT_NE(st.dir.read("stderr.txt").find("hopper 1: 0, hopper 2: 1, hopper 3: 0, hopper 4: 0"),
            std::string::npos)
      << st.dir.read("stderr.txt");
  expect_same_mode(st.mode, st.now());
}

// While busy (a Ctrl-C typed during a dispense) and at the prompt (SIGTERM):
// every line off and the terminal as it was.
TEST(Terminal, ModeIsRestoredAfterAStop) {
  for (bool busy : {true, false}) {
    SCOPED_TRACE(busy ? "Ctrl-C while busy" : "SIGTERM at the prompt");
    TerminalStation st;
    ASSERT_TRUE(st.child->wait_for(kPromptEnd)) << st.child->output();
    if (busy) {
      st.child->send("1\r");
      ASSERT_TRUE(st.child->wait_for("Solenoid 2 Energized!")) << st.child->output();
      testing::sleep_ms(200);
      st.child->send("\x03");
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

}  // namespace
}  // namespace teevend
