// The service code at the prompt: which tokens are masked, the check against
// the hash (TEEVEND.CFG read again when it changed), and the lock-out that
// slows guessing down.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "audit/audit.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/files.h"

namespace teevend {

class ServiceCodeCheck {
 public:
  // `servcode` is the service code's hash; without one there is no service
  // code. With `follow_settings` the hash is read from TEEVEND.CFG again
  // whenever the file has changed (looked at for each six-digit token). With
  // `audit`, each check is recorded and the count and the lock-out are kept
  // in it, so that a restart does not reset them.
  ServiceCodeCheck(Clock& clock, Console& console, Files& files,
                   std::optional<std::string> servcode, bool follow_settings, Audit* audit)
      : clock_(clock),
        console_(console),
        files_(files),
        servcode_(std::move(servcode)),
        follow_settings_(follow_settings),
        audit_(audit) {}

  // A token was read: true when it is shown masked, as every six-digit token
  // is while a code is set.
  bool masked(const std::string& token);
  // A masked token: true when it is the service code. Guessing is slowed
  // down: after three wrong codes in a row no code is checked for 30 s, and
  // every further wrong one doubles that, up to an hour; the right code
  // resets the count. Every outcome is recorded. With an audit record that
  // cannot keep a wrong code (nor be read), no code is checked at all: the
  // lock-out fails closed.
  bool right(const std::string& token);
  // True when `token` was taken for a service code (and so recorded).
  bool taken(const std::string& token) const;

 private:
  // The count and the lock-out as the audit record kept them, read once it
  // can be read; false (`*why` why) while it cannot.
  bool load_lockout(std::string* why);
  // Keeps `wrong` codes in a row and a lock-out of `locked_s` seconds from
  // now; false (`*why` why) when the audit record could not keep them.
  bool keep_lockout(int wrong, std::int64_t locked_s, std::string* why);
  // A code left unchecked, as no wrong one could be kept: recorded, and told
  // once until the record can be written again.
  void not_checked(const std::string& why);
  void reread_servcode();
  void record(AuditKind kind);

  Clock& clock_;
  Console& console_;
  Files& files_;
  std::optional<std::string> servcode_;
  bool follow_settings_;
  Audit* audit_;
  std::optional<std::string> settings_seen_;  // TEEVEND.CFG as last read
  int wrong_codes_ = 0;                       // wrong service codes in a row
  std::int64_t locked_until_ms_ = 0;          // no code is checked before this
  bool lockout_loaded_ = false;               // the audit's count and lock-out were read
  bool unkept_told_ = false;                  // told that no wrong code can be kept
};

}  // namespace teevend
