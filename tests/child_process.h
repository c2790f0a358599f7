// Runs a built program as a child that a test talks to while it runs: its
// input and output on pipes, or on a pseudo-terminal (its controlling
// terminal), so that a test can type, read, send signals and wait.
#pragma once

#include <termios.h>
#include <unistd.h>

#include <string>
#include <string_view>

namespace teevend::testing {

struct ChildOptions {
  bool pty = false;                 // standard input and output on a new pseudo-terminal
  const termios* mode = nullptr;    // the terminal's mode at the start (pty only)
  void (*before_exec)() = nullptr;  // runs in the child just before the program
};

class Child {
 public:
  // Starts `program` in `dir`; its standard error goes to `dir`/stderr.txt.
  Child(const std::string& program, const std::string& dir, ChildOptions options = {});
  ~Child();  // a child still running is killed
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Writes to its input (on a terminal: types).
  void send(std::string_view bytes);
  // Ends its input (pipes only).
  void close_input();
  // Reads its output until `text` appears after byte `from`, at most `ms`
  // milliseconds. True when it appeared.
  bool wait_for(const std::string& text, std::size_t from = 0, int ms = 10000);
  void signal(int sig);
  // Waits at most `ms` milliseconds for the exit, reading the output
  // meanwhile (with `read_output` false, leaving it unread, as a console
  // that takes nothing would). The raw wait status, or -1 when it did not
  // exit in time.
  int wait(int ms = 10000, bool read_output = true);
  // Hangs its terminal up, as a modem or a closed terminal window does (pty only).
  void hang_up();
  // Everything it wrote so far.
  const std::string& output() const { return out_; }
  // The pseudo-terminal's master side (pty only).
  int terminal() const { return out_fd_; }

 private:
  // Reads what is there within `ms` ms; false once the output has ended.
  bool read_some(int ms);

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  bool out_ended_ = false;
  int status_ = -1;
  std::string out_;
};

// For ChildOptions::before_exec: a program that a signal ends dumps no core.
void without_core_dump();

// Sleeps `ms` milliseconds.
void sleep_ms(int ms);

}  // namespace teevend::testing
