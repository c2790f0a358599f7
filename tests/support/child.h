// Runs a built program as a child process in a folder, as an operator's
// shell would: its input and output on pipes, on a pseudo-terminal (its
// controlling terminal) or on files, so that a test or the benchmark can
// type, read, wait for a marker in the output, send signals, read the
// child's /proc figures and wait for its exit.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace teevend::testing {

struct ChildOptions {
  std::vector<std::string> args = {};  // after the program's name
  bool pty = false;                    // standard input and output on a new pseudo-terminal
  const termios* mode = nullptr;       // the terminal's mode at the start (pty only)
  std::string input_file = {};         // standard input from this file instead of a pipe
  std::string output_file = {};        // standard output to this file instead of a pipe
  std::string error_file = {};         // standard error to this file; empty: <dir>/stderr.txt
  bool error_to_output = false;        // standard error goes where standard output goes
  void (*before_exec)() = nullptr;     // runs in the child just before the program
};

// The exit status of a raw wait status, or 128 + the signal that ended it;
// -1 for a wait that did not end.
int exit_code(int wait_status);

class Child {
 public:
  // Starts `program` in `dir`. It starts with every signal at its default
  // action and none blocked.
  Child(const std::string& program, const std::string& dir, ChildOptions options = {});
  ~Child();  // a child still running is killed
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Writes to its input (on a terminal: types). False when it takes no more.
  // May run on another thread while this one reads the output.
  bool send(std::string_view bytes);
  // Ends its input (pipes only).
  void close_input();
  // Reads its output until `text` appears after byte `from`, at most `ms`
  // milliseconds. True when it appeared.
  bool wait_for(const std::string& text, std::size_t from = 0, int ms = 10000);
  // Reads its output until `marker` has appeared `count` more times after
  // the last one an earlier call counted, at most `ms` milliseconds. False
  // when the output ends or the time passes first.
  bool wait_for_next(std::string_view marker, long count = 1, int ms = 10000);
  void signal(int sig);
  // Waits at most `ms` milliseconds (`ms` < 0: for as long as it takes) for
  // the exit, reading the output meanwhile (with `read_output` false,
  // leaving it unread, as a console that takes nothing would). The raw wait
  // status, or -1 when it did not exit in time.
  int wait(int ms = 10000, bool read_output = true);
  // True once it has ended (the status is then kept for wait); never blocks.
  bool exited();
  // Hangs its terminal up, as a modem or a closed terminal window does (pty only).
  void hang_up();
  // Everything it wrote so far.
  const std::string& output() const { return out_; }
  // The pseudo-terminal's master side (pty only).
  int terminal() const { return out_fd_; }
  pid_t pid() const { return pid_; }

  // CPU time it has used so far, in nanoseconds.
  std::int64_t cpu_ns() const;
  // A size from /proc/<pid>/status ("VmRSS", "VmHWM"), in KiB; -1 when
  // there is none.
  long status_kib(const std::string& field) const;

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
  std::size_t counted_to_ = 0;  // where wait_for_next counts from
};

// What a program run to its end did.
struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;  // standard output, byte for byte
  std::string err;  // standard error
};

// Runs `program` in `dir` to its end, standard input read from a file that
// holds `input`, standard output and error written to files.
RunResult run_program(const std::string& program, const std::string& dir, const std::string& input,
                      ChildOptions options = {});

// For ChildOptions::before_exec: a program that a signal ends dumps no core.
void without_core_dump();

// Sleeps `ms` milliseconds.
void sleep_ms(int ms);

// How many times `what` stands in `text`.
long count(std::string_view text, std::string_view what);

// Asks `done` every 20 ms until it holds, for at most `ms` milliseconds;
// its last answer.
template <typename Done>
bool eventually(Done done, int ms = 30000) {
  for (int waited = 0; waited < ms; waited += 20) {
    if (done()) return true;
    sleep_ms(20);
  }
  return done();
}

}  // namespace teevend::testing
