#include "station/station.h"

#include <utility>

#include "station/servcode.h"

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
// A ticket is honoured only once it is safely in the log, and a card counts
// as registered only once it is safely in the test-card file.
constexpr const char* kLogFailed = "ERROR: TICKET LOG FAILED! NOTHING DISPENSED\r\n";
constexpr const char* kCardFailed = "ERROR: TEST CARD NOT SAVED!\r\n";
// A card the test-card file could never find again is not registered.
constexpr const char* kCardTooLong = "ERROR: TEST CARD TOO LONG!\r\n";
// A control character (a Ctrl-Z above all) would corrupt the record file.
constexpr const char* kBadCharacters = "ERROR: INVALID CHARACTERS IN DATA\r\n";

}  // namespace

int ball_count(const std::string& token) {
  char last = token.empty() ? '\0' : token.back();
  return last >= '1' && last <= '9' ? last - '0' : 1;
}

Station::Station(Hoppers& hoppers, Console& console, Files& files,
                 std::optional<std::string> servcode)
    : h_(hoppers), console_(console), files_(files), servcode_(std::move(servcode)) {}

void Station::startup() {
  console_.clear_screen();
  console_.write(kBanner);
  h_.sched = 1;
  for (int line = 1; line <= 8; ++line) h_.d[line] = kOff;
  h_.initload();
  h_.raw_write(0);
}

int Station::kbclrbuffer() {
  console_.discard_pending();
  return 0;
}

int Station::inputscan() {
  console_.write(kPrompt);
  std::optional<std::string> token = console_.read_token(kMaxToken);
  if (!token) return kEndOfInput;
  data = std::move(*token);
  h_.sum = 1;
  h_.fround = 0;
  bool service = servcode_ && servcode_matches(*servcode_, data);
  console_.write("The DATA is " + (service ? std::string(data.size(), '*') : data) +
                 " with a confirm DATA Lenght of " + std::to_string(data.size()) +
                 " character(s).\r\n");
  h_.sum = ball_count(data);
  if (!service) return static_cast<int>(data.size());

  h_.dport(6, 1);
  console_.write("Scan TEST card :");
  token = console_.read_token(kMaxToken);
  if (!token) return kEndOfInput;
  data = std::move(*token);
  register_card();
  h_.dport(6, 0);
  return 2;
}

void Station::register_card() {
  if (!storable(data)) {
    console_.write(kBadCharacters);
    return;
  }
  if (data.size() > kLongestFound) {
    console_.write(kCardTooLong);
    return;
  }
  switch (filehandling(files_, kTestCards, data, kTestCardsMax, 1)) {
    case absent:
      console_.write(kCardSaved);
      break;
    case present:
      console_.write(kCardDuplicate);
      break;
    case failed:
      console_.write(kCardFailed);
      break;
  }
}

void Station::ticket() {
  if (!storable(data)) {
    console_.write(kBadCharacters);
    return;
  }
  // A test-card file that cannot be read means "not a test card".
  iret = filehandling(files_, kTestCards, data, kTestCardsMax, 0);
  if (iret == present) {
    console_.write(kTestCardScanned);
    h_.Giveballs();
    return;
  }
  iret = filehandling(files_, kTicketLog, data, kTicketLogMax, 1);
  if (iret == absent) {
    h_.Giveballs();
  } else if (iret == present) {
    console_.write(kAlreadyScanned);
  } else {
    console_.write(kLogFailed);
  }
}

bool Station::pass() {
  kbclrbuffer();
  int length = inputscan();
  if (length == kEndOfInput) return false;
  if (length == 1) {
    h_.Giveballs();
  } else if (length == 10) {
    ticket();
  } else if (length >= 7) {
    console_.write(kInvalidLength);
  }
  return true;
}

}  // namespace teevend
