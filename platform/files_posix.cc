// The real file system: every call is one system call (or a loop of them for
// EINTR and short writes, or a few that together make one operation), and
// every descriptor is close-on-exec.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <string>

#include "platform/files.h"
#include "platform/posix.h"

namespace teevend {
namespace {

// The refusal of a name that is not a regular file: opening it could block
// (a FIFO) or act on a device.
Status not_regular(const std::string& name, bool folder) {
  if (folder) return Status::Error(EISDIR, "open", name);
  return Status{EINVAL, "open " + name + ": not a regular file"};
}

FileInfo info_of(const struct stat& st) {
  FileInfo fi;
  fi.dev = static_cast<unsigned long long>(st.st_dev);
  fi.ino = static_cast<unsigned long long>(st.st_ino);
  fi.uid = st.st_uid;
  fi.gid = st.st_gid;
  fi.mode = st.st_mode & 07777;
  fi.links = static_cast<unsigned long>(st.st_nlink);
  fi.regular = S_ISREG(st.st_mode);
  fi.folder = S_ISDIR(st.st_mode);
  return fi;
}

// The kernel's rule for symlinks in a sticky folder that anyone may write
// (/tmp; fs.protected_symlinks): one there is followed only when it is this
// process's own or the folder owner's, so that no other user's link leads a
// write (root's above all) to a file of their choosing. Files::resolve reads
// links itself, where the kernel cannot apply it, so it is applied here.
Status may_follow(const std::string& link, const struct stat& st) {
  const std::string folder = folder_of(link);
  struct stat dir {};
  if (::stat(folder.c_str(), &dir) < 0) return Status::Error(errno, "stat", folder);
  const bool open_sticky = (dir.st_mode & S_ISVTX) != 0 && (dir.st_mode & S_IWOTH) != 0;
  if (!open_sticky || st.st_uid == ::geteuid() || st.st_uid == dir.st_uid) return Status::Ok();
  return Status{EPERM, "follow " + link + ": a symlink of another user (uid " +
                           std::to_string(st.st_uid) +
                           ") in a sticky folder that others may write; not followed"};
}

class PosixFile : public File {
 public:
  PosixFile(UniqueFd fd, std::string name) : fd_(std::move(fd)), name_(std::move(name)) {}

  Status read(char* buf, std::size_t n, std::size_t* got) override {
    *got = 0;
    if (!fd_.valid()) return Status::Error(EBADF, "read", name_);
    ssize_t r = retry_on_eintr([&] { return ::read(fd_.get(), buf, n); });
    if (r < 0) return Status::Error(errno, "read", name_);
    *got = static_cast<std::size_t>(r);
    return Status::Ok();
  }

  Status write(std::string_view data) override {
    if (!fd_.valid()) return Status::Error(EBADF, "write", name_);
    // A regular file never accepts nothing without saying why: that is EIO.
    if (int err = write_all(fd_.get(), &data)) return Status::Error(err, "write", name_);
    return Status::Ok();
  }

  Status truncate(std::size_t size) override {
    if (!fd_.valid()) return Status::Error(EBADF, "truncate", name_);
    int r = retry_on_eintr([&] { return ::ftruncate(fd_.get(), static_cast<off_t>(size)); });
    if (r < 0) return Status::Error(errno, "truncate", name_);
    return Status::Ok();
  }

