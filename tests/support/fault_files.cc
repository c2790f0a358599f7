/*
 * Two file layers for testing how a program copes with failing storage. FaultFiles passes calls on
 * to another layer, but first sends them through step, which numbers and logs them and can return
 * a chosen error instead. The files it opens report to the same counter, so one numbering covers
 * folder and file operations. MemFiles keeps files in memory as shared nodes and holds two states:
 * the current names and contents, and those last synced. File sync saves contents, sync_dir saves
 * names, and power_cut goes back to what was saved.
 */
#include "tests/support/fault_files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace teevend {

// A file of FaultFiles: counts its operations with its owner's counter.
class FaultFile : public File {
 public:
  // The file owns its target but only refers to its owner, so the FaultFiles must outlive the
  // files it opened.
  FaultFile(FaultFiles& owner, std::unique_ptr<File> target, std::string name)
      : owner_(owner), target_(std::move(target)), name_(std::move(name)) {}

  Status read(char* buf, std::size_t n, std::size_t* got) override {
    *got = 0;
    Status s = owner_.step("read", name_);
    return s.ok() ? target_->read(buf, n, got) : s;
  }
  Status write(std::string_view data) override {
    Status s = owner_.step("write", name_);
    return s.ok() ? target_->write(data) : s;
  }
  Status truncate(std::size_t size) override {
    Status s = owner_.step("truncate", name_);
    return s.ok() ? target_->truncate(size) : s;
  }
  Status set_owner(unsigned uid, unsigned gid, unsigned mode) override {
    Status s = owner_.step("set_owner", name_);
    return s.ok() ? target_->set_owner(uid, gid, mode) : s;
  }
  Status sync() override {
    Status s = owner_.step("sync", name_);
    return s.ok() ? target_->sync() : s;
  }
  Status close() override {
    // The target is closed even when the step fails, so an injected error does not leave it open;
    // that error then wins over the target's own result.
    Status s = owner_.step("close", name_);
    Status c = target_->close();
    return s.ok() ? c : s;
  }
  // Neither counted nor failed, so an emergency write does not shift the numbers of later
  // operations.
  void emergency_write(std::string_view data) noexcept override { target_->emergency_write(data); }

 private:
  FaultFiles& owner_;
  std::unique_ptr<File> target_;
  std::string name_;
};

// Operations are numbered from 1, and 0 turns the failure off. The count is not restarted here, so
// n includes operations already done. With n = 3, operation 3 fails; if persistent, 4, 5 and later
// ones fail as well.
void FaultFiles::fail_at(long n, int err, bool persistent) {
  fail_at_ = n;
  err_ = err;
  persistent_ = persistent;
}

// Adds a second failure that hits operation n alone, for instance during the cleanup after the
// first one.
void FaultFiles::fail_too(long n, int err) {
  fail_too_ = n;
  err_too_ = err;
}

// Skips the first `after` log entries and returns a number that fits fail_at, or 0 when there is
// no match. In a log of "open a", "write a", "sync a", looking for "sync a" after 0 gives 3, and
// after 3 gives 0. The whole entry must match, name included.
long FaultFiles::number_of(const std::string& op, long after) const {
  for (std::size_t i = static_cast<std::size_t>(after); i < log_.size(); ++i) {
    if (log_[i] == op) return static_cast<long>(i) + 1;
  }
  return 0;
}

Status FaultFiles::step(const std::string& op, const std::string& name) {
  // Counted and logged before the failure is decided, so a failed operation takes a number too and
  // entry i of the log stays operation i + 1.
  ++count_;
  log_.push_back(name.empty() ? op : op + " " + name);
  if (fail_at_ > 0 && (count_ == fail_at_ || (persistent_ && count_ > fail_at_))) {
    fired_ = true;
    return Status::Error(err_, op, name.empty() ? "." : name);
  }
  if (fail_too_ > 0 && count_ == fail_too_) {
    fired_ = true;
    return Status::Error(err_too_, op, name.empty() ? "." : name);
  }
  return Status::Ok();
}

Status FaultFiles::open(const std::string& name, OpenMode mode, std::unique_ptr<File>* out,
                        unsigned perms) {
  Status s = step("open", name);
  if (!s.ok()) return s;
  std::unique_ptr<File> f;
  s = target_.open(name, mode, &f, perms);
  // Wrapped so that the file's own operations are counted as well; `out` is left alone when
  // opening fails.
  if (s.ok()) *out = std::make_unique<FaultFile>(*this, std::move(f), name);
  return s;
}

Status FaultFiles::rename(const std::string& from, const std::string& to) {
  Status s = step("rename", from + " " + to);
  return s.ok() ? target_.rename(from, to) : s;
}

Status FaultFiles::remove(const std::string& name) {
  Status s = step("remove", name);
  return s.ok() ? target_.remove(name) : s;
}

