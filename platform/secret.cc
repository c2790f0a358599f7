#include "platform/secret.h"

#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <cstddef>
#include <iterator>

#include "platform/posix.h"

namespace teevend {
namespace {

constexpr std::size_t kMaxLine = 256;

// While echo is off, a signal that ends the program first puts the terminal
// back into the mode it was found in.
const int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction g_old_actions[std::size(kSignals)];
struct termios g_saved_mode;
volatile sig_atomic_t g_echo_off = 0;

// Writes all of `text` to standard error (async-signal-safe).
void write_error(std::string_view text) {
  write_all(2, &text);
}

void on_signal(int sig) {
  if (g_echo_off) {
    tcsetattr(0, TCSANOW, &g_saved_mode);
    g_echo_off = 0;
    write_error("\n");
  }
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    if (kSignals[i] == sig) sigaction(sig, &g_old_actions[i], nullptr);
  }
  raise(sig);  // delivered as the handler returns, with the action found at start
}

void catch_signals() {
  struct sigaction act {};
  act.sa_handler = on_signal;
  sigemptyset(&act.sa_mask);
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    sigaction(kSignals[i], nullptr, &g_old_actions[i]);
    if (g_old_actions[i].sa_handler != SIG_IGN) sigaction(kSignals[i], &act, nullptr);
  }
}

void release_signals() {
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    sigaction(kSignals[i], &g_old_actions[i], nullptr);
  }
}

// One line from standard input, read in blocks: a terminal gives at most the
// line typed, and what a file holds after the line is given back (the read
// position set to just after it). A line past kMaxLine characters ends the
// reading at once, cut to its first kMaxLine. No stdio buffer keeps a copy
// of the secret, and the block is wiped.
std::optional<std::string> read_line() {
  std::string line;
  line.reserve(kMaxLine);  // never grown, so no copy is left behind in freed memory
  char block[512];
  bool got_any = false;
  bool ended = false;
  while (!ended) {
    ssize_t n = retry_on_eintr([&] { return ::read(0, block, sizeof block); });
    if (n <= 0) break;  // end of input (or an input error, taken as the end)
    got_any = true;
    std::size_t used = static_cast<std::size_t>(n);
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
      if (block[i] == '\n') {
        ended = true;
        used = i + 1;
        break;
      }
      if (line.size() == kMaxLine) {  // too long: refused, read no further
        ended = true;
        used = i;
        break;
      }
      line.push_back(block[i]);
    }
    if (ended && used < static_cast<std::size_t>(n)) {
      // A file read past the line: what follows is left to be read.
      (void)::lseek(0, static_cast<off_t>(used) - n, SEEK_CUR);
    }
  }
  explicit_bzero(block, sizeof block);
  if (!got_any) return std::nullopt;
  return line;
}

}  // namespace

bool stdin_is_terminal() {
  return isatty(0) == 1;
}

std::optional<std::string> read_secret_line(std::string_view prompt) {
  struct termios mode;
  if (!stdin_is_terminal() || tcgetattr(0, &mode) != 0) return read_line();

  g_saved_mode = mode;
  catch_signals();
  struct termios quiet = mode;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
  g_echo_off = 1;
  // The prompt is written once echo is off: what is typed after it never shows.
  tcsetattr(0, TCSAFLUSH, &quiet);
  write_error(prompt);
  std::optional<std::string> line = read_line();
  tcsetattr(0, TCSANOW, &mode);
  g_echo_off = 0;
  release_signals();
  write_error("\n");
  return line;
}

}  // namespace teevend
