#include "station/code_check.h"

#include <algorithm>

#include "settings/servcode.h"
#include "settings/settings.h"

namespace teevend {
namespace {

constexpr int kFreeGuesses = 3;  // wrong service codes in a row before the first lock-out
constexpr std::int64_t kFirstLockoutS = 30;
constexpr std::int64_t kLongestLockoutS = 3600;

// The lock-out after `wrong` codes in a row, in seconds (0: none).
std::int64_t lockout_seconds(int wrong) {
  if (wrong < kFreeGuesses) return 0;
  int doublings = std::min(wrong - kFreeGuesses, 7);
  return std::min(kFirstLockoutS << doublings, kLongestLockoutS);
}

}  // namespace

bool ServiceCodeCheck::masked(const std::string& token) {
  const bool six = is_six_digits(token);
  if (six && follow_settings_) reread_servcode();
  return six && servcode_;
}

bool ServiceCodeCheck::taken(const std::string& token) const {
  return servcode_ && is_six_digits(token);
}

void ServiceCodeCheck::record(AuditKind kind) {
  if (audit_ != nullptr) audit_->scan(kind, std::nullopt);
}

bool ServiceCodeCheck::load_lockout(std::string* why) {
  if (lockout_loaded_ || audit_ == nullptr) return true;
  std::optional<Audit::Lockout> kept;
  if (!audit_->lockout(&kept, why)) return false;  // tried again at the next code
  lockout_loaded_ = true;
  if (!kept) return true;
  wrong_codes_ = std::max(wrong_codes_, kept->wrong);
  // Never longer than the count's own lock-out, whatever the calendar did
  // while the station was down.
  std::int64_t left = std::min(kept->left_ms, lockout_seconds(kept->wrong) * 1000);
  if (left > 0) locked_until_ms_ = std::max(locked_until_ms_, clock_.now_ms() + left);
  return true;
}

bool ServiceCodeCheck::keep_lockout(int wrong, std::int64_t locked_s, std::string* why) {
  if (audit_ == nullptr) return true;
  Status st = audit_->keep_lockout({wrong, locked_s * 1000});
  if (!st.ok()) *why = st.what;
  return st.ok();
}

void ServiceCodeCheck::not_checked(const std::string& why) {
  record(AuditKind::service_code_locked);
  if (unkept_told_) return;
  unkept_told_ = true;
  console_.diagnostic(
      "service code not checked: a wrong code cannot be kept in TEEVEND.DB (" + why +
      "), and a guess that is not kept would be a free one at the next start; no code is "
      "checked, and service mode waits, until the record can be written again");
}

bool ServiceCodeCheck::right(const std::string& token) {
  std::string why;
  if (!load_lockout(&why)) {
    not_checked(why);
    return false;
  }
  std::int64_t now = clock_.now_ms();
  if (now < locked_until_ms_) {  // not checked, not counted
    record(AuditKind::service_code_locked);
    return false;
  }
  // The code counts as wrong, and is kept so, before it is checked: a
  // station ended in the middle of the check has used the guess up. One
  // that cannot be kept is not checked at all: a restart would forget it.
  const int wrong = wrong_codes_ + 1;
  const std::int64_t seconds = lockout_seconds(wrong);
  if (!keep_lockout(wrong, seconds, &why)) {
    not_checked(why);
    return false;
  }
  if (unkept_told_) {
    console_.diagnostic("TEEVEND.DB can be written again: the service code is checked again");
    unkept_told_ = false;
  }
  // A check that cannot be made (out of memory) counts as a wrong code, and
  // is told as one that was not made.
  std::string unmade;
  const CodeCheck check = check_servcode(*servcode_, token, &unmade);
  if (check == CodeCheck::right) {
    wrong_codes_ = 0;
    (void)keep_lockout(0, 0, &why);  // a count left standing only slows the right code down
    record(AuditKind::service_code_right);
    return true;
  }
  record(AuditKind::service_code_wrong);
  wrong_codes_ = wrong;
  if (check == CodeCheck::not_made) {
    console_.diagnostic("the service code could not be checked (" + unmade +
                        "): it counts as a wrong one (" + std::to_string(wrong_codes_) +
                        " in a row)");
  } else {
    console_.diagnostic("wrong service code (" + std::to_string(wrong_codes_) + " in a row)");
  }
  if (seconds > 0) {
    locked_until_ms_ = now + seconds * 1000;
    console_.diagnostic("service code locked for " + std::to_string(seconds) + " s after " +
                        std::to_string(wrong_codes_) + " wrong codes in a row");
  }
  return false;
}

void ServiceCodeCheck::reread_servcode() {
  std::string text;
  Status st = read_whole(files_, kSettingsFile, &text);
  if (!st.ok() && !st.not_found()) {
    console_.diagnostic(st.what + "; the service code stays as it was");
    return;
  }
  if (settings_seen_ && *settings_seen_ == text) return;
  settings_seen_ = text;
  Settings settings;
  std::string error;
  if (!parse_settings(text, &settings, &error)) {
    console_.diagnostic(error + "; the service code stays as it was");
    return;
  }
  servcode_ = std::move(settings.servcode);
}

}  // namespace teevend