Status FaultFiles::sync_dir(const std::string& dir) {
  // The top folder is logged as plain "sync_dir", without a name, and an injected error names it
  // ".".
  Status s = step("sync_dir", dir == "." ? "" : dir);
  return s.ok() ? target_.sync_dir(dir) : s;
}

Status FaultFiles::info(const std::string& name, FileInfo* out) {
  Status s = step("info", name);
  return s.ok() ? target_.info(name, out) : s;
}

Status FaultFiles::resolve(const std::string& name, std::string* out) {
  Status s = step("resolve", name);
  return s.ok() ? target_.resolve(name, out) : s;
}

Status FaultFiles::lock_dir() {
  Status s = step("lock_dir", "");
  return s.ok() ? target_.lock_dir() : s;
}

Status FaultFiles::lock_folder(const std::string& dir, std::unique_ptr<Lock>* out) {
  Status s = step("lock_folder", dir);
  return s.ok() ? target_.lock_folder(dir, out) : s;
}

Status FaultFiles::lock_file(const std::string& name, std::unique_ptr<Lock>* out) {
  Status s = step("lock_file", name);
  return s.ok() ? target_.lock_file(name, out) : s;
}

Status FaultFiles::check_dir_writable() {
  Status s = step("check_dir_writable", "");
  return s.ok() ? target_.check_dir_writable() : s;
}

namespace {

// An open file of MemFiles: reads from its position, writes at the end.
class MemFile : public File {
 public:
  MemFile(std::shared_ptr<MemFiles::Node> node, std::string name, bool writable)
      : node_(std::move(node)), name_(std::move(name)), writable_(writable) {}

  Status read(char* buf, std::size_t n, std::size_t* got) override {
    *got = 0;
    // A file opened for writing cannot be read, and a closed one has no node. The end of the data
    // is not an error: it gives Ok with 0 bytes.
    if (!node_ || writable_) return Status::Error(EBADF, "read", name_);
    const std::string& d = node_->data;
    if (pos_ < d.size()) {
      *got = std::min(n, d.size() - pos_);
      std::memcpy(buf, d.data() + pos_, *got);
      pos_ += *got;
    }
    return Status::Ok();
  }
  Status write(std::string_view data) override {
    if (!node_ || !writable_) return Status::Error(EBADF, "write", name_);
    node_->data.append(data);
    return Status::Ok();
  }
  Status truncate(std::size_t size) override {
    if (!node_ || !writable_) return Status::Error(EBADF, "truncate", name_);
    // A larger size pads with zero bytes. The synced copy stays as it was until sync.
    node_->data.resize(size);
    return Status::Ok();
  }
  Status set_owner(unsigned uid, unsigned gid, unsigned mode) override {
    if (!node_) return Status::Error(EBADF, "chown", name_);
    node_->uid = uid;
    node_->gid = gid;
    node_->mode = mode & 07777;
    return Status::Ok();
  }
  Status sync() override {
    if (!node_) return Status::Error(EBADF, "sync", name_);
    // Saves the contents only; a new name still needs sync_dir to survive a power cut.
    node_->synced = node_->data;
    return Status::Ok();
  }
  Status close() override {
    if (!node_) return Status::Error(EBADF, "close", name_);
    // Drops this handle's share of the node without syncing it; any later operation but
    // emergency_write gets EBADF, a second close included.
    node_.reset();
    return Status::Ok();
  }

 private:
  std::shared_ptr<MemFiles::Node> node_;  // null once closed
  std::string name_;
  bool writable_;
  std::size_t pos_ = 0;
};

}  // namespace

// A lock file of MemFiles: its name is there while it is held.
class MemLock : public Lock {
 public:
  MemLock(MemFiles& owner, std::string name) : owner_(owner), name_(std::move(name)) {}
  ~MemLock() override {
    // Only the current names change here: a lock file's name that sync_dir saved meanwhile comes
    // back after a power cut.
    auto& held = owner_.held_;
    held.erase(std::find(held.begin(), held.end(), name_));
    owner_.dir_.erase(name_);
  }

 private:
  MemFiles& owner_;
  std::string name_;
};

std::shared_ptr<MemFiles::Node> MemFiles::new_node(unsigned mode) {
  auto node = std::make_shared<Node>();
  node->ino = next_ino_++;
  node->mode = mode & 07777;
  return node;
}

// The file counts as synced in both name and contents, so it survives a power cut straight away. A
// file already there gets a new node, and handles open on the old one keep the old data.
void MemFiles::put(const std::string& name, const std::string& contents) {
  auto node = new_node(0644);
  node->data = node->synced = contents;
  dir_[name] = node;
  synced_[name] = node;
}

void MemFiles::set_owner(const std::string& name, unsigned uid, unsigned gid, unsigned mode) {
  auto it = dir_.find(name);
  if (it == dir_.end()) return;
  it->second->uid = uid;
  it->second->gid = gid;
  it->second->mode = mode & 07777;
}

