// The few POSIX idioms the platform needs, each written once: a descriptor
// with one owner, a call tried again when a signal interrupts it, a write of
// everything, and the monotonic clock.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <string_view>

namespace teevend {

// An open file descriptor and the duty to close it: closed when the object
// goes, or handed on (moved, released). -1 holds none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held, if any, and holds `fd` instead.
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes it now: 0, or -1 with errno. The descriptor is gone whatever
  // close() says (EINTR included), so it is never tried again.
  int close() noexcept {
    if (fd_ < 0) return 0;
    int r = ::close(fd_);
    fd_ = -1;
    return r;
  }

 private:
  int fd_ = -1;
};

// Calls `call` again for as long as it fails (a negative result) with EINTR.
template <typename Call>
auto retry_on_eintr(Call call) noexcept(noexcept(call())) -> decltype(call()) {
  for (;;) {
    auto r = call();
    if (!(r < 0 && errno == EINTR)) return r;
  }
}

// open(2), tried again after EINTR. Invalid on failure, with errno set.
inline UniqueFd open_fd(const char* path, int flags, mode_t perms = 0) noexcept {
  return UniqueFd(retry_on_eintr([&] { return ::open(path, flags, perms); }));
}

// Writes `*text` to `fd` until all of it is written, again after EINTR and
// after a short write; what is written is taken off the front of `*text`.
// Returns 0 when all is written, otherwise the errno of the write that
// failed (EAGAIN: a non-blocking descriptor takes no more now; EIO for a
// write that took nothing). Async-signal-safe.
inline int write_all(int fd, std::string_view* text) noexcept {
  while (!text->empty()) {
    ssize_t n = ::write(fd, text->data(), text->size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    text->remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Nanoseconds of the monotonic clock.
inline std::int64_t monotonic_ns() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace teevend