  Status set_owner(unsigned uid, unsigned gid, unsigned mode) override {
    if (!fd_.valid()) return Status::Error(EBADF, "chown", name_);
    struct stat st {};
    if (::fstat(fd_.get(), &st) < 0) return Status::Error(errno, "stat", name_);
    if ((st.st_uid != uid || st.st_gid != gid) &&
        ::fchown(fd_.get(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) < 0) {
      return Status::Error(errno, "chown", name_);
    }
    // After the chown, which may have cleared the set-id bits.
    if (::fchmod(fd_.get(), static_cast<mode_t>(mode & 07777)) < 0) {
      return Status::Error(errno, "chmod", name_);
    }
    return Status::Ok();
  }

  Status sync() override {
    if (!fd_.valid()) return Status::Error(EBADF, "fsync", name_);
    int r = retry_on_eintr([&] { return ::fsync(fd_.get()); });
    if (r < 0) return Status::Error(errno, "fsync", name_);
    return Status::Ok();
  }

  Status close() override {
    if (!fd_.valid()) return Status::Error(EBADF, "close", name_);
    // Never tried again (UniqueFd::close); an error is still reported.
    int r = fd_.close();
    if (r < 0) return Status::Error(errno, "close", name_);
    return Status::Ok();
  }

  void emergency_write(std::string_view data) noexcept override {
    if (!fd_.valid()) return;
    // A pipe nobody reads loses the line rather than hold up the end.
    int flags = fcntl(fd_.get(), F_GETFL);
    if (flags >= 0) fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK);
    write_all(fd_.get(), &data);
  }

 private:
  UniqueFd fd_;
  std::string name_;
};

// A folder's lock, held by its open descriptor.
class PosixFolderLock : public Lock {
 public:
  explicit PosixFolderLock(UniqueFd fd) : fd_(std::move(fd)) {}

 private:
  UniqueFd fd_;
};

// A lock file, held by its open descriptor; its name goes before the lock.
class PosixLock : public Lock {
 public:
  PosixLock(UniqueFd fd, std::string name) : fd_(std::move(fd)), name_(std::move(name)) {}
  ~PosixLock() override { ::unlink(name_.c_str()); }  // then the descriptor closes

