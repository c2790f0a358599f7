/*
 * Makes a uniquely named folder, resolves the names given to the other methods against it, and
 * deletes the whole tree at the end.
 */
#include "tests/support/scratch_dir.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace teevend::testing {

namespace fs = std::filesystem;

TempDir::TempDir() : TempDir(fs::temp_directory_path().string(), "teevend-test") {}

TempDir::TempDir(const std::string& parent, const std::string& prefix) {
  std::string pattern = parent + "/" + prefix + "-XXXXXX";
  // mkdtemp overwrites the six X's in place, so `pattern` holds the real path only after the call.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern);
  path_ = pattern;
}

TempDir::~TempDir() {
  // With `ec` a failed removal is not thrown, which in a destructor would end the program.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void TempDir::write(const std::string& name, const std::string& contents) const {
  std::ofstream f(file(name), std::ios::binary | std::ios::trunc);
  f << contents;
}

std::string TempDir::read(const std::string& name) const {
  return read_file(file(name));
}

bool TempDir::exists(const std::string& name) const {
  return fs::exists(file(name));
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // Also the answer for a file that exists but cannot be opened; an empty file gives "".
  if (!f) return "<missing>";
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace teevend::testing
