/*
 * Writes a program's answers to standard output, checks a target file and its folder before
 * anything is written there, and draws a progress line on standard error. The functions keep no
 * state between calls. Progress does: step() records the count and redraws when the time has come,
 * and done(), which the destructor also runs, ends the line.
 */
#include "platform/program_io.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform/console.h"
#include "platform/posix.h"

namespace teevend {

Status write_output(std::string_view text, std::size_t* written) {
  std::string_view rest = text;
  int err = write_all(1, &rest);
  if (written != nullptr) *written = text.size() - rest.size();
  if (err != 0) return Status::Error(err, "write", "standard output");
  return Status::Ok();
}

std::string absolute_path(const std::string& name) {
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::current_path(ec);
  if (ec) return name;
  return (folder / name).string();
}

Status check_target(Files& files, const std::string& name, std::size_t suffix,
                    std::string* target) {
  *target = name;
  Status st = files.resolve(name, target);
  if (!st.ok()) {
    *target = name;
    return st;
  }
  // Empty for a plain name, so a refusal mentions a target only where resolve led to another name.
  const std::string via = *target == name ? "" : " (a symlink to " + *target + ")";
  FileInfo there;
  st = files.info(*target, &there);
  if (st.ok() && !there.regular) {
    return Status{there.folder ? EISDIR : EINVAL, "write " + name + via + ": not a regular file"};
  }
  // A missing file passes; its folder then decides.
  if (!st.ok() && !st.not_found()) return st;
  const std::string folder = folder_of(*target);
  FileInfo dir;
  st = files.info(folder, &dir);
  if (st.ok() && !dir.folder) st = Status::Error(ENOTDIR, "write in", folder);
  if (!st.ok()) return st;
  // AT_EACCESS asks for the effective user and group, which the later write runs under; the
  // default would ask for the real ones.
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) < 0) {
    return Status::Error(errno, "write in", folder);
  }
  // pathconf returns -1 both for an error and for "no limit"; only errno, cleared beforehand,
  // tells them apart.
  errno = 0;
  long name_max = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  if (name_max < 0 && errno != 0) return Status::Error(errno, "pathconf", folder);
  if (name_max < 0) name_max = NAME_MAX;
  // With a limit of 255 and a suffix of 8, a base name of 247 characters passes and one of 248
  // fails. The path is compared with >= because PATH_MAX counts the closing null byte.
  if (base_name(*target).size() + suffix > static_cast<std::size_t>(name_max) ||
      target->size() + suffix >= PATH_MAX) {
    return Status::Error(ENAMETOOLONG, "write",
                         *target + (suffix > 0 ? " (and its scratch file)" : ""));
  }
  return Status::Ok();
}

namespace {

constexpr std::int64_t kFirstShownNs = 500'000'000;  // a run this long is told
constexpr std::int64_t kShownEveryNs = 500'000'000;

}  // namespace

Progress::Progress(std::string what, std::size_t total)
    : what_(std::move(what)),
      total_(total),
      terminal_(::isatty(2) == 1),
      next_ns_(monotonic_ns() + kFirstShownNs) {}

Progress::~Progress() {
  done();
}

void Progress::done() {
  if (shown_) {
    show(done_);
    write_diagnostic("\n", Priority::notice);
  }
  // With both flags cleared, a second done() writes nothing and a later step() only records its
  // count.
  terminal_ = false;
  shown_ = false;
}

void Progress::step(std::size_t done) {
  // Kept before the early returns, so that done() shows the last count even when its redraw was
  // skipped.
  done_ = done;
  if (!terminal_) return;
  const std::int64_t now = monotonic_ns();
  if (now < next_ns_) return;
  next_ns_ = now + kShownEveryNs;
  show(done);
}

void Progress::show(std::size_t done) {
  shown_ = true;
  write_diagnostic("\r" + what_ + " " + std::to_string(done) + " of " + std::to_string(total_),
                   Priority::notice);
}

}  // namespace teevend