 private:
  UniqueFd fd_;
  std::string name_;
};

class PosixFiles : public Files {
 public:
  Status open(const std::string& name, OpenMode mode, std::unique_ptr<File>* out,
              unsigned perms) override {
    // Not blocking in the open itself (a FIFO waits there for its other end),
    // and never taking a terminal as the controlling one.
    int flags = O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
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
      case OpenMode::stream:
        flags |= O_WRONLY | O_APPEND | O_CREAT;
        break;
    }
    UniqueFd fd = open_fd(name.c_str(), flags, static_cast<mode_t>(perms));
    if (!fd.valid()) {
      // A FIFO without a reader, or a device without its unit.
      if (errno == ENXIO) return not_regular(name, false);
      return Status::Error(errno, "open", name);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) < 0) return Status::Error(errno, "stat", name);
    bool stream_ok = mode == OpenMode::stream && !S_ISDIR(st.st_mode);
    if (!S_ISREG(st.st_mode) && !stream_ok) return not_regular(name, S_ISDIR(st.st_mode));
    // A regular file takes no notice of O_NONBLOCK; a pipe for the trace
    // is made blocking again, so that its lines wait for room, in order.
    if (!S_ISREG(st.st_mode)) {
      int fl = ::fcntl(fd.get(), F_GETFL);
      if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) < 0) {
        return Status::Error(errno, "open", name);
      }
    }
    *out = std::make_unique<PosixFile>(std::move(fd), name);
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

  Status sync_dir(const std::string& dir) override {
    UniqueFd fd = open_fd(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!fd.valid()) return Status::Error(errno, "open", dir);
    PosixFile folder(std::move(fd), dir);
    Status s = folder.sync();
    Status c = folder.close();
    return s.ok() ? c : s;
  }

  Status info(const std::string& name, FileInfo* out) override {
    struct stat st {};
    if (::stat(name.c_str(), &st) < 0) return Status::Error(errno, "stat", name);
    *out = info_of(st);
    return Status::Ok();
  }

  Status resolve(const std::string& name, std::string* out) override {
    std::string path = name;
    for (int hops = 0; hops < 40; ++hops) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) < 0) {
        if (errno == ENOENT) break;  // a file still to be made there
        return Status::Error(errno, "stat", path);
      }
      if (!S_ISLNK(st.st_mode)) break;
      if (Status allowed = may_follow(path, st); !allowed.ok()) return allowed;
      char target[PATH_MAX];
      ssize_t n = ::readlink(path.c_str(), target, sizeof target);
      if (n < 0) return Status::Error(errno, "readlink", path);
      if (static_cast<std::size_t>(n) == sizeof target) {
        return Status::Error(ENAMETOOLONG, "readlink", path);
      }
      std::string link(target, static_cast<std::size_t>(n));
      std::string folder = folder_of(path);
      if (link.empty() || link.front() == '/' || folder == ".") {
        path = link;
      } else {
        path = folder + (folder.back() == '/' ? "" : "/") + link;
      }
      if (hops == 39) return Status::Error(ELOOP, "resolve", name);
    }
    *out = path;
    return Status::Ok();
  }

  Status lock_dir() override {
    if (dir_lock_.valid()) return Status::Ok();
    UniqueFd fd = open_fd(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!fd.valid()) return Status::Error(errno, "open", ".");
    if (retry_on_eintr([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) < 0) {
      return Status::Error(errno, "lock", ".");
    }
    dir_lock_ = std::move(fd);
    return Status::Ok();
  }

  Status lock_folder(const std::string& dir, std::unique_ptr<Lock>* out) override {
    UniqueFd fd = open_fd(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!fd.valid()) return Status::Error(errno, "open", dir);
    if (retry_on_eintr([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) < 0) {
      return Status::Error(errno, "lock", dir);
    }
    *out = std::make_unique<PosixFolderLock>(std::move(fd));
    return Status::Ok();
  }

  Status lock_file(const std::string& name, std::unique_ptr<Lock>* out) override {
    // The lock is on the file under the name: one that was removed or
    // replaced meanwhile (by a holder dropping its lock) is tried again.
    for (int tries = 0; tries < 10; ++tries) {
      UniqueFd fd = open_fd(
          name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
      if (!fd.valid()) return Status::Error(errno, "open", name);
      struct stat held {};
      if (::fstat(fd.get(), &held) < 0 || !S_ISREG(held.st_mode)) return not_regular(name, false);
      if (retry_on_eintr([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) < 0) {
        return Status::Error(errno, "lock", name);
      }
      struct stat now {};
      if (::lstat(name.c_str(), &now) == 0 && now.st_dev == held.st_dev &&
          now.st_ino == held.st_ino) {
        *out = std::make_unique<PosixLock>(std::move(fd), name);
        return Status::Ok();
      }
    }
    return Status::Error(EAGAIN, "lock", name);
  }

  Status check_dir_writable() override {
    if (::faccessat(AT_FDCWD, ".", W_OK | X_OK, AT_EACCESS) < 0) {
      return Status::Error(errno, "access", ".");
    }
    return Status::Ok();
  }

 private:
  UniqueFd dir_lock_;  // the working directory, locked
};

}  // namespace

Status read_whole(Files& files, const std::string& name, std::string* contents) {
  contents->clear();
  std::unique_ptr<File> f;
  Status s = files.open(name, OpenMode::read, &f);
  if (!s.ok()) return s;
  // 16 KiB at a time: a full ticket log (12 KB) comes in one read and the
  // read that finds its end.
  char buf[16 * 1024];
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

std::string folder_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string base_name(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::unique_ptr<Files> make_posix_files() {
  return std::make_unique<PosixFiles>();
}

bool open_std_descriptors() {
  std::signal(SIGPIPE, SIG_IGN);
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free descriptor: this one, as those below it are open.
    UniqueFd got = open_fd("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (!got.valid()) return false;
    if (got.get() == fd) {
      got.release();  // it is the standard descriptor now
    } else if (::dup2(got.get(), fd) < 0) {
      return false;
    }
  }
  return true;
}

}  // namespace teevend
