/*
 * Starts a program with pipes on its standard input and output, talks to it and reads its CPU time
 * and memory sizes from /proc. The constructor forks and keeps one end of each pipe. send() and
 * wait_for() then drive the dialogue, with unmatched output carried between calls in tail_.
 * finish() closes the pipes and reaps the process, and the destructor falls back on it after a
 * SIGTERM.
 */
#include "bench/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "bench/bench.h"

namespace teevend::bench {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace

Child::Child(const std::string& program, const std::string& dir) : dir_(dir) {
  int in[2], out[2];
  // Close-on-exec drops the original descriptors in the new program; the dup2 copies on 0, 1 and 2
  // lack the flag and survive.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::string err_path = dir + "/stderr.txt";
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    // Opened before the chdir, so that a relative `dir` still resolves from the parent's folder.
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err < 0 || chdir(dir.c_str()) != 0) _exit(126);
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err, 2);
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // While the parent held a write end of the output pipe, read() could not report its end.
  close(in[0]);
  close(out[1]);
  in_ = in[1];
  out_ = out[0];
  // With SIGPIPE ignored, writing to an ended station fails in send() and throws instead of
  // killing the benchmark. The setting is process-wide.
  signal(SIGPIPE, SIG_IGN);
}

Child::~Child() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    finish();
  }
}

void Child::send(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(in_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("the station stopped reading its input");
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Child::wait_for(std::string_view marker, long count, double timeout_s) {
  std::int64_t deadline = monotonic_ns() + static_cast<std::int64_t>(timeout_s * 1e9);
  // Counts the markers in what was read; keeps what follows the last one
  // counted, or what could still begin one.
  auto scan = [&](std::string text) {
    std::size_t pos = 0, next = 0;
    while (count > 0 && (pos = text.find(marker, next)) != std::string::npos) {
      --count;
      next = pos + marker.size();
    }
    if (count == 0) {
      tail_ = text.substr(next);
    } else {
      // One byte less than the marker cannot hold a whole one, so nothing is counted twice. For
      // "ready>" at most 5 bytes stay, and "rea" followed by "dy>" still matches.
      std::size_t keep = std::min(text.size() - next, marker.size() - 1);
      tail_ = text.substr(text.size() - keep);
    }
  };
  // An earlier call may have read past its own marker, so the leftover is searched before any new
  // read.
  scan(std::move(tail_));
  char buf[65536];
  while (count > 0) {
    std::int64_t left_ms = (deadline - monotonic_ns()) / 1'000'000;
    if (left_ms <= 0) {
      throw std::runtime_error("no \"" + std::string(marker) + "\" from the station in time");
    }
    pollfd p{out_, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left_ms));
    if (r < 0 && errno == EINTR) continue;
    // A poll that timed out goes round again, and the deadline check above throws.
    if (r <= 0) continue;
    ssize_t n = read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      throw std::runtime_error("the station ended before \"" + std::string(marker) +
                               "\": " + read_file(dir_ + "/stderr.txt"));
    }
    scan(tail_ + std::string(buf, static_cast<std::size_t>(n)));
  }
}

std::int64_t Child::cpu_ns() const {
  // schedstat counts the time on the CPU in nanoseconds; stat only in clock ticks.
  std::istringstream sched(read_file("/proc/" + std::to_string(pid_) + "/schedstat"));
  long long ns = 0;
  if (sched >> ns) return ns;
  std::string stat = read_file("/proc/" + std::to_string(pid_) + "/stat");
  // The program name in parentheses may itself hold spaces or ")", so fields are counted from the
  // last ")": the text two characters on is field 3.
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
    // The colon keeps a name from matching a longer one that begins with it; stol skips the
    // padding and stops before the unit.
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  throw std::runtime_error("no " + field + " in /proc/<pid>/status");
}

int Child::finish() {
  if (in_ >= 0) close(in_), in_ = -1;
  // Drain the output so that the station is never blocked writing it.
  char buf[65536];
  while (out_ >= 0) {
    ssize_t n = read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) close(out_), out_ = -1;
  }
  int status = 0;
  if (pid_ > 0) {
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  // Death by a signal is reported as a shell does: SIGTERM, 15, gives 143.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace teevend::bench
