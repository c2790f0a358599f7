#include "platform/console.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/stat.h>

#include "platform/kept_output.h"
#include "platform/posix.h"
#include "platform/stop.h"
#include "platform/wait.h"

namespace teevend {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

constexpr std::int64_t kNoDeadline = -1;

// Standard error, written without blocking. Made on first use.
KeptOutput& error_output() {
  static KeptOutput out(2, "");
  return out;
}

class StdConsole : public Console {
 public:
  StdConsole() : in_tty_(isatty(0) == 1), out_tty_(isatty(1) == 1), out_(1, "the console") {
    if (in_tty_ && tcgetattr(0, &saved_) == 0) {
      owns_mode_ = true;
      set_mode(Mode::line);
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

  void write(std::string_view text) override { out_.write(text); }

  std::optional<std::string> read_token(std::size_t max) override {
    std::string token;
    if (read(max, kNoDeadline, &token) != Read::token) return std::nullopt;
    return token;
  }

  Read read_token_within(std::size_t max, std::int64_t ms, std::string* token) override {
    return read(max, monotonic_ns() + ms * 1'000'000, token);
  }

  void discard_pending() override {
    if (in_tty_) tcflush(0, TCIFLUSH);
  }

  bool input_waiting() override {
    if (pos_ < len_) return true;
    if (eof_) return false;
    pollfd in{0, POLLIN, 0};
    return retry_on_eintr([&] { return ::poll(&in, 1, 0); }) > 0;
  }

  bool wait_key(std::int64_t ms) override {
    throw_if_stop_requested();
    if (pos_ < len_ || eof_) return true;
    set_mode(Mode::key);
    bool came = wait_until(monotonic_ns() + ms * 1'000'000, 0);
    if (came && in_tty_) {
      char keys[64];
      retry_on_eintr([&] { return ::read(0, keys, sizeof keys); });
    }
    set_mode(Mode::line);
    return came;
  }

  bool finish(std::int64_t ms) override { return flush_kept_output(ms); }

 private:
  // line: the terminal's line mode, without echo and without any key that
  // signals or ends the input. key: each key is delivered at once.
  enum class Mode { found, line, key };

  void set_mode(Mode mode) {
    if (!owns_mode_ || mode == mode_) return;
    termios t = saved_;
    t.c_iflag &= ~static_cast<tcflag_t>(IXON);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ISIG | IEXTEN);
    if (mode == Mode::line) {
      t.c_lflag |= ICANON;
      t.c_cc[VEOF] = _POSIX_VDISABLE;
    } else {
      t.c_lflag &= ~static_cast<tcflag_t>(ICANON);
      t.c_cc[VMIN] = 1;
      t.c_cc[VTIME] = 0;
    }
    tcsetattr(0, TCSANOW, &t);
    mode_ = mode;
  }

  Read read(std::size_t max, std::int64_t deadline, std::string* token) {
    throw_if_stop_requested();
    token->clear();
    int c;
    do {
      c = next(deadline);
      if (c < 0) return c == kTimedOut ? Read::timed_out : Read::ended;
    } while (is_space(static_cast<char>(c)));
    while (c >= 0 && !is_space(static_cast<char>(c))) {
      if (token->size() < max) token->push_back(static_cast<char>(c));
      c = next(deadline);
    }
    if (c == kTimedOut) {
      token->clear();
      return Read::timed_out;
    }
    // The line end that an echo would have written.
    if (in_tty_ && out_tty_) write("\r\n");
    return Read::token;
  }

  static constexpr int kEnded = -1;
  static constexpr int kTimedOut = -2;

  // The next byte of standard input, kEnded at its end, or kTimedOut once
  // the deadline (monotonic ns, negative: none) has passed. A white-space
  // byte that ends a token is consumed with it, as a scanner's Enter is.
  int next(std::int64_t deadline) {
    while (pos_ == len_) {
      if (eof_) return kEnded;
      if (!wait_until(deadline, 0)) return kTimedOut;
      ssize_t n = ::read(0, buf_, sizeof buf_);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) {
        eof_ = true;
        return kEnded;
      }
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
    }
    return static_cast<unsigned char>(buf_[pos_++]);
  }

  bool in_tty_;
  bool out_tty_;
  KeptOutput out_;
  bool owns_mode_ = false;
  termios saved_{};
  Mode mode_ = Mode::found;
  char buf_[4096];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool eof_ = false;
};

}  // namespace

void Console::diagnostic(std::string_view line, Priority priority) {
  write_diagnostic(std::string(program_invocation_short_name) + ": " + std::string(line) + "\n",
                   priority);
}

std::unique_ptr<Console> make_std_console() {
  std::signal(SIGPIPE, SIG_IGN);
  return std::make_unique<StdConsole>();
}

namespace {

// Whether standard error is the stream systemd connected to the journal: its
// device and inode are those JOURNAL_STREAM gives ("DEV:INODE").
bool error_is_journal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  unsigned long long dev = 0, ino = 0;
  char end = 0;
  if (std::sscanf(stream, "%llu:%llu%c", &dev, &ino, &end) != 2) return false;
  struct stat st {};
  return ::fstat(2, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

}  // namespace

void write_diagnostic(std::string_view text, Priority priority) {
  static const bool journal = error_is_journal();
  if (!journal) {
    error_output().write(text);
    return;
  }
  const std::string prefix = "<" + std::to_string(static_cast<int>(priority)) + ">";
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    end = end == std::string_view::npos ? text.size() : end + 1;
    out += prefix;
    out.append(text.substr(at, end - at));
    at = end;
  }
  error_output().write(out);
}

}  // namespace teevend