std::optional<std::string> MemFiles::contents(const std::string& name) const {
  auto it = dir_.find(name);
  if (it == dir_.end()) return std::nullopt;
  return it->second->data;
}

std::vector<std::string> MemFiles::names() const {
  std::vector<std::string> out;
  for (const auto& [name, node] : dir_) out.push_back(name);
  return out;
}

void MemFiles::power_cut(std::size_t keep_unsynced) {
  // Only the files named at the last sync_dir are still there.
  for (auto& [name, node] : synced_) {
    std::string& d = node->data;
    const std::string& s = node->synced;
    // Data that only grew since its sync keeps up to keep_unsynced bytes of the new tail: "abc"
    // synced, "abcdefgh" written and 2 kept leaves "abcde". Data cut short or changed within the
    // synced part goes back to the synced copy whole.
    if (d.size() > s.size() && d.compare(0, s.size(), s) == 0) {
      d.resize(s.size() + std::min(keep_unsynced, d.size() - s.size()));
    } else {
      d = s;
    }
    node->synced = d;
  }
  // Names created since the last sync_dir vanish, and removed or renamed ones return.
  dir_ = synced_;
}

Status MemFiles::open(const std::string& name, OpenMode mode, std::unique_ptr<File>* out,
                      unsigned perms) {
  auto it = dir_.find(name);
  std::shared_ptr<Node> node = it == dir_.end() ? nullptr : it->second;
  switch (mode) {
    case OpenMode::read:
    case OpenMode::append:
      if (!node) return Status::Error(ENOENT, "open", name);
      break;
    case OpenMode::create_exclusive:
      if (node) return Status::Error(EEXIST, "open", name);
      node = dir_[name] = new_node(perms);
      break;
    case OpenMode::truncate:
      if (node) {
        // The node is reused, so inode, owner and mode stay and perms is ignored. The old contents
        // return at a power cut unless the file is synced first.
        node->data.clear();
      } else {
        node = dir_[name] = new_node(perms);
      }
      break;
    case OpenMode::stream:
      // Existing contents are kept, and writes go after them.
      if (!node) node = dir_[name] = new_node(perms);
      break;
  }
  *out = std::make_unique<MemFile>(node, name, mode != OpenMode::read);
  return Status::Ok();
}

Status MemFiles::rename(const std::string& from, const std::string& to) {
  auto it = dir_.find(from);
  if (it == dir_.end()) return Status::Error(ENOENT, "rename", from + " to " + to);
  if (from == to) return Status::Ok();
  auto node = it->second;
  dir_.erase(it);
  // A file already at `to` is replaced. Until sync_dir the saved names still hold the old state,
  // so a power cut undoes the rename.
  dir_[to] = node;
  return Status::Ok();
}

Status MemFiles::remove(const std::string& name) {
  // Only the name goes; handles still open share the node and keep working.
  if (dir_.erase(name) == 0) return Status::Error(ENOENT, "remove", name);
  return Status::Ok();
}

Status MemFiles::sync_dir(const std::string& /*dir*/) {
  // Copies names and shares the nodes, so contents are not synced by this: a new file never synced
  // itself comes back empty after power_cut(0).
  synced_ = dir_;
  return Status::Ok();
}

Status MemFiles::info(const std::string& name, FileInfo* out) {
  FileInfo fi;
  fi.dev = 1;
  if (name == ".") {
    fi.folder = true;
    fi.mode = 0755;
    *out = fi;
    return Status::Ok();
  }
  auto it = dir_.find(name);
  if (it == dir_.end()) return Status::Error(ENOENT, "stat", name);
  fi.ino = it->second->ino;
  fi.uid = it->second->uid;
  fi.gid = it->second->gid;
  fi.mode = it->second->mode;
  fi.regular = true;
  *out = fi;
  return Status::Ok();
}

Status MemFiles::resolve(const std::string& name, std::string* out) {
  *out = name;
  return Status::Ok();
}

Status MemFiles::lock_dir() {
  return Status::Ok();
}

Status MemFiles::lock_folder(const std::string& dir, std::unique_ptr<Lock>* out) {
  (void)dir;  // one folder, and no other process to hold it
  *out = std::make_unique<Lock>();
  return Status::Ok();
}

Status MemFiles::lock_file(const std::string& name, std::unique_ptr<Lock>* out) {
  // A second lock on a held name fails at once instead of waiting, even within the same process.
  if (std::find(held_.begin(), held_.end(), name) != held_.end()) {
    return Status::Error(EWOULDBLOCK, "lock", name);
  }
  if (dir_.find(name) == dir_.end()) dir_[name] = new_node(0600);
  held_.push_back(name);
  *out = std::make_unique<MemLock>(*this, name);
  return Status::Ok();
}

Status MemFiles::check_dir_writable() {
  return Status::Ok();
}

}  // namespace teevend
