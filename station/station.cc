#include "station/station.h"

#include <algorithm>
#include <utility>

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
      break;
    case Console::Read::token:
      register_card(card);
      break;
  }
  h_.alert(false);
  return true;
}

bool Station::service_code_right(const std::string& data) {
  std::int64_t now = clock_.now_ms();
  if (locked_ && now < locked_until_ms_) return false;  // not checked, not counted
  locked_ = false;
  // A check that cannot be made (out of memory) counts as a wrong code.
  if (servcode_matches(*servcode_, data)) {
    wrong_codes_ = 0;
    return true;
  }
  ++wrong_codes_;
  console_.diagnostic("wrong service code (" + std::to_string(wrong_codes_) + " in a row)");
  if (wrong_codes_ >= kFreeGuesses) {
    int doublings = std::min(wrong_codes_ - kFreeGuesses, 7);
    std::int64_t seconds = std::min(kFirstLockoutS << doublings, kLongestLockoutS);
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
    return;
  }
  if (data.size() > kLongestFound) {
    console_.write(kCardTooLong);
    return;
  }
  const RecordResult r = filehandling(files_, kTestCards, data, kTestCardsMax, 1);
  switch (r.found) {
    case absent:
      console_.write(kCardSaved);
      break;
    case present:
      console_.write(kCardDuplicate);
      break;
    case failed:
      console_.write(kCardFailed);
      file_failed("test-card file", r, "the card was not saved",
                  "the card could not be taken back out and may count as a test card");
      break;
  }
}

void Station::ticket(const std::string& data) {
  if (!storable(data)) {
    console_.write(kBadCharacters);
    return;
  }
  // A test-card file that cannot be read means "not a test card".
  const RecordResult card = filehandling(files_, kTestCards, data, kTestCardsMax, 0);
  Found iret = card.found;
  if (iret == present) {
    console_.write(kTestCardScanned);
    h_.Giveballs(ball_count(data));
    return;
  }
  if (iret == failed) file_failed("test-card file", card, "taken as no test card");
  // When no hopper works the ticket could give nothing: it is not used up,
  // only looked up, and works once a hopper does.
  int save = h_.working() > 0 ? 1 : 0;
  // Only the ticket's line must be on the disk before its balls: the log's
  // trim waits until they are given. A stop in between leaves the log a line
  // long, which the next ticket's trim takes off.
  PendingTrim own;
  PendingTrim& pending = trim_left_ != nullptr ? *trim_left_ : own;
  const RecordResult logged = filehandling(files_, kTicketLog, data, kTicketLogMax, save, &pending);
  iret = logged.found;
  if (iret == absent) {
    h_.Giveballs(ball_count(data));
    finish_trim(files_, pending, console_);
  } else if (iret == present) {
    console_.write(kAlreadyScanned);
  } else {
    console_.write(kLogFailed);
    file_failed("ticket log", logged, "the ticket was refused, nothing dispensed",
                "the ticket could not be taken back out of the log and stays used");
  }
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
  Scan scan = inputscan();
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
    h_.Giveballs(ball_count(scan.data));  // a single key
  } else if (length == 10) {
    ticket(scan.data);
  } else if (length >= 7) {
    console_.write(kInvalidLength);
  }  // 2 to 6 characters: nothing
  return true;
}

}  // namespace teevend
