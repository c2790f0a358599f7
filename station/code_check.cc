#include "station/code_check.h"

#include <algorithm>

#include "station/servcode.h"
#include "station/settings.h"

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

void ServiceCodeCheck::load_lockout() {
  if (lockout_loaded_ || audit_ == nullptr) return;
  lockout_loaded_ = true;
  std::optional<Audit::Lockout> kept = audit_->lockout();
  if (!kept) return;
  wrong_codes_ = kept->wrong;
  // Never longer than the count's own lock-out, whatever the calendar did
  // while the station was down.
  std::int64_t left = std::min(kept->left_ms, lockout_seconds(wrong_codes_) * 1000);
  if (left > 0) locked_until_ms_ = clock_.now_ms() + left;
}

void ServiceCodeCheck::keep_lockout(int wrong, std::int64_t locked_s) {
  if (audit_ != nullptr) audit_->keep_lockout({wrong, locked_s * 1000});
}

bool ServiceCodeCheck::right(const std::string& token) {
  load_lockout();
  std::int64_t now = clock_.now_ms();
  if (now < locked_until_ms_) {  // not checked, not counted
    record(AuditKind::service_code_locked);
    return false;
  }
  // The code counts as wrong, and is kept so, before it is checked: a
  // station ended in the middle of the check has used the guess up.
  const int wrong = wrong_codes_ + 1;
  const std::int64_t seconds = lockout_seconds(wrong);
  keep_lockout(wrong, seconds);
  // A check that cannot be made (out of memory) counts as a wrong code.
  if (servcode_matches(*servcode_, token)) {
    wrong_codes_ = 0;
    keep_lockout(0, 0);
    record(AuditKind::service_code_right);
    return true;
  }
  record(AuditKind::service_code_wrong);
  wrong_codes_ = wrong;
  console_.diagnostic("wrong service code (" + std::to_string(wrong_codes_) + " in a row)");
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
