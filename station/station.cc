#include "station/station.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <utility>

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
constexpr const char* kVoided = "ERROR: TICKET VOIDED!\r\n";
constexpr const char* kRegistryOffline = "ERROR: TICKET REGISTRY OFFLINE! NOTHING DISPENSED\r\n";
// Ball cards (with a shared registry): the balance left after the balls,
// and each refusal.
constexpr const char* kBallCardBalance = "BALLS LEFT ON CARD: ";
constexpr const char* kBallCardDrawnOffline = "NOTE: CARD DRAWN OFFLINE, BALANCE NOT KNOWN\r\n";
constexpr const char* kBallCardShort = "ERROR: CARD BALANCE TOO LOW! NOTHING DISPENSED\r\n";
constexpr const char* kBallCardVoided = "ERROR: CARD VOIDED! NOTHING DISPENSED\r\n";
constexpr const char* kBallCardExpired = "ERROR: CARD EXPIRED! NOTHING DISPENSED\r\n";
constexpr const char* kBallCardUnknown = "ERROR: CARD UNKNOWN! NOTHING DISPENSED\r\n";
constexpr const char* kBallCardOffline = "ERROR: CARD REGISTRY OFFLINE! NOTHING DISPENSED\r\n";
constexpr const char* kBallCardFailed = "ERROR: CARD NOT DRAWN! NOTHING DISPENSED\r\n";

}  // namespace

Station::Station(Hoppers& hoppers, Clock& clock, Console& console, Files& files, StationSetup setup)
    : h_(hoppers),
      console_(console),
      files_(files),
      card_timeout_ms_(setup.card_timeout_ms),
      audit_(setup.audit),
      codes_(clock, console, files, std::move(setup.servcode), setup.follow_settings, setup.audit),
      desk_(files, clock, console, setup.trim_slot, setup.shared),
      ball_cards_(clock, console, setup.ball_cards),
      counted_(setup.audit) {
  h_.tell(&counted_);  // what the hoppers do goes straight to the record
}

void Station::record(AuditKind kind, std::optional<std::string> token, std::optional<int> asked) {
  if (audit_ != nullptr) audit_->scan(kind, std::move(token), asked);
}

