/*
 * Forks a program onto pipes or a pseudo-terminal, and collects its output and exit status under
 * time limits. Output gathers in one growing buffer, filled by read_some, which both wait_for and
 * wait call, so text read while waiting for the exit can still be searched afterwards. A pidfd
 * lets one poll watch for the exit and for output together. Once the child is reaped its status is
 * kept, which tells later waits and the destructor that the pid is no longer theirs.
 */
#include "tests/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace teevend::testing {
namespace {

using Clock = std::chrono::steady_clock;

int ms_left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // Clamped because poll takes a negative timeout as no limit: 5 ms past the deadline gives 0, not
  // -5.
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

[[noreturn]] void exec_in(const std::string& program, const std::string& dir,
                          const ChildOptions& options) {
  // The program starts with the signals as a shell would hand them on.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) signal(sig, SIG_DFL);
  }
  // Opened before the chdir, so a relative dir is resolved once, from the parent's directory; a
  // relative program path is resolved from dir.
  std::string err = dir + "/stderr.txt";
  int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || dup2(fd, 2) < 0 || chdir(dir.c_str()) != 0) _exit(126);
  if (options.before_exec) options.before_exec();
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  execv(program.c_str(), argv);
  // _exit skips the exit handlers and stdio buffers copied from the parent by fork.
  _exit(127);
}

}  // namespace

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
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      // The copies made by dup2 lack close-on-exec, so they survive execv while the original pipe
      // ends close.
      dup2(in[0], 0);
      dup2(out[1], 1);
      exec_in(program, dir, options);
    }
    // Were the parent to keep the child's write end, reading the output would never reach its end.
    close(in[0]);
    close(out[1]);
    in_fd_ = in[1];
    out_fd_ = out[0];
  }
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd_ < 0) throw std::runtime_error("pidfd_open failed");
}

Child::~Child() {
  if (status_ < 0 && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // On a terminal both descriptors are the same number, which must be closed once.
  if (in_fd_ >= 0 && in_fd_ != out_fd_) close(in_fd_);
  if (out_fd_ >= 0) close(out_fd_);
  if (pidfd_ >= 0) close(pidfd_);
}

void Child::send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(in_fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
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
  char buf[4096];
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
    // A poll timeout or interruption also returns true here, so the deadline is what ends a silent
    // wait.
    if (left == 0 || !read_some(left)) {
      return out_.size() >= from && out_.find(text, from) != std::string::npos;
    }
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

int Child::wait(int ms, bool read_output) {
  if (status_ >= 0) return status_;
  auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    pollfd p[2] = {{pidfd_, POLLIN, 0}, {out_fd_, POLLIN, 0}};
    int n = poll(p, out_ended_ || !read_output ? 1 : 2, ms_left(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    if (p[0].revents) break;
    read_some(0);
  }
  int status = 0;
  waitpid(pid_, &status, 0);
  // Raw form: an exit with status 2 is stored as 512, and a death by SIGKILL as 9.
  status_ = status;
  // What it wrote just before it ended.
  if (!read_output) return status_;
  // Stops at the end of the output or after 100 ms without new bytes, since a surviving descendant
  // may hold the pipe open.
  for (std::size_t had = out_.size(); read_some(100) && out_.size() != had; had = out_.size()) {
  }
  return status_;
}

void sleep_ms(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace teevend::testing
