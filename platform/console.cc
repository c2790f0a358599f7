#include "platform/console.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace teevend {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

class StdConsole : public Console {
 public:
  StdConsole() : in_tty_(isatty(0) == 1), out_tty_(isatty(1) == 1) {}

  void clear_screen() override {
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
    int c;
    do {
      c = next();
      if (c < 0) return std::nullopt;
    } while (is_space(static_cast<char>(c)));
    std::string token;
    while (c >= 0 && !is_space(static_cast<char>(c))) {
      if (token.size() < max) token.push_back(static_cast<char>(c));
      c = next();
    }
    return token;
  }

  void discard_pending() override {
    if (in_tty_) tcflush(0, TCIFLUSH);
  }

 private:
  // The next byte of standard input, or -1 at its end. A white-space byte
  // that ends a token is consumed with it, as a scanner's Enter is.
  int next() {
    if (pos_ == len_) {
      if (eof_) return -1;
      ssize_t n;
      do {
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
