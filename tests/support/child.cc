#include "tests/support/child.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/scratch_dir.h"

namespace teevend::testing {
namespace {

using Clock = std::chrono::steady_clock;

int ms_left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Opens `path` as descriptor `target`; false when it cannot be opened.
bool open_as(const std::string& path, int flags, int target) {
  int fd = open(path.c_str(), flags | O_CLOEXEC, 0644);
  return fd >= 0 && dup2(fd, target) >= 0;
}

// Puts the default action back for the two signals below SIGRTMIN that
// the C library keeps for its threads (32 and 33), which its signal() and
// sigaction() refuse to touch: a parent may leave them ignored (GNU make's
// children, spawned by the C library's posix_spawn, start with both
// ignored), and a program started so would outlive them. The kernel's own
// call takes them.
void default_action_for_library_signals() {
  struct {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;  // the kernel's signal set: 64 signals
  } action{SIG_DFL, 0, nullptr, 0};
  for (int sig : {32, 33}) syscall(SYS_rt_sigaction, sig, &action, nullptr, sizeof action.mask);
}

[[noreturn]] void exec_in(const std::string& program, const std::string& dir,
                          const ChildOptions& options) {
  // The program starts with the signals as a shell would hand them on.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
  }
  default_action_for_library_signals();
  constexpr int kWrite = O_WRONLY | O_CREAT | O_TRUNC;
  if (!options.input_file.empty() && !open_as(options.input_file, O_RDONLY, 0)) _exit(126);
  if (!options.output_file.empty() && !open_as(options.output_file, kWrite, 1)) _exit(126);
  if (options.error_to_output) {
    if (dup2(1, 2) < 0) _exit(126);
  } else if (!open_as(options.error_file.empty() ? dir + "/stderr.txt" : options.error_file, kWrite,
                      2)) {
    _exit(126);
  }
  if (chdir(dir.c_str()) != 0) _exit(126);
  if (options.before_exec) options.before_exec();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(program.c_str(), argv.data());
  _exit(127);
}

}  // namespace

int exit_code(int wait_status) {
  if (wait_status < 0) return -1;
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

void without_core_dump() {
  rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
}

Child::Child(const std::string& program, const std::string& dir, ChildOptions options) {
  if (options.pty) {
    int master = -1;
    termios mode{};
    if (options.mode) mode = *options.mode;
    pid_ = forkpty(&master, nullptr, options.mode ? &mode : nullptr, nullptr);
    if (pid_ < 0) throw std::runtime_error("forkpty failed");
    if (pid_ == 0) exec_in(program, dir, options);
    fcntl(master, F_SETFD, FD_CLOEXEC);
    in_fd_ = out_fd_ = master;
  } else {
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    if ((options.input_file.empty() && pipe2(in, O_CLOEXEC) != 0) ||
        (options.output_file.empty() && pipe2(out, O_CLOEXEC) != 0)) {
      throw std::runtime_error("pipe failed");
    }
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      if (in[0] >= 0) dup2(in[0], 0);
      if (out[1] >= 0) dup2(out[1], 1);
      exec_in(program, dir, options);
    }
    if (in[0] >= 0) close(in[0]);
    if (out[1] >= 0) close(out[1]);
    in_fd_ = in[1];
    out_fd_ = out[0];
    out_ended_ = out_fd_ < 0;
  }
  // A station that stops reading its input ends a write with EPIPE, not
  // this process.
  ::signal(SIGPIPE, SIG_IGN);
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd_ < 0) throw std::runtime_error("pidfd_open failed");
}

