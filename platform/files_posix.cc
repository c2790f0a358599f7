// The real file system: every call is one system call (or a loop of them for
// EINTR and short writes), and every descriptor is close-on-exec.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.h"

namespace teevend {
namespace {

class PosixFile : public File {
 public:
  PosixFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~PosixFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Status read(char* buf, std::size_t n, std::size_t* got) override {
    *got = 0;
    if (fd_ < 0) return Status::Error(EBADF, "read", name_);
    ssize_t r;
    do {
      r = ::read(fd_, buf, n);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return Status::Error(errno, "read", name_);
    *got = static_cast<std::size_t>(r);
    return Status::Ok();
  }

  Status write(std::string_view data) override {
    if (fd_ < 0) return Status::Error(EBADF, "write", name_);
    while (!data.empty()) {
      ssize_t r = ::write(fd_, data.data(), data.size());
      if (r < 0) {
        if (errno == EINTR) continue;
        return Status::Error(errno, "write", name_);
      }
      // A regular file never accepts nothing without saying why; don't spin on it.
      if (r == 0) return Status::Error(EIO, "write", name_);
      data.remove_prefix(static_cast<std::size_t>(r));
    }
    return Status::Ok();
  }

  Status sync() override {
    if (fd_ < 0) return Status::Error(EBADF, "fsync", name_);
    int r;
    do {
      r = ::fsync(fd_);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return Status::Error(errno, "fsync", name_);
    return Status::Ok();
  }

  Status close() override {
    if (fd_ < 0) return Status::Error(EBADF, "close", name_);
    // The descriptor is gone whatever close() says (EINTR included), so it is
    // never retried; an error is still reported.
    int r = ::close(fd_);
    fd_ = -1;
    if (r < 0) return Status::Error(errno, "close", name_);
    return Status::Ok();
  }

  void emergency_write(std::string_view data) noexcept override {
    if (fd_ < 0) return;
    // A pipe nobody reads loses the line rather than hold up the end.
    int flags = fcntl(fd_, F_GETFL);
    if (flags >= 0) fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    while (!data.empty()) {
      ssize_t r = ::write(fd_, data.data(), data.size());
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(r));
    }
  }

 private:
  int fd_;
  std::string name_;
};

class PosixFiles : public Files {
 public:
  Status open(const std::string& name, OpenMode mode, std::unique_ptr<File>* out,
              unsigned perms) override {
    int flags = O_CLOEXEC;
    switch (mode) {
      case OpenMode::read:
        flags |= O_RDONLY;
        break;
      case OpenMode::create_exclusive:
        flags |= O_WRONLY | O_CREAT | O_EXCL;
        break;
      case OpenMode::append:
        flags |= O_WRONLY | O_APPEND;
        break;
      case OpenMode::truncate:
        flags |= O_WRONLY | O_CREAT | O_TRUNC;
        break;
    }
    int fd;
    do {
      fd = ::open(name.c_str(), flags, static_cast<mode_t>(perms));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Status::Error(errno, "open", name);
    *out = std::make_unique<PosixFile>(fd, name);
    return Status::Ok();
  }

  Status rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) < 0) {
      return Status::Error(errno, "rename", from + " to " + to);
    }
    return Status::Ok();
  }

  Status remove(const std::string& name) override {
    if (::unlink(name.c_str()) < 0) return Status::Error(errno, "remove", name);
    return Status::Ok();
  }

  Status sync_dir() override {
    int fd;
    do {
      fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Status::Error(errno, "open", ".");
    PosixFile dir(fd, ".");
    Status s = dir.sync();
    Status c = dir.close();
    return s.ok() ? c : s;
  }
};

}  // namespace

Status read_whole(Files& files, const std::string& name, std::string* contents) {
  contents->clear();
  std::unique_ptr<File> f;
  Status s = files.open(name, OpenMode::read, &f);
  if (!s.ok()) return s;
  char buf[4096];
  for (;;) {
    std::size_t got = 0;
    s = f->read(buf, sizeof buf, &got);
    if (!s.ok() || got == 0) break;
    contents->append(buf, got);
  }
  Status c = f->close();
  if (!s.ok()) {
    contents->clear();
    return s;
  }
  if (!c.ok()) contents->clear();
  return c;
}

std::unique_ptr<Files> make_posix_files() {
  return std::make_unique<PosixFiles>();
}

}  // namespace teevend
