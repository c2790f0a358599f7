#include "platform/fault_files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace teevend {

// A file of FaultFiles: counts its operations with its owner's counter.
class FaultFile : public File {
 public:
  // Holds the owner by reference, so the FaultFiles must outlive the files it opened.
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
  Status sync() override {
    Status s = owner_.step("sync", name_);
    return s.ok() ? target_->sync() : s;
  }
  // The target is closed even when a failure is injected, since a File may only be destroyed after
  // its close; the injected error then wins over the target's own.
  Status close() override {
    Status s = owner_.step("close", name_);
    Status c = target_->close();
    return s.ok() ? c : s;
  }
  // Goes round step(), whose log allocates memory, which a signal handler must not do; so it is
  // neither counted nor made to fail.
  void emergency_write(std::string_view data) noexcept override { target_->emergency_write(data); }

 private:
  FaultFiles& owner_;
  std::unique_ptr<File> target_;
  std::string name_;
};

// `n` is compared with the running count, which is not reset here: after 5 operations, 7 fails the
// second one from now. Zero or less injects nothing.
void FaultFiles::fail_at(long n, int err, bool persistent) {
  fail_at_ = n;
  err_ = err;
  persistent_ = persistent;
}

// Counts and logs before deciding, so a failed operation has a number and a log entry too. With
// fail_at_ 3, operation 3 fails; if persistent, 4 and later ones do as well.
Status FaultFiles::step(const std::string& op, const std::string& name) {
  ++count_;
  log_.push_back(name.empty() ? op : op + " " + name);
  if (fail_at_ > 0 && (count_ == fail_at_ || (persistent_ && count_ > fail_at_))) {
    fired_ = true;
    return Status::Error(err_, op, name.empty() ? "." : name);
  }
  return Status::Ok();
}

Status FaultFiles::open(const std::string& name, OpenMode mode, std::unique_ptr<File>* out,
                        unsigned perms) {
  Status s = step("open", name);
  if (!s.ok()) return s;
  std::unique_ptr<File> f;
  s = target_.open(name, mode, &f, perms);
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

Status FaultFiles::sync_dir() {
  Status s = step("sync_dir", "");
  return s.ok() ? target_.sync_dir() : s;
}

namespace {

// An open file of MemFiles: reads from its position, writes at the end.
class MemFile : public File {
 public:
  // Sharing the node keeps an open file usable after its name is renamed or removed.
  MemFile(std::shared_ptr<MemFiles::Node> node, std::string name, bool writable)
      : node_(std::move(node)), name_(std::move(name)), writable_(writable) {}

  Status read(char* buf, std::size_t n, std::size_t* got) override {
    *got = 0;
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
  Status sync() override {
    if (!node_) return Status::Error(EBADF, "sync", name_);
    // Makes the contents durable, not the name: a new file also needs sync_dir() to outlast
    // power_cut().
    node_->synced = node_->data;
    return Status::Ok();
  }
  Status close() override {
    if (!node_) return Status::Error(EBADF, "close", name_);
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

void MemFiles::put(const std::string& name, const std::string& contents) {
  auto node = std::make_shared<Node>(Node{contents, contents});
  dir_[name] = node;
  synced_[name] = node;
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

// Unsynced bytes survive only as an appended tail: synced "abc", data "abcdef" and keep_unsynced 2
// leave "abcde". Data that no longer starts with the synced contents, or is no longer than them,
// falls back to them.
void MemFiles::power_cut(std::size_t keep_unsynced) {
  // Only the files named at the last sync_dir are still there.
  for (auto& [name, node] : synced_) {
    std::string& d = node->data;
    const std::string& s = node->synced;
    if (d.size() > s.size() && d.compare(0, s.size(), s) == 0) {
      d.resize(s.size() + std::min(keep_unsynced, d.size() - s.size()));
    } else {
      d = s;
    }
    // What survived is now the durable state, so a second cut straight after changes nothing.
    node->synced = d;
  }
  dir_ = synced_;
}

Status MemFiles::open(const std::string& name, OpenMode mode, std::unique_ptr<File>* out,
                      unsigned /*perms*/) {
  auto it = dir_.find(name);
  std::shared_ptr<Node> node = it == dir_.end() ? nullptr : it->second;
  switch (mode) {
    case OpenMode::read:
    case OpenMode::append:
      if (!node) return Status::Error(ENOENT, "open", name);
      break;
    case OpenMode::create_exclusive:
      if (node) return Status::Error(EEXIST, "open", name);
      node = dir_[name] = std::make_shared<Node>();
      break;
    case OpenMode::truncate:
      if (node) {
        // The node and its synced copy stay, so a cut before the next sync can bring the old
        // contents back.
        node->data.clear();
      } else {
        node = dir_[name] = std::make_shared<Node>();
      }
      break;
  }
  *out = std::make_unique<MemFile>(node, name, mode != OpenMode::read);
  return Status::Ok();
}

Status MemFiles::rename(const std::string& from, const std::string& to) {
  auto it = dir_.find(from);
  if (it == dir_.end()) return Status::Error(ENOENT, "rename", from + " to " + to);
  if (from == to) return Status::Ok();
  // Copied before the erase, which invalidates `it`. synced_ keeps the old names until sync_dir().
  auto node = it->second;
  dir_.erase(it);
  dir_[to] = node;
  return Status::Ok();
}

Status MemFiles::remove(const std::string& name) {
  if (dir_.erase(name) == 0) return Status::Error(ENOENT, "remove", name);
  return Status::Ok();
}

Status MemFiles::sync_dir() {
  // Copies names and node pointers, not contents; data not yet synced stays at risk.
  synced_ = dir_;
  return Status::Ok();
}

}  // namespace teevend
