// The file layer: every file the station reads or writes goes through Files,
// so that a test can hand it another one (in memory, or one that fails the
// N-th operation). Names are paths; a relative one starts at the working
// directory.
//
// Only regular files are opened: a name that is a FIFO, a device, a socket
// or a folder is refused at once (EISDIR for a folder, EINVAL otherwise, the
// text "open NAME: not a regular file"), so that no open ever blocks.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/interface.h"
#include "platform/status.h"

namespace teevend {

// What stat tells about a file or folder.
struct FileInfo {
  unsigned long long dev = 0;  // the file system it is on
  unsigned long long ino = 0;  // its number there: dev and ino together name the file
  unsigned uid = 0;            // owner
  unsigned gid = 0;            // group
  unsigned mode = 0;           // permission bits (07777)
  unsigned long links = 1;     // its names (hard links) in all folders
  bool regular = false;
  bool folder = false;

  bool same_file(const FileInfo& other) const { return dev == other.dev && ino == other.ino; }
};

class File : public Interface {
 public:
  // Reads up to `n` bytes into `buf`; `*got` is 0 at the end of the file.
  virtual Status read(char* buf, std::size_t n, std::size_t* got) = 0;
  // Writes all of `data` (appending for a file opened to append).
  virtual Status write(std::string_view data) = 0;
  // Cuts a file opened for writing to its first `size` bytes.
  virtual Status truncate(std::size_t size) = 0;
  // Gives the file the owner `uid`, the group `gid` and the permission bits
  // `mode`; a file already owned so keeps its owner without a chown.
  virtual Status set_owner(unsigned uid, unsigned gid, unsigned mode) = 0;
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
  create_exclusive,  // new file for writing; an existing one (a symlink too) gives EEXIST
  append,            // existing file, writes go to its end; not found gives ENOENT
  truncate,          // for writing, created or emptied
  // For writing at the end, created if missing, and, unlike the others, also
  // a pipe or a device (the trace: a FIFO there is read by another program).
  // The open never waits (a FIFO without a reader gives ENXIO); the writes
  // to a pipe do, while it is full.
  stream,
};

// A lock that is held until the object is destroyed.
class Lock : public Interface {
 public:
};

class Files : public Interface {
 public:
  // Opens `name`; `perms` is the mode of a file that gets created.
  virtual Status open(const std::string& name, OpenMode mode, std::unique_ptr<File>* out,
                      unsigned perms = 0644) = 0;
  // Renames `from` to `to`, atomically replacing `to` if it exists.
  virtual Status rename(const std::string& from, const std::string& to) = 0;
  // Removes the name `name` (a symlink itself, not what it points to).
  virtual Status remove(const std::string& name) = 0;
  // Flushes the entries (created, renamed and removed names) of the folder
  // `dir` to the disk.
  virtual Status sync_dir(const std::string& dir = ".") = 0;
  // What `name` is (a symlink followed); ENOENT when there is no such file.
  virtual Status info(const std::string& name, FileInfo* out) = 0;
  // The path of the file that `name` stands for: `name` itself, or where its
  // symlinks lead (the last link's target when that does not exist yet). A
  // link in a sticky folder that others may write (/tmp) is followed only
  // when it is this process's own or the folder owner's, as the kernel's
  // fs.protected_symlinks has it; another's gives EPERM, "follow NAME: a
  // symlink of another user (uid N) in a sticky folder that others may
  // write; not followed".
  virtual Status resolve(const std::string& name, std::string* out) = 0;
  // Takes an exclusive lock on the working directory without waiting, held
  // until this object is destroyed: EWOULDBLOCK when another holds it.
  virtual Status lock_dir() = 0;
  // Takes an exclusive lock on the folder `dir` without waiting, held until
  // `*out` is destroyed: EWOULDBLOCK when another holds it (the working
  // directory's lock_dir among them, also in this process).
  virtual Status lock_folder(const std::string& dir, std::unique_ptr<Lock>* out) = 0;
  // Takes an exclusive lock on the lock file `name` without waiting: the
  // file is made (mode 0600) if missing, never through a symlink, and
  // removed again when the lock is dropped. EWOULDBLOCK when another holds it.
  virtual Status lock_file(const std::string& name, std::unique_ptr<Lock>* out) = 0;
  // Ok when this process may create, rename and remove files in the working
  // directory.
  virtual Status check_dir_writable() = 0;
};

// Reads the whole of `name` into `*contents`.
Status read_whole(Files& files, const std::string& name, std::string* contents);

// Writes `bytes` to the open file `f`, gives it the owner, group and mode of
// `like` (when given), flushes it to the disk and closes it. The file is
// closed after a failure too; the first failure is the one returned.
Status write_synced(std::unique_ptr<File> f, std::string_view bytes,
                    const FileInfo* like = nullptr);

// Opens `name` in `mode` (`perms` for a file that gets created) and writes
// `bytes` to it as write_synced does.
Status write_file(Files& files, const std::string& name, OpenMode mode, std::string_view bytes,
                  unsigned perms = 0644, const FileInfo* like = nullptr);

// Replaces `name` by `bytes` in one atomic step through the scratch name
// `scratch`: whatever has that name (a file left by a crash, a symlink,
// anything) is removed, the scratch file is created anew (`perms`), written,
// given the owner of `like` (when given) and flushed, then renamed over
// `name`, and the rename flushed in `name`'s folder. A `name` that is a
// symlink stays one: the file it leads to is replaced, through a scratch
// file beside it (`scratch` in that file's folder; a scratch named
// "<name>.suffix" becomes "<that file>.suffix"). A name that exists and is
// no regular file (a device, a FIFO, a folder) is never replaced: EINVAL
// (EISDIR for a folder), "write NAME: not a regular file". A failure before the
// rename leaves `name` as it was and removes the scratch name again;
// `*renamed` (when given) tells whether the rename was made, so that a failed
// flush of the folder may have left either contents under `name`.
Status replace_file(Files& files, const std::string& name, const std::string& scratch,
                    std::string_view bytes, bool* renamed = nullptr, unsigned perms = 0644,
                    const FileInfo* like = nullptr);

// The folder part of a path: "." for a bare name, "/" for a name just under it.
std::string folder_of(const std::string& path);
// The last part of a path.
std::string base_name(const std::string& path);

// The working directory of the real file system.
std::unique_ptr<Files> make_posix_files();

// Opens /dev/null on each standard descriptor (0, 1, 2) that is closed, so
// that no file opened later takes its place and gets the program's input or
// output, and ignores SIGPIPE: a write to a pipe that nobody reads fails
// (EPIPE) and is told, instead of ending the program half-way, unheard.
// Called first thing in main. False when it could not be done.
bool open_std_descriptors();

}  // namespace teevend
