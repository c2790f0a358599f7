#include "platform/waker.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace teevend {
namespace {

void make_pipe(UniqueFd* read_end, UniqueFd* write_end) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe");
  }
  *read_end = UniqueFd(fds[0]);
  *write_end = UniqueFd(fds[1]);
}

}  // namespace

Waker::Waker() {
  make_pipe(&poke_read_, &poke_write_);
  make_pipe(&cancel_read_, &cancel_write_);
}

void Waker::poke() {
  char b = 1;
  // A full pipe is poked already.
  (void)!::write(poke_write_.get(), &b, 1);
}

void Waker::cancel() {
  char b = 1;
  (void)!::write(cancel_write_.get(), &b, 1);
}

bool Waker::cancelled() const {
  pollfd p{cancel_read_.get(), POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

bool Waker::sleep(std::int64_t ms) {
  pollfd fds[2] = {{cancel_read_.get(), POLLIN, 0}, {poke_read_.get(), POLLIN, 0}};
  int n = retry_on_eintr([&] { return poll(fds, 2, static_cast<int>(ms)); });
  if (n > 0 && fds[1].revents != 0) {
    char buf[64];
    while (::read(poke_read_.get(), buf, sizeof buf) > 0) {
    }
  }
  return !cancelled();
}

}  // namespace teevend
