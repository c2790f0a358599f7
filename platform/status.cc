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

}  // namespace teevend
