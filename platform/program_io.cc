/*
 * Writes straight to descriptor 1 and resolves file names.
 */
#include "platform/program_io.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "platform/posix.h"

namespace teevend {

void write_output(std::string_view text) {
  write_all(1, &text);
}

std::string absolute_path(const std::string& name) {
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::current_path(ec);
  if (ec) return name;
  // An absolute `name` replaces `folder` when joined: /a/b stays /a/b.
  return (folder / name).string();
}

}  // namespace teevend