Child::~Child() {
  if (status_ < 0 && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (in_fd_ >= 0 && in_fd_ != out_fd_) close(in_fd_);
  if (out_fd_ >= 0) close(out_fd_);
  if (pidfd_ >= 0) close(pidfd_);
}

bool Child::send(std::string_view bytes) {
  while (!bytes.empty()) {
    if (in_fd_ < 0) return false;
    ssize_t n = write(in_fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void Child::close_input() {
  if (in_fd_ >= 0 && in_fd_ != out_fd_) close(in_fd_);
  in_fd_ = -1;
}

bool Child::read_some(int ms) {
  if (out_ended_) return false;
  pollfd p{out_fd_, POLLIN, 0};
  int n = poll(&p, 1, ms);
  if (n <= 0) return true;
  char buf[65536];
  ssize_t got = read(out_fd_, buf, sizeof buf);
  if (got < 0 && errno == EINTR) return true;
  if (got <= 0) {  // a pipe's end, or EIO once a terminal's last user is gone
    out_ended_ = true;
    return false;
  }
  out_.append(buf, static_cast<std::size_t>(got));
  return true;
}

bool Child::wait_for(const std::string& text, std::size_t from, int ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (out_.size() >= from && out_.find(text, from) != std::string::npos) return true;
    int left = ms_left(deadline);
    if (left == 0 || !read_some(left)) {
      return out_.size() >= from && out_.find(text, from) != std::string::npos;
    }
  }
}

bool Child::wait_for_next(std::string_view marker, long count, int ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  // Counts the markers in what has been read, from where the last count
  // ended; what could still begin one is looked at again after the next read.
  std::size_t from = counted_to_;
  for (;;) {
    for (std::size_t at; count > 0 && (at = out_.find(marker, from)) != std::string::npos;) {
      --count;
      from = counted_to_ = at + marker.size();
    }
    if (count == 0) return true;
    if (out_.size() >= marker.size()) from = std::max(from, out_.size() - marker.size() + 1);
    int left = ms_left(deadline);
    if (left == 0 || !read_some(left)) return false;
  }
}

void Child::signal(int sig) {
  kill(pid_, sig);
}

void Child::hang_up() {
  if (out_fd_ >= 0) close(out_fd_);
  in_fd_ = out_fd_ = -1;
  out_ended_ = true;
}

bool Child::exited() {
  if (status_ >= 0) return true;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
  status_ = status;
  return true;
}

int Child::wait(int ms, bool read_output) {
  if (status_ >= 0) return status_;
  auto deadline = Clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
  for (;;) {
    pollfd p[2] = {{pidfd_, POLLIN, 0}, {out_fd_, POLLIN, 0}};
    int n = poll(p, out_ended_ || !read_output ? 1 : 2, ms < 0 ? -1 : ms_left(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    if (p[0].revents) break;
    read_some(0);
  }
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = status;
  // What it wrote just before it ended.
  if (!read_output) return status_;
  for (std::size_t had = out_.size(); read_some(100) && out_.size() != had; had = out_.size()) {
  }
  return status_;
}

std::int64_t Child::cpu_ns() const {
  // schedstat counts the time on the CPU in nanoseconds; stat only in clock ticks.
  std::istringstream sched(read_file("/proc/" + std::to_string(pid_) + "/schedstat"));
  long long ns = 0;
  if (sched >> ns) return ns;
  std::string stat = read_file("/proc/" + std::to_string(pid_) + "/stat");
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return (utime + stime) * (1'000'000'000 / sysconf(_SC_CLK_TCK));
}

long Child::status_kib(const std::string& field) const {
  std::istringstream s(read_file("/proc/" + std::to_string(pid_) + "/status"));
  std::string line;
  while (std::getline(s, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

RunResult run_program(const std::string& program, const std::string& dir, const std::string& input,
                      ChildOptions options) {
  TempDir io;
  io.write("stdin", input);
  options.input_file = io.file("stdin");
  options.output_file = io.file("stdout");
  options.error_file = io.file("stderr");
  Child child(program, dir, std::move(options));
  RunResult r;
  r.status = exit_code(child.wait(-1));
  r.out = io.read("stdout");
  r.err = io.read("stderr");
  return r;
}

void sleep_ms(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

long count(std::string_view text, std::string_view what) {
  long n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos;
       at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

}  // namespace teevend::testing
