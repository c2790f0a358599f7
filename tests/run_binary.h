// Runs a built program in a folder with a scripted standard input, as an
// operator's shell would, and collects what it wrote.
#pragma once

#include <string>
#include <vector>

namespace teevend::testing {

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;  // standard output, byte for byte
  std::string err;  // standard error
};

// Runs `program` with `args` in `dir`, standard input from `input`.
RunResult run_program(const std::string& program, const std::string& dir, const std::string& input,
                      const std::vector<std::string>& args = {});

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

// The lines of `text`, without their line feeds.
std::vector<std::string> split_lines(const std::string& text);

}  // namespace teevend::testing
