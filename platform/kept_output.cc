#include "platform/kept_output.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "platform/console.h"
#include "platform/posix.h"

namespace teevend {
namespace {

KeptOutput* g_outputs[kMaxKeptOutputs] = {};

// A descriptor of our own on the same pipe or terminal, opened non-blocking:
// the descriptor we were given may share its open file (and so its flags)
// with other programs, which must not find it non-blocking.
UniqueFd open_own(int fd) {
  struct stat given {};
  if (fstat(fd, &given) != 0) return UniqueFd();
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  UniqueFd own = open_fd(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (!own.valid()) return own;
  struct stat got {};
  if (fstat(own.get(), &got) != 0 || got.st_dev != given.st_dev || got.st_ino != given.st_ino ||
      got.st_rdev != given.st_rdev) {
    return UniqueFd();
  }
  return own;
}

// The writing would have to wait: what is left is kept.
bool would_block(int err) {
  return err == EAGAIN || err == EWOULDBLOCK;
}

}  // namespace

KeptOutput::KeptOutput(int fd, std::string name) : fd_(fd), name_(std::move(name)) {
  for (KeptOutput*& slot : g_outputs) {
    if (slot == nullptr) {
      slot = this;
      break;
    }
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) return;  // writes fail and are dropped
  // A file on a disk takes its writes at once (a full disk fails them).
  if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) return;
  if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
    own_fd_ = open_own(fd);
    if (own_fd_.valid()) {
      fd_ = own_fd_.get();
      return;
    }
  }
  // A socket (the journal), or a terminal we may not open again: make the
  // descriptor itself non-blocking, and put its flags back at the end.
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) == 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0) {
    restore_flags_ = flags;
  }
}

KeptOutput::~KeptOutput() {
  for (KeptOutput*& slot : g_outputs) {
    if (slot == this) slot = nullptr;
  }
  if (restore_flags_ >= 0) fcntl(fd_, F_SETFL, restore_flags_);
}

void KeptOutput::drop_all() {
  kept_.clear();
  head_ = 0;
  dropping_ = false;
}

void KeptOutput::pump() {
  std::lock_guard<std::mutex> hold(mutex_);
  pump_locked();
}

void KeptOutput::pump_locked() {
  std::string_view rest(kept_.data() + head_, kept_.size() - head_);
  int err = write_all(fd_, &rest);
  head_ = kept_.size() - rest.size();
  if (err != 0 && !would_block(err)) {
    drop_all();  // nobody is reading it any more; the station goes on
    return;
  }
  if (head_ == kept_.size()) {
    drop_all();
  } else if (head_ >= kept_.size() / 2) {
    kept_.erase(0, head_);
    head_ = 0;
  }
}

bool KeptOutput::has_kept() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return head_ < kept_.size();
}

std::size_t KeptOutput::kept() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return kept_.size() - head_;
}

void KeptOutput::write(std::string_view text) {
  bool dropped_now = false;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    dropped_now = write_locked(text);
  }
  if (dropped_now && !name_.empty()) {
    write_diagnostic(std::string(program_invocation_short_name) + ": " + name_ +
                         " takes no output: 1 MiB of text kept, newer text dropped\n",
                     Priority::warning);
  }
}

bool KeptOutput::write_locked(std::string_view text) {
  if (head_ < kept_.size()) pump_locked();
  if (head_ == kept_.size()) {
    int err = write_all(fd_, &text);
    if (err == 0) return false;
    if (!would_block(err)) return false;  // nobody is reading it any more; the station goes on
  }
  std::size_t room = kLimit - std::min(kLimit, kept_.size() - head_);
  bool dropped_now = false;
  if (text.size() > room) {
    text = text.substr(0, room);
    if (!dropping_) {
      dropping_ = true;
      dropped_now = true;
    }
  }
  kept_.append(text);
  return dropped_now;
}

int outputs_with_kept_text(KeptOutput** out) {
  int n = 0;
  for (KeptOutput* o : g_outputs) {
    if (o != nullptr && o->has_kept()) out[n++] = o;
  }
  return n;
}

void pump_kept_output() {
  KeptOutput* outs[kMaxKeptOutputs];
  int n = outputs_with_kept_text(outs);
  for (int i = 0; i < n; ++i) outs[i]->pump();
}

}  // namespace teevend
