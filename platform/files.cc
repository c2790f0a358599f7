// Files written durably and replaced atomically, over any Files.
#include "platform/files.h"

#include <utility>

namespace teevend {

Status write_synced(std::unique_ptr<File> f, std::string_view bytes, const FileInfo* like) {
  Status s = f->write(bytes);
  if (s.ok() && like != nullptr) s = f->set_owner(like->uid, like->gid, like->mode);
  if (s.ok()) s = f->sync();
  Status closed = f->close();
  return s.ok() ? closed : s;
}

Status write_file(Files& files, const std::string& name, OpenMode mode, std::string_view bytes,
                  unsigned perms, const FileInfo* like) {
  std::unique_ptr<File> f;
  Status s = files.open(name, mode, &f, perms);
  return s.ok() ? write_synced(std::move(f), bytes, like) : s;
}

namespace {

// The scratch name for replacing `target`, which the name `name` leads to:
// beside it, as a rename does not cross file systems. A scratch named after
// `name` ("<name>.tmp") is named after `target`.
std::string scratch_beside(const std::string& name, const std::string& target,
                           const std::string& scratch) {
  if (target == name) return scratch;
  if (scratch.size() > name.size() && scratch.compare(0, name.size(), name) == 0) {
    return target + scratch.substr(name.size());
  }
  std::string folder = folder_of(target);
  if (folder == ".") return base_name(scratch);
  return folder + (folder.back() == '/' ? "" : "/") + base_name(scratch);
}

}  // namespace

Status replace_file(Files& files, const std::string& name, const std::string& scratch,
                    std::string_view bytes, bool* renamed, unsigned perms, const FileInfo* like) {
  if (renamed != nullptr) *renamed = false;
  // A symlink stays: the file it leads to is the one replaced.
  std::string target;
  Status s = files.resolve(name, &target);
  if (!s.ok()) return s;
  // Only a regular file is ever replaced, never a device, a FIFO or a folder.
  FileInfo fi;
  s = files.info(target, &fi);
  if (s.ok() && !fi.regular) {
    return Status{fi.folder ? EISDIR : EINVAL,
                  "write " + name + (target == name ? "" : " (a symlink to " + target + ")") +
                      ": not a regular file"};
  }
  if (!s.ok() && !s.not_found()) return s;
  const std::string tmp = scratch_beside(name, target, scratch);
  s = files.remove(tmp);
  if (s.not_found()) s = Status::Ok();
  if (s.ok()) s = write_file(files, tmp, OpenMode::create_exclusive, bytes, perms, like);
  if (s.ok()) s = files.rename(tmp, target);
  if (!s.ok()) {
    // The first failure is the one that counts; the scratch name goes
    // whether or not there is a file under it.
    (void)files.remove(tmp);
    return s;
  }
  if (renamed != nullptr) *renamed = true;
  return files.sync_dir(folder_of(target));
}

}  // namespace teevend
