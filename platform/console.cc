#include "platform/console.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>

#include "platform/stop.h"

namespace teevend {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::int64_t monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1'000'000;
}

// Waits until standard input is readable (data, its end or an error) or
// `ms` milliseconds have passed (-1: no limit), with the stop signals let
// through. True when it is readable.
bool wait_readable(std::int64_t ms) {
  std::int64_t deadline = ms < 0 ? 0 : monotonic_ms() + ms;
  for (;;) {
    throw_if_stop_requested();
    timespec span{};
    timespec* limit = nullptr;
    if (ms >= 0) {
      std::int64_t left = deadline - monotonic_ms();
      if (left < 0) left = 0;
      span = {static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1'000'000};
      limit = &span;
    }
    pollfd in{0, POLLIN, 0};
    int n = ppoll(&in, 1, limit, stop_wait_mask());
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;  // let the read report what is wrong
  }
}

class StdConsole : public Console {
 public:
  StdConsole() : in_tty_(isatty(0) == 1), out_tty_(isatty(1) == 1) {
    if (in_tty_ && tcgetattr(0, &saved_) == 0) {
      owns_mode_ = true;
      set_mode(Mode::quiet);
    }
  }

  ~StdConsole() override {
    // Keys typed at the station are not handed on to whatever runs next on
    // this terminal.
    if (owns_mode_) tcsetattr(0, TCSAFLUSH, &saved_);
  }

  void clear_screen() override {
    // Cursor home, then erase the display: the Linux console and every
    // ANSI/VT100 terminal emulator understand both.
    if (out_tty_) write("\x1b[H\x1b[2J");
  }

  void write(std::string_view text) override {
    while (!text.empty()) {
      ssize_t n = ::write(1, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // nobody is reading the console; the station goes on
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  std::optional<std::string> read_token(std::size_t max) override {
    throw_if_stop_requested();
    set_mode(Mode::echo);
    int c;
    do {
      c = next();
      if (c < 0) {
        set_mode(Mode::quiet);
        return std::nullopt;
      }
    } while (is_space(static_cast<char>(c)));
    std::string token;
    while (c >= 0 && !is_space(static_cast<char>(c))) {
      if (token.size() < max) token.push_back(static_cast<char>(c));
      c = next();
    }
    set_mode(Mode::quiet);
    return token;
  }

  void discard_pending() override {
    if (!in_tty_) return;
    tcflush(0, TCIFLUSH);
    // From here on what is typed is the next token: echo it.
    set_mode(Mode::echo);
  }

  bool wait_key(std::int64_t ms) override {
    throw_if_stop_requested();
    if (pos_ < len_ || eof_) return true;
    set_mode(Mode::key);
    if (!wait_readable(ms)) return false;
    if (in_tty_) {
      char keys[64];
      while (::read(0, keys, sizeof keys) < 0 && errno == EINTR) {
      }
    }
    return true;
  }

 private:
  enum class Mode { found, quiet, echo, key };

  // quiet: line mode without echo (keys typed while busy wait, unseen, for
  // the drain). echo: line mode with echo (a token at the prompt). key: each
  // key is delivered at once, without echo.
  void set_mode(Mode mode) {
    if (!owns_mode_ || mode == mode_) return;
    termios t = saved_;
    t.c_iflag &= ~static_cast<tcflag_t>(IXON);
    switch (mode) {
      case Mode::found:
        t = saved_;
        break;
      case Mode::quiet:
        t.c_lflag |= ICANON;
        t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
        break;
      case Mode::echo:
        t.c_lflag |= ICANON | ECHO;
        break;
      case Mode::key:
        t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL);
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        break;
    }
    tcsetattr(0, TCSANOW, &t);
    mode_ = mode;
  }

  // The next byte of standard input, or -1 at its end. A white-space byte
  // that ends a token is consumed with it, as a scanner's Enter is.
  int next() {
    if (pos_ == len_) {
      if (eof_) return -1;
      ssize_t n;
      do {
        wait_readable(-1);
        n = ::read(0, buf_, sizeof buf_);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) {
        eof_ = true;
        return -1;
      }
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
    }
    return static_cast<unsigned char>(buf_[pos_++]);
  }

  bool in_tty_;
  bool out_tty_;
  bool owns_mode_ = false;
  termios saved_{};
  Mode mode_ = Mode::found;
  char buf_[4096];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool eof_ = false;
};

}  // namespace

std::unique_ptr<Console> make_std_console() {
  std::signal(SIGPIPE, SIG_IGN);
  return std::make_unique<StdConsole>();
}

void write_diagnostic(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(2, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace teevend
