// Errors are values: a Status is either ok or carries the errno of the failed
// operation and a short text naming what failed. A Status is never dropped
// unread: a caller that has no use for one says so with a cast to void and
// the reason beside it.
#pragma once

#include <string>
#include <string_view>

namespace teevend {

struct [[nodiscard]] Status {
  int code = 0;      // 0 when ok, otherwise an errno value (ENOENT, EIO, ENOSPC, ...)
  std::string what;  // "open TEEVEND.TXT: No such file or directory"

  bool ok() const { return code == 0; }
  bool not_found() const;
  static Status Ok() { return {}; }
  // An error for the operation `op` on `name`, with the text of `err`.
  static Status Error(int err, const std::string& op, const std::string& name);
};

// `what` told under the heading `topic` ("registry"): "registry: <what>", or
// `what` as it is when it begins so already ("registry: connect: ...").
std::string under_heading(std::string_view topic, std::string_view what);

}  // namespace teevend
