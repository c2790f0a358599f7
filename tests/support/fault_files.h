// Files for tests: a wrapper that counts every file operation and fails a
// chosen one, and an in-memory file system that can lose power.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"

namespace teevend {

// Forwards every operation to `target` and counts it: open, read, write,
// truncate, set_owner, sync, close, rename, remove, sync_dir, info, resolve,
// lock_dir, lock_folder, lock_file and check_dir_writable each count as one (dropping a
// lock does not). The n-th
// operation can be made to fail with a chosen errno. A failed operation does
// nothing to the target, except a failed close, which still closes the
// target's file (a close is never retried) before it reports the error.
//
// Stepping a fault through a path: for n = 1, 2, 3 ... run the path on fresh
// files with fail_at(n, err) until fired() stays false.
class FaultFiles : public Files {
 public:
  explicit FaultFiles(Files& target) : target_(target) {}

  // Fails operation number `n` (counted from 1) with `err`; with
  // `persistent`, every later operation fails too. n = 0 fails nothing.
  void fail_at(long n, int err, bool persistent = false);
  // Fails operation number `n` as well, once: a second fault, for instance
  // in what a first one set off.
  void fail_too(long n, int err);
  // Operations so far.
  long count() const { return count_; }
  // True once an operation was made to fail.
  bool fired() const { return fired_; }
  // Every operation so far, in order: "open TEMP.TXT", "write TEMP.TXT",
  // "rename TEMP.TXT TEEVEND.TXT", "sync_dir", "truncate TEEVEND.TXT" ...
  const std::vector<std::string>& log() const { return log_; }
  // The number of the first operation after operation `after` that the log
  // names `op` ("sync TEEVEND.TXT"), for fail_at; 0 when there is none.
  long number_of(const std::string& op, long after = 0) const;

  Status open(const std::string& name, OpenMode mode, std::unique_ptr<File>* out,
              unsigned perms = 0644) override;
  Status rename(const std::string& from, const std::string& to) override;
  Status remove(const std::string& name) override;
  Status sync_dir(const std::string& dir = ".") override;
  Status info(const std::string& name, FileInfo* out) override;
  Status resolve(const std::string& name, std::string* out) override;
  Status lock_dir() override;
  Status lock_folder(const std::string& dir, std::unique_ptr<Lock>* out) override;
  Status lock_file(const std::string& name, std::unique_ptr<Lock>* out) override;
  Status check_dir_writable() override;

 private:
  friend class FaultFile;
  // Counts one operation; an error when it is the one to fail.
  Status step(const std::string& op, const std::string& name);

  Files& target_;
  long count_ = 0;
  long fail_at_ = 0;
  int err_ = 0;
  bool persistent_ = false;
  long fail_too_ = 0;
  int err_too_ = 0;
  bool fired_ = false;
  std::vector<std::string> log_;
};

// A file system in memory with one directory. Each file keeps its contents
// and the contents it had at its last sync; the directory keeps its names and
// the names it had at its last sync_dir. power_cut() throws away everything
// that was not synced. Files are shared between names like inodes, so a
// renamed file keeps its synced bytes under its new name. There are no
// symlinks (a name resolves to itself) and no other process: the folder's
// lock is always there to take, and a lock file can be held once at a time.
class MemFiles : public Files {
 public:
  // Sets `name` to `contents`, synced, with its name synced too.
  void put(const std::string& name, const std::string& contents);
  // The contents of `name` now, or nothing when there is no such file.
  std::optional<std::string> contents(const std::string& name) const;
  // The names in the directory now, sorted.
  std::vector<std::string> names() const;
  // A power cut: the directory falls back to its names at the last sync_dir,
  // and every file to its contents at its last sync. A file that has only
  // grown since its last sync keeps up to `keep_unsynced` of its new bytes,
  // as a write torn by the cut would.
  void power_cut(std::size_t keep_unsynced = 0);

  Status open(const std::string& name, OpenMode mode, std::unique_ptr<File>* out,
              unsigned perms = 0644) override;
  Status rename(const std::string& from, const std::string& to) override;
  Status remove(const std::string& name) override;
  Status sync_dir(const std::string& dir = ".") override;
  Status info(const std::string& name, FileInfo* out) override;
  Status resolve(const std::string& name, std::string* out) override;
  Status lock_dir() override;
  Status lock_folder(const std::string& dir, std::unique_ptr<Lock>* out) override;
  Status lock_file(const std::string& name, std::unique_ptr<Lock>* out) override;
  Status check_dir_writable() override;

  // The owner, group and permission bits of `name`, as a test sets or the
  // station leaves them.
  void set_owner(const std::string& name, unsigned uid, unsigned gid, unsigned mode);

  struct Node {
    std::string data;    // contents now
    std::string synced;  // contents at the last sync
    unsigned long long ino = 0;
    unsigned uid = 0, gid = 0, mode = 0644;
  };

 private:
  friend class MemLock;
  using Dir = std::map<std::string, std::shared_ptr<Node>>;
  std::shared_ptr<Node> new_node(unsigned mode);

  Dir dir_;     // names now
  Dir synced_;  // names at the last sync_dir
  unsigned long long next_ino_ = 1;
  std::vector<std::string> held_;  // lock files locked now
};

}  // namespace teevend
