// The file layer: every file the station reads or writes goes through Files,
// so that a test can hand it another one (in memory, or one that fails the
// N-th operation). Names are relative to the working directory.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/status.h"

namespace teevend {

class File {
 public:
  virtual ~File() = default;
  // Reads up to `n` bytes into `buf`; `*got` is 0 at the end of the file.
  virtual Status read(char* buf, std::size_t n, std::size_t* got) = 0;
  // Writes all of `data` (appending for a file opened to append).
  virtual Status write(std::string_view data) = 0;
  // Flushes what was written to the disk (fsync); ok means it survives a power cut.
  virtual Status sync() = 0;
  // Closes the file; the object may only be destroyed afterwards. An error
  // here means written data may be lost.
  virtual Status close() = 0;
  // Writes `data` from a signal handler (the last resort of a crash) with
  // async-signal-safe calls only, never blocking: what cannot be written at
  // once is lost, and nothing is reported. A file in memory drops it.
  virtual void emergency_write(std::string_view data) noexcept { (void)data; }
};

enum class OpenMode {
  read,              // existing file, for reading; not found gives ENOENT
  create_exclusive,  // new file for writing; an existing one gives EEXIST
  append,            // existing file, writes go to its end; not found gives ENOENT
  truncate,          // for writing, created or emptied
};

class Files {
 public:
  virtual ~Files() = default;
  // Opens `name`; `perms` is the mode of a file that gets created.
  virtual Status open(const std::string& name, OpenMode mode, std::unique_ptr<File>* out,
                      unsigned perms = 0644) = 0;
  // Renames `from` to `to`, atomically replacing `to` if it exists.
  virtual Status rename(const std::string& from, const std::string& to) = 0;
  virtual Status remove(const std::string& name) = 0;
  // Flushes the working directory's entries (created, renamed and removed
  // names) to the disk.
  virtual Status sync_dir() = 0;
};

// Reads the whole of `name` into `*contents`.
Status read_whole(Files& files, const std::string& name, std::string* contents);

// The working directory of the real file system.
std::unique_ptr<Files> make_posix_files();

}  // namespace teevend
