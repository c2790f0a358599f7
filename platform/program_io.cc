#include "platform/program_io.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace teevend {

void write_output(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(1, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string absolute_path(const std::string& name) {
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::current_path(ec);
  if (ec) return name;
  return (folder / name).string();
}

}  // namespace teevend
