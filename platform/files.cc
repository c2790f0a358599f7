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

Status replace_file(Files& files, const std::string& name, const std::string& scratch,
                    std::string_view bytes, bool* renamed, unsigned perms, const FileInfo* like) {
  if (renamed != nullptr) *renamed = false;
  Status s = files.remove(scratch);
  if (s.not_found()) s = Status::Ok();
  if (s.ok()) s = write_file(files, scratch, OpenMode::create_exclusive, bytes, perms, like);
  if (s.ok()) s = files.rename(scratch, name);
  if (!s.ok()) {
    // The first failure is the one that counts; the scratch name goes
    // whether or not there is a file under it.
    (void)files.remove(scratch);
    return s;
  }
  if (renamed != nullptr) *renamed = true;
  return files.sync_dir(folder_of(name));
}

}  // namespace teevend
