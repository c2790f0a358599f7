// Errors are values: a Status is either ok or carries the errno of the failed
// operation and a short text naming what failed. A Status is never dropped
// unread: a caller that has no use for one says so with a cast to void and
// the reason beside it.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

namespace teevend {

// What a server's answer means, where no error of this machine's is meant
// (platform/pg.h tells which answer is which). Each kind is carried in a
// Status's code as the errno that stands for it, so that any Status holds
// one; it is asked by name (st.refused()), never by that number.
enum class Fault : int {
  refused = EACCES,       // this login, station or role is turned down: its set-up must be mended
  rejected = EINVAL,      // what was sent or asked is turned down (a value, an argument)
  read_only = EROFS,      // no server that answers takes writes (a standby)
  lost = ECONNRESET,      // the connection failed or was lost, and is unusable
  timed_out = ETIMEDOUT,  // no answer before the deadline
  cancelled = ECANCELED,  // the wait was cancelled: the program stops
  outage = EIO,           // any other fault of the server's, which passes
};

struct [[nodiscard]] Status {
  int code = 0;      // 0 when ok, otherwise an errno value (ENOENT, EIO, ENOSPC, ...)
  std::string what;  // "open TEEVEND.TXT: No such file or directory"

  bool ok() const { return code == 0; }
  bool not_found() const;
  bool is(Fault f) const { return code == static_cast<int>(f); }
  bool refused() const { return is(Fault::refused); }
  bool rejected() const { return is(Fault::rejected); }
  bool read_only() const { return is(Fault::read_only); }
  bool lost() const { return is(Fault::lost); }
  bool timed_out() const { return is(Fault::timed_out); }
  bool cancelled() const { return is(Fault::cancelled); }
  static Status Ok() { return {}; }
  // A fault of kind `f`, told as `what`.
  static Status Of(Fault f, std::string what) {
    return Status{static_cast<int>(f), std::move(what)};
  }
  // An error for the operation `op` on `name`, with the text of `err`.
  static Status Error(int err, const std::string& op, const std::string& name);
};

// `what` told under the heading `topic` ("registry"): "registry: <what>", or
// `what` as it is when it begins so already ("registry: connect: ...").
std::string under_heading(std::string_view topic, std::string_view what);

}  // namespace teevend
