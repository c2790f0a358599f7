#include "platform/wait.h"

#include <errno.h>
#include <poll.h>
#include <time.h>

#include <algorithm>

#include "platform/kept_output.h"
#include "platform/posix.h"
#include "platform/stop.h"

namespace teevend {
namespace {

constexpr std::int64_t kNsPerSecond = 1'000'000'000;
// A console that reported room and then took nothing is not polled again for
// this long, so that the wait cannot spin on it.
constexpr std::int64_t kStallNs = 10'000'000;

enum class Woke { deadline, readable, output };

// One sleep: until the deadline, `fd` ready for `events` (POLLIN: readable),
// or room on an output with kept text (which is then written). A stop throws
// StopRequested.
Woke wait_once(std::int64_t deadline_ns, int fd, short events, std::int64_t* stalled_until) {
  const int read_fd = fd;
  throw_if_stop_requested();
  std::int64_t now = monotonic_ns();
  pollfd fds[1 + kMaxKeptOutputs];
  KeptOutput* outs[kMaxKeptOutputs];
  int nfds = 0;
  if (read_fd >= 0) fds[nfds++] = {read_fd, events, 0};
  int first_out = nfds;
  int nouts = 0;
  std::int64_t wake = deadline_ns;
  if (now < *stalled_until) {
    wake = wake < 0 ? *stalled_until : std::min(wake, *stalled_until);
  } else {
    nouts = outputs_with_kept_text(outs);
    for (int i = 0; i < nouts; ++i) fds[nfds++] = {outs[i]->fd(), POLLOUT, 0};
  }
  timespec span{};
  timespec* limit = nullptr;
  if (wake >= 0) {
    std::int64_t left = std::max<std::int64_t>(0, wake - now);
    span = {static_cast<time_t>(left / kNsPerSecond), static_cast<long>(left % kNsPerSecond)};
    limit = &span;
  }
  int n = ppoll(nfds > 0 ? fds : nullptr, static_cast<nfds_t>(nfds), limit, stop_wait_mask());
  if (n < 0) {
    if (errno == EINTR) {
      throw_if_stop_requested();
      return Woke::output;  // another signal: look again
    }
    // The wait was refused (out of memory): sleep without the descriptors.
    if (limit != nullptr) nanosleep(limit, nullptr);
    return Woke::output;
  }
  bool progressed = false;
  for (int i = 0; i < nouts; ++i) {
    if (fds[first_out + i].revents == 0) continue;
    std::size_t before = outs[i]->kept();
    outs[i]->pump();
    if (outs[i]->kept() != before) progressed = true;
  }
  if (nouts > 0 && !progressed && n > (read_fd >= 0 && fds[0].revents != 0 ? 1 : 0)) {
    *stalled_until = monotonic_ns() + kStallNs;
  }
  if (read_fd >= 0 && fds[0].revents != 0) return Woke::readable;
  if (deadline_ns >= 0 && monotonic_ns() >= deadline_ns) return Woke::deadline;
  return Woke::output;
}

bool wait_for_events(std::int64_t deadline_ns, int fd, short events) {
  std::int64_t stalled_until = 0;
  for (;;) {
    switch (wait_once(deadline_ns, fd, events, &stalled_until)) {
      case Woke::readable:
        return true;
      case Woke::deadline:
        return false;
      case Woke::output:
        break;
    }
  }
}

}  // namespace

bool wait_until(std::int64_t deadline_ns, int read_fd) {
  return wait_for_events(deadline_ns, read_fd, POLLIN);
}

bool wait_until_ready(std::int64_t deadline_ns, int fd, bool readable, bool writable) {
  short events = static_cast<short>((readable ? POLLIN : 0) | (writable ? POLLOUT : 0));
  return wait_for_events(deadline_ns, fd, events);
}

bool flush_kept_output(std::int64_t ms) {
  std::int64_t deadline = monotonic_ns() + ms * 1'000'000;
  std::int64_t stalled_until = 0;
  KeptOutput* outs[kMaxKeptOutputs];
  for (;;) {
    pump_kept_output();
    if (outputs_with_kept_text(outs) == 0) return true;
    // The wait writes what the console takes meanwhile.
    if (wait_once(deadline, -1, POLLIN, &stalled_until) == Woke::deadline) {
      return outputs_with_kept_text(outs) == 0;
    }
  }
}

}  // namespace teevend