void Station::give(AuditKind kind, const std::string& data, int balls) {
  if (audit_ != nullptr) audit_->request(kind, data, balls);
  h_.Giveballs(balls);
  if (audit_ != nullptr) audit_->request_done();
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
  // While a code is set, no six-digit token is shown, right or wrong.
  const bool masked = codes_.masked(data);
  console_.write("The DATA is " + (masked ? std::string(data.size(), '*') : shown(data)) +
                 " with a confirm DATA Lenght of " + std::to_string(data.size()) +
                 " character(s).\r\n");
  if (masked && codes_.right(data)) return {Scan::service_code, {}};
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

namespace {

// What the station does with a decision besides showing its text.
enum class Then {
  record,   // records the scan
  give,     // records it as a request and gives its balls
  all_out,  // records it and asks for the balls, which tells that every hopper is out
};

struct Shown {
  Decision decision;
  const char* text;  // on the console; none for nullptr
  AuditKind kind;
  Then then;
};

// Every decision of the desk: what the customer is shown, and what is recorded.
constexpr Shown kShown[] = {
    {Decision::honoured, nullptr, AuditKind::ticket_honoured, Then::give},
    {Decision::test_card, kTestCardScanned, AuditKind::test_card, Then::give},
    {Decision::all_out, nullptr, AuditKind::ticket_all_out, Then::all_out},
    {Decision::used, kAlreadyScanned, AuditKind::ticket_used, Then::record},
    {Decision::bad_characters, kBadCharacters, AuditKind::bad_characters, Then::record},
    {Decision::log_failed, kLogFailed, AuditKind::log_failed, Then::record},
    {Decision::not_issued, kNotIssued, AuditKind::ticket_not_issued, Then::record},
    {Decision::expired, kExpired, AuditKind::ticket_expired, Then::record},
    {Decision::registry_offline, kRegistryOffline, AuditKind::registry_offline, Then::record},
    {Decision::registry_refused, kRegistryOffline, AuditKind::registry_refused, Then::record},
    {Decision::claim_rejected, kRegistryOffline, AuditKind::registry_refused, Then::record},
    {Decision::voided, kVoided, AuditKind::ticket_voided, Then::record},
};

// The rows are in the order of Decision, one a decision.
constexpr bool one_row_each() {
  for (std::size_t i = 0; i < std::size(kShown); ++i) {
    if (static_cast<std::size_t>(kShown[i].decision) != i) return false;
  }
  return std::size(kShown) == static_cast<std::size_t>(Decision::voided) + 1;
}
static_assert(one_row_each());

const Shown& shown_as(Decision decision) {
  return kShown[static_cast<std::size_t>(decision)];
}

}  // namespace

void Station::ticket(const std::string& data) {
  const TicketVerdict verdict = desk_.decide(data, h_.working() > 0);
  const Shown& row = shown_as(verdict.decision);
  const int balls = ball_count(data);
  if (row.text != nullptr) console_.write(row.text);
  for (const std::string& line : verdict.told_after) console_.diagnostic(line);
  switch (row.then) {
    case Then::record:
      record(row.kind, data, balls);
      break;
    case Then::give:
      give(row.kind, data, balls);
      break;
    case Then::all_out:
      record(row.kind, data, balls);
      h_.Giveballs(balls);
      break;
  }
  if (verdict.trim != nullptr) finish_trim(files_, *verdict.trim, console_);
}

namespace {

struct BallCardShown {
  BallCardDecision decision;
  const char* text;  // before any balls; none for nullptr
  AuditKind kind;
};

// Every decision of the card desk: what the customer is shown, and what is
// recorded.
constexpr BallCardShown kBallCardShown[] = {
    {BallCardDecision::drawn, nullptr, AuditKind::ball_card_drawn},
    {BallCardDecision::drawn_offline, nullptr, AuditKind::ball_card_drawn_offline},
    {BallCardDecision::short_balance, kBallCardShort, AuditKind::ball_card_short},
    {BallCardDecision::voided, kBallCardVoided, AuditKind::ball_card_voided},
    {BallCardDecision::expired, kBallCardExpired, AuditKind::ball_card_expired},
    {BallCardDecision::unknown, kBallCardUnknown, AuditKind::ball_card_unknown},
    {BallCardDecision::offline, kBallCardOffline, AuditKind::ball_card_offline},
    {BallCardDecision::refused, kBallCardOffline, AuditKind::ball_card_refused},
    {BallCardDecision::failed, kBallCardFailed, AuditKind::ball_card_failed},
    {BallCardDecision::all_out, nullptr, AuditKind::ball_card_all_out},
};

constexpr bool one_ball_card_row_each() {
  for (std::size_t i = 0; i < std::size(kBallCardShown); ++i) {
    if (static_cast<std::size_t>(kBallCardShown[i].decision) != i) return false;
  }
  return std::size(kBallCardShown) == static_cast<std::size_t>(BallCardDecision::all_out) + 1;
}
static_assert(one_ball_card_row_each());

}  // namespace

void Station::ball_card(const std::string& card) {
  const BallCardVerdict verdict = ball_cards_.decide(card, h_.working() > 0);
  const BallCardShown& row = kBallCardShown[static_cast<std::size_t>(verdict.decision)];
  if (row.text != nullptr) console_.write(row.text);
  for (const std::string& line : verdict.told_after) console_.diagnostic(line);
  if (verdict.decision == BallCardDecision::all_out) {
    record(row.kind, card);
    h_.Giveballs(1);  // tells that every hopper is out
    return;
  }
  if (verdict.decision != BallCardDecision::drawn &&
      verdict.decision != BallCardDecision::drawn_offline) {
    record(row.kind, card);
    return;
  }
  // The request carries the draw's reference: the worker ends the draw
  // with what the record says was given, once it is written (a stop in
  // between writes it too).
  drew_ = true;
  counted_.released = 0;
  if (audit_ != nullptr) audit_->request(row.kind, card, verdict.balls, verdict.ref);
  h_.Giveballs(verdict.balls);
  if (audit_ != nullptr) audit_->request_done();
  if (verdict.decision == BallCardDecision::drawn_offline) {
    console_.write(kBallCardDrawnOffline);
    return;
  }
  // What was not given goes back to the card.
  const int given = std::min(counted_.released, verdict.balls);
  console_.write(kBallCardBalance + std::to_string(verdict.balance + verdict.balls - given) +
                 "\r\n");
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
  if (std::exchange(drew_, false)) ball_cards_.recorded();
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
  } else if (ball_cards_.takes(scan.data)) {
    ball_card(scan.data);
  } else if (length >= 7) {
    console_.write(kInvalidLength);
    record(AuditKind::wrong_length, scan.data);
  } else if (!codes_.taken(scan.data)) {
    // 2 to 6 characters: nothing. A six-digit token while a code is set
    // was recorded as a wrong code, without its digits.
    record(AuditKind::short_token, scan.data);
  }
  return true;
}

}  // namespace teevend
