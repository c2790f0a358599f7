#include "platform/status.h"

#include <cerrno>
#include <system_error>

namespace teevend {

bool Status::not_found() const {
  return code == ENOENT;
}

Status Status::Error(int err, const std::string& op, const std::string& name) {
  return Status{err, op + " " + name + ": " + std::generic_category().message(err)};
}

std::string under_heading(std::string_view topic, std::string_view what) {
  std::string heading = std::string(topic) + ": ";
  if (what.starts_with(heading)) return std::string(what);
  return heading + std::string(what);
}

}  // namespace teevend
