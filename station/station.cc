#include "station/station.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/posix.h"
#include "records/registry.h"
#include "station/servcode.h"
#include "station/settings.h"

namespace teevend {
namespace {

constexpr const char* kBanner =
    " TEEVEND v 3.0 - the TEEVEND project - https://teevend.example.org/\r\n"
    " Release 2005  https://teevend.example.org/station/\r\n"
    " 1. Auto hopper shutoff.\r\n"
    " 2. Clear pre-keyboard/input buffer.\r\n"
    " 3. Balance ball distribution.\r\n"
    " 4. Expandable DOS TEEVEND Program Algorithm.\r\n\n";

constexpr const char* kPrompt =
    "-----------------------------------------"
    "-----------------------------------------"
    "\rInput/Scan (LAST DIGIT PROCESSING) e.g. 1 or 10 digits ==>";

constexpr const char* kInvalidLength = "ERROR: INVALID DATA LENGHT\r\n";
constexpr const char* kTestCardScanned = "NOTE: TEST CARD SCANNED\r\n";
constexpr const char* kAlreadyScanned = "ERROR: TICKET ALREADY SCANNED!\r\n";
constexpr const char* kCardSaved = "Test CARD SAVED!\r\n";
constexpr const char* kCardDuplicate = "Duplicate: Already a TEST CARD\r\n";
// An attendant who walks away from the test-card prompt does not leave the
// next customer's ticket to be registered as a test card.
constexpr const char* kNoCard = "\r\nNOTE: NO TEST CARD SCANNED\r\n";
// A ticket is honoured only once it is safely in the log, and a card counts
// as registered only once it is safely in the test-card file.
constexpr const char* kLogFailed = "ERROR: TICKET LOG FAILED! NOTHING DISPENSED\r\n";
constexpr const char* kCardFailed = "ERROR: TEST CARD NOT SAVED!\r\n";
// A card the test-card file could never find again is not registered.
constexpr const char* kCardTooLong = "ERROR: TEST CARD TOO LONG!\r\n";
// A control character (a Ctrl-Z above all) would corrupt the record file.
constexpr const char* kBadCharacters = "ERROR: INVALID CHARACTERS IN DATA\r\n";
// With a shared registry.
constexpr const char* kNotIssued = "ERROR: TICKET NOT ISSUED!\r\n";
constexpr const char* kExpired = "ERROR: TICKET EXPIRED!\r\n";
constexpr const char* kRegistryOffline = "ERROR: TICKET REGISTRY OFFLINE! NOTHING DISPENSED\r\n";

// A registry that refuses this station is told again this often.
constexpr std::int64_t kRefusedToldAgainNs = 300'000'000'000;

constexpr int kFreeGuesses = 3;  // wrong service codes in a row before the first lock-out
constexpr std::int64_t kFirstLockoutS = 30;
constexpr std::int64_t kLongestLockoutS = 3600;

}  // namespace

int ball_count(const std::string& token) {
  char last = token.empty() ? '\0' : token.back();
  return last >= '1' && last <= '9' ? last - '0' : 1;
}

Station::Station(Hoppers& hoppers, Clock& clock, Console& console, Files& files,
                 std::optional<std::string> servcode)
    : h_(hoppers),
      clock_(clock),
      console_(console),
      files_(files),
      servcode_(std::move(servcode)) {}

void Station::record_in(Audit* audit) {
  audit_ = audit;
  h_.tell(audit != nullptr ? this : nullptr);
}

void Station::record(AuditKind kind, std::optional<std::string> token, std::optional<int> asked) {
  if (audit_ != nullptr) audit_->scan(kind, std::move(token), asked);
}

void Station::give(AuditKind kind, const std::string& data, int balls) {
  if (audit_ != nullptr) audit_->request(kind, data, balls);
  h_.Giveballs(balls);
  if (audit_ != nullptr) audit_->request_done();
}

void Station::ball_released(int hopper) {
  audit_->released(hopper);
}

void Station::hopper_timed_out(int hopper) {
  audit_->hopper_timed_out(hopper);
}

void Station::all_hoppers_out() {
  audit_->all_hoppers_out();
}

void Station::startup() {
  console_.clear_screen();
  console_.write(kBanner);
  h_.start();
}

void Station::kbclrbuffer() {
  console_.discard_pending();
}

Scan Station::inputscan() {
  console_.write(kPrompt);
  std::optional<std::string> token = console_.read_token(kMaxToken);
  if (!token) return {Scan::ended, {}};
  std::string data = std::move(*token);
  bool six = is_six_digits(data);
  if (six && follow_settings_) reread_servcode();
  // While a code is set, no six-digit token is shown, right or wrong.
  bool masked = six && servcode_;
  console_.write("The DATA is " + (masked ? std::string(data.size(), '*') : shown(data)) +
                 " with a confirm DATA Lenght of " + std::to_string(data.size()) +
                 " character(s).\r\n");
  if (masked && service_code_right(data)) return {Scan::service_code, {}};
  return {Scan::token, std::move(data)};
}

bool Station::service_mode() {
  h_.alert(true);
  console_.write("Scan TEST card :");
  std::string card;
  switch (console_.read_token_within(kMaxToken, card_timeout_ms_, &card)) {
    case Console::Read::ended:
      return false;
    case Console::Read::timed_out:
      console_.write(kNoCard);
      record(AuditKind::card_timed_out);
      break;
    case Console::Read::token:
      register_card(card);
      break;
  }
  h_.alert(false);
  return true;
}

namespace {

// The lock-out after `wrong` codes in a row, in seconds (0: none).
std::int64_t lockout_seconds(int wrong) {
  if (wrong < kFreeGuesses) return 0;
  int doublings = std::min(wrong - kFreeGuesses, 7);
  return std::min(kFirstLockoutS << doublings, kLongestLockoutS);
}

}  // namespace

void Station::load_lockout() {
  if (lockout_loaded_ || audit_ == nullptr) return;
  lockout_loaded_ = true;
  std::optional<Audit::Lockout> kept = audit_->lockout();
  if (!kept) return;
  wrong_codes_ = kept->wrong;
  // Never longer than the count's own lock-out, whatever the calendar did
  // while the station was down.
  std::int64_t left = std::min(kept->left_ms, lockout_seconds(wrong_codes_) * 1000);
  if (left > 0) {
    locked_ = true;
    locked_until_ms_ = clock_.now_ms() + left;
  }
}

void Station::keep_lockout(int wrong, std::int64_t locked_s) {
  if (audit_ != nullptr) audit_->keep_lockout({wrong, locked_s * 1000});
}

bool Station::service_code_right(const std::string& data) {
  load_lockout();
  std::int64_t now = clock_.now_ms();
  if (locked_ && now < locked_until_ms_) {  // not checked, not counted
    record(AuditKind::service_code_locked);
    return false;
  }
  locked_ = false;
  // The code counts as wrong, and is kept so, before it is checked: a
  // station ended in the middle of the check has used the guess up.
  const int wrong = wrong_codes_ + 1;
  const std::int64_t seconds = lockout_seconds(wrong);
  keep_lockout(wrong, seconds);
  // A check that cannot be made (out of memory) counts as a wrong code.
  if (servcode_matches(*servcode_, data)) {
    wrong_codes_ = 0;
    keep_lockout(0, 0);
    record(AuditKind::service_code_right);
    return true;
  }
  record(AuditKind::service_code_wrong);
  wrong_codes_ = wrong;
  console_.diagnostic("wrong service code (" + std::to_string(wrong_codes_) + " in a row)");
  if (seconds > 0) {
    locked_ = true;
    locked_until_ms_ = now + seconds * 1000;
    console_.diagnostic("service code locked for " + std::to_string(seconds) + " s after " +
                        std::to_string(wrong_codes_) + " wrong codes in a row");
  }
  return false;
}

void Station::reread_servcode() {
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

void Station::file_failed(const char* what, const RecordResult& r, const char* outcome,
                          const char* stuck) {
  console_.diagnostic(std::string(what) + ": " + r.cause.what + "; " + outcome);
  if (!r.undo.ok() && stuck != nullptr)
    console_.diagnostic(std::string(what) + ": " + r.undo.what + "; " + stuck);
}

void Station::register_card(const std::string& data) {
  if (!storable(data)) {
    console_.write(kBadCharacters);
    record(AuditKind::card_bad_characters, data);
    return;
  }
  if (data.size() > kLongestFound) {
    console_.write(kCardTooLong);
    record(AuditKind::card_too_long, data);
    return;
  }
  const RecordResult r = filehandling(files_, kTestCards, data, kTestCardsMax, Save::add);
  switch (r.found) {
    case Found::absent:
      console_.write(kCardSaved);
      record(AuditKind::card_registered, data);
      break;
    case Found::present:
      console_.write(kCardDuplicate);
      record(AuditKind::card_duplicate, data);
      break;
    case Found::failed:
      console_.write(kCardFailed);
      record(AuditKind::card_not_saved, data);
      file_failed("test-card file", r, "the card was not saved",
                  "the card could not be taken back out and may count as a test card");
      break;
  }
}

void Station::ticket(const std::string& data) {
  if (!storable(data)) {
    console_.write(kBadCharacters);
    record(AuditKind::bad_characters, data, ball_count(data));
    return;
  }
  // A test-card file that cannot be read means "not a test card".
  const RecordResult card = filehandling(files_, kTestCards, data, kTestCardsMax, Save::look_up);
  Found iret = card.found;
  if (iret == Found::present) {
    console_.write(kTestCardScanned);
    give(AuditKind::test_card, data, ball_count(data));
    return;
  }
  if (iret == Found::failed) file_failed("test-card file", card, "taken as no test card");
  // When no hopper works the ticket could give nothing: it is not used up,
  // only looked up, and works once a hopper does.
  const Save save = h_.working() > 0 ? Save::add : Save::look_up;
  if (save == Save::add && shared_.registry != nullptr) {
    shared_ticket(data);
    return;
  }
  // Only the ticket's line must be on the disk before its balls: the log's
  // trim waits until they are given. A stop in between leaves the log a line
  // long, which the next ticket's trim takes off.
  PendingTrim own;
  PendingTrim& pending = trim_left_ != nullptr ? *trim_left_ : own;
  const RecordResult logged = filehandling(files_, kTicketLog, data, kTicketLogMax, save, &pending);
  iret = logged.found;
  if (iret == Found::absent && save == Save::add) {
    give(AuditKind::ticket_honoured, data, ball_count(data));
    finish_trim(files_, pending, console_);
  } else if (iret == Found::absent) {
    record(AuditKind::ticket_all_out, data, ball_count(data));
    h_.Giveballs(ball_count(data));  // tells that every hopper is out
  } else if (iret == Found::present) {
    console_.write(kAlreadyScanned);
    record(AuditKind::ticket_used, data, ball_count(data));
  } else {
    console_.write(kLogFailed);
    record(AuditKind::log_failed, data, ball_count(data));
    file_failed("ticket log", logged, "the ticket was refused, nothing dispensed",
                "the ticket could not be taken back out of the log and stays used");
  }
}

std::int64_t Station::registry_deadline() const {
  return monotonic_ns() + std::int64_t{shared_.timeout_s} * 1'000'000'000;
}

void Station::shared_ticket(const std::string& data) {
  const int balls = ball_count(data);
  // The local log first: a ticket it holds was used here.
  const RecordResult local = filehandling(files_, kTicketLog, data, kTicketLogMax, Save::look_up);
  if (local.found == Found::present) {
    console_.write(kAlreadyScanned);
    record(AuditKind::ticket_used, data, balls);
    return;
  }
  if (local.found == Found::failed) {
    console_.write(kLogFailed);
    record(AuditKind::log_failed, data, balls);
    file_failed("ticket log", local, "the ticket was refused, nothing dispensed");
    return;
  }
  // The claim before the log line: a stop between the two leaves a claim
  // that was never dispensed (found at the next start), never a ticket that
  // another station could honour again.
  std::string why;
  ClaimOwner owner;
  // The claim and, when it goes unanswered, its copy in the outbox carry
  // the same time: a claim that reached the registry though its answer was
  // lost is then known as this very claim when the copy is delivered.
  const std::int64_t at = calendar_ms();
  ClaimResult r = shared_.registry->claim(data, balls, at, shared_.issued_required,
                                          registry_deadline(), &why, &owner);
  if (r != ClaimResult::offline && r != ClaimResult::refused && registry_away_told_) {
    console_.diagnostic("registry: it answers again");
    registry_away_told_ = false;
  }
  if (r != ClaimResult::refused && registry_refused_told_) {
    console_.diagnostic("registry: it takes this station's claims again");
    registry_refused_told_ = false;
  }
  switch (r) {
    case ClaimResult::claimed:
      log_and_give(data, true, at);
      return;
    case ClaimResult::already_claimed:
      console_.write(kAlreadyScanned);
      if (audit_ != nullptr) {
        audit_->scan(AuditKind::ticket_used, data, balls);
      }
      return;
    case ClaimResult::not_issued:
      console_.write(kNotIssued);
      record(AuditKind::ticket_not_issued, data, balls);
      return;
    case ClaimResult::expired:
      console_.write(kExpired);
      record(AuditKind::ticket_expired, data, balls);
      return;
    case ClaimResult::refused: {
      // A registry that refuses this station (a password or a .pgpass it
      // does not take, a station name of another login, a missing
      // privilege) is no outage: nothing is dispensed until its set-up is
      // mended, and the operator is told why, again every few minutes.
      console_.write(kRegistryOffline);
      record(AuditKind::registry_refused, data, balls);
      const std::int64_t now = monotonic_ns();
      if (!registry_refused_told_ || now - registry_refused_told_ns_ >= kRefusedToldAgainNs) {
        console_.diagnostic("registry: " + why +
                            "; the registry refuses this station: tickets are refused until its "
                            "set-up is mended");
        registry_refused_told_ = true;
        registry_refused_told_ns_ = now;
      }
      return;
    }
    case ClaimResult::rejected:
      // The registry takes no such claim: not an outage, and never honoured.
      console_.write(kRegistryOffline);
      record(AuditKind::registry_refused, data, balls);
      console_.diagnostic("registry: " + why + "; the claim of " + shown(data) +
                          " was refused, nothing dispensed");
      return;
    case ClaimResult::offline:
      break;
  }
  bool refuse = shared_.refuse_offline || shared_.issued_required;
  if (!registry_away_told_) {
    console_.diagnostic(
        under_heading("registry", why + (refuse ? "; tickets are refused until it answers"
                                                : "; the ticket log decides alone, claims wait "
                                                  "in the outbox")));
    registry_away_told_ = true;
  }
  if (refuse) {
    console_.write(kRegistryOffline);
    record(AuditKind::registry_offline, data, balls);
    // The claim may have reached the registry though its answer did not:
    // it is taken back once the registry answers.
    withdraw_later(data, at);
    return;
  }
  log_and_give(data, false, at);
}

void Station::withdraw_later(const std::string& data, std::int64_t at) {
  Status queued =
      audit_ != nullptr ? audit_->queue_withdrawal(data, at) : Status{EIO, "no audit database"};
  if (!queued.ok()) {
    console_.diagnostic("registry: " + queued.what + "; the claim of " + data +
                        " may stay in the registry: the ticket may be refused everywhere");
  } else if (shared_.queued) {
    shared_.queued();
  }
}

void Station::log_and_give(const std::string& data, bool claimed, std::int64_t at) {
  const int balls = ball_count(data);
  std::int64_t queued_id = 0;
  if (!claimed) {
    // The local log decides: the claim waits in the outbox, on the disk
    // before the log line and the balls, so that a ticket used elsewhere
    // meanwhile is found. A claim that cannot be queued would never reach
    // the registry: the ticket is refused, as for a log that cannot be
    // written.
    Status queued = audit_ != nullptr ? audit_->queue_claim(data, balls, at, &queued_id)
                                      : Status{EIO, "no audit database"};
    if (!queued.ok()) {
      console_.write(kLogFailed);
      record(AuditKind::log_failed, data, balls);
      console_.diagnostic("registry: " + queued.what + "; the claim of " + shown(data) +
                          " cannot be queued: the ticket was refused, nothing dispensed");
      return;
    }
  }
  PendingTrim own;
  PendingTrim& pending = trim_left_ != nullptr ? *trim_left_ : own;
  const RecordResult logged =
      filehandling(files_, kTicketLog, data, kTicketLogMax, Save::add, &pending);
  if (logged.found != Found::absent) {
    // Not in the log a moment ago: only a failure gets here.
    console_.write(kLogFailed);
    record(AuditKind::log_failed, data, balls);
    file_failed("ticket log", logged, "the ticket was refused, nothing dispensed",
                "the ticket could not be taken back out of the log and stays used");
    if (claimed) {
      Status undone = shared_.registry->withdraw(data, at, registry_deadline());
      if (!undone.ok()) withdraw_later(data, at);
    } else if (logged.undo.ok()) {
      // The queued claim goes with the log line; one that stays is found
      // by the check of the log as a claim never dispensed.
      Status unqueued = audit_->unqueue(queued_id);
      if (!unqueued.ok()) {
        console_.diagnostic("registry: " + unqueued.what + "; the claim of " + shown(data) +
                            " stays queued though nothing was dispensed");
      }
    }
    return;
  }
  if (!claimed && shared_.queued) shared_.queued();
  give(AuditKind::ticket_honoured, data, balls);
  finish_trim(files_, pending, console_);
}

void finish_trim(Files& files, PendingTrim& pending, Console& console) {
  Status trimmed = trim(files, kTicketLog, pending);
  pending = PendingTrim{};
  if (!trimmed.ok()) {
    console.diagnostic("ticket log: " + trimmed.what +
                       "; the log was not trimmed, it will be at the next ticket");
  }
}

bool Station::pass() {
  kbclrbuffer();
  // Idle at the prompt, no scan typed ahead: the audit's log is folded into
  // its file, after the last scan's balls and its commit.
  if (audit_ != nullptr && !console_.input_waiting()) audit_->fold_log();
  Scan scan = inputscan();
  bool more = act(scan);
  // Everything the scan led to goes to the audit in one write, once it is
  // done: never between the scan and its balls.
  if (audit_ != nullptr) audit_->commit();
  return more;
}

bool Station::act(const Scan& scan) {
  switch (scan.kind) {
    case Scan::ended:
      return false;
    case Scan::service_code:
      return service_mode();
    case Scan::token:
      break;
  }
  const std::size_t length = scan.data.size();
  if (length == 1) {
    give(AuditKind::digit_key, scan.data, ball_count(scan.data));  // a single key
  } else if (length == 10) {
    ticket(scan.data);
  } else if (length >= 7) {
    console_.write(kInvalidLength);
    record(AuditKind::wrong_length, scan.data);
  } else if (!(servcode_ && is_six_digits(scan.data))) {
    // 2 to 6 characters: nothing. A six-digit token while a code is set
    // was recorded as a wrong code, without its digits.
    record(AuditKind::short_token, scan.data);
  }
  return true;
}

}  // namespace teevend
