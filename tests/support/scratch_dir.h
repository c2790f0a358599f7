// A scratch folder for one test or one measurement.
#pragma once

#include <string>

namespace teevend::testing {

// A new empty folder, removed with everything in it by the destructor: under
// the system's temporary folder, or under `parent` named "<prefix>-XXXXXX".
class TempDir {
 public:
  TempDir();
  TempDir(const std::string& parent, const std::string& prefix);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, const std::string& contents) const;
  // The file's bytes, or "<missing>" when there is no such file.
  std::string read(const std::string& name) const;
  bool exists(const std::string& name) const;

 private:
  std::string path_;
};

// The bytes of the file at `path`, or "<missing>" when there is none.
std::string read_file(const std::string& path);

}  // namespace teevend::testing
