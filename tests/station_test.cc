#include "station/station.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <tuple>
#include <vector>

#include "hoppers/wiring.h"
#include "settings/servcode.h"
#include "tests/support/sim_station.h"

namespace teevend {
namespace {

TEST(BallCount, FromTheLastCharacter) {
  struct {
    const char* token;
    int sum;
  } cases[] = {{"3", 3},          {"0", 1},          {"a", 1},  {"0123456780", 1},
               {"0123456789", 9}, {"0123456784", 4}, {"x5", 5}, {"12345678-", 1}};
  for (const auto& c : cases) EXPECT_EQ(ball_count(c.token), c.sum) << c.token;
}

const std::string& test_hash() {
  static const std::string hash = *hash_servcode("605237");
  return hash;
}

constexpr std::uint8_t kAlert = line_bit(kAlertLine);

// The station over the simulated hoppers, the virtual clock and files in
// memory, every file operation counted, started.
struct TestStation {
  explicit TestStation(std::optional<std::string> servcode = test_hash())
      : rig(testing::SimStation().servcode(std::move(servcode)).file_faults().start()) {}
  // Runs one pass on `input` and returns what it printed after the prompt's echo.
  std::string scan(const std::string& input) {
    console.feed(input + "\n");
    EXPECT_TRUE(st.pass());
    std::string out = console.take_output();
    const std::string prompt_end = "==>";
    return out.substr(out.find(prompt_end) + prompt_end.size());
  }
  long released() const { return sim.total_released(); }
  std::unique_ptr<testing::SimParts> rig;
  VirtualClock& clock = rig->clock;
  SimPort& sim = rig->sim;
  testing::RecordingPort& port = rig->port;
  StringConsole& console = rig->console;
  MemFiles& mem = rig->mem;
  FaultFiles& faults = rig->faults;
  Station& st = rig->station;
};

// The number of the `nth` operation named `op` ("sync TEEVEND.TXT") in one
// pass on `input` of a fresh station with empty record files, for fail_at;
// 0 when the pass makes none.
long operation_in_scan(const std::string& input, const std::string& op, int nth = 1) {
  TestStation dry;
  dry.mem.put("TEEVEND.INI", "---\r\n");
  dry.mem.put("TEEVEND.TXT", "---\r\n");
  long at = dry.faults.count();
  (void)dry.scan(input);  // only its operations count here
  for (int i = 0; i < nth && (at = dry.faults.number_of(op, at)) != 0; ++i) {
  }
  return at;
}

// The confirmation line showing `shown` for a token of `length` characters.
std::string confirm_as(const std::string& shown, std::size_t length) {
  return "The DATA is " + shown + " with a confirm DATA Lenght of " + std::to_string(length) +
         " character(s).\r\n";
}

std::string confirm(const std::string& token) {
  return confirm_as(token, token.size());
}

TEST(Station, StartUpClearsScreenShowsBannerAndLeavesThePortOff) {
  std::unique_ptr<testing::SimParts> r = testing::SimStation().build();
  // Whatever was there before: the round-robin pointer moved on to hopper 2,
  // line 5 on.
  r->hoppers.Giveballs(1);
  r->hoppers.dport(kSolenoidPhaseLine, 1);
  r->console.take_output();
  r->station.startup();
  EXPECT_EQ(r->console.clears(), 1);
  EXPECT_EQ(r->console.output().rfind(" TEEVEND v 3.0", 0), 0u);
  EXPECT_EQ(r->hoppers.lines(), 0);
  EXPECT_EQ(r->port.writes().back(), 0);
  // The round-robin pointer is back at hopper 1: the next ball is hopper 2's.
  r->hoppers.Giveballs(1);
  EXPECT_EQ(r->sim.released(2), 2);
}

TEST(Station, FirstTicketCreatesBothFilesAndIsRefusedTheSecondTime) {
  TestStation r;
  EXPECT_EQ(r.scan("0123456782").substr(0, 60), confirm("0123456782").substr(0, 60));
  EXPECT_EQ(r.released(), 2);
  EXPECT_EQ(r.mem.contents("TEEVEND.INI"), "---\r\n");
  EXPECT_EQ(r.mem.contents("TEEVEND.TXT"), "---\r\n0123456782\r\n");
  r.port.clear();
  EXPECT_EQ(r.scan("0123456782"), confirm("0123456782") + "ERROR: TICKET ALREADY SCANNED!\r\n");
  EXPECT_TRUE(r.port.lines().empty());
  EXPECT_EQ(r.released(), 2);
}

TEST(Station, SingleKeyDispensesWithoutTouchingFiles) {
  TestStation r;
  r.scan("3");
  EXPECT_EQ(r.released(), 3);
  r.scan("0");
  r.scan("q");
  EXPECT_EQ(r.released(), 5);
  EXPECT_EQ(r.faults.count(), 0);
}

TEST(Station, KeysTypedWhileBusyAreDiscardedBeforeThePrompt) {
  TestStation r;
  r.console.feed("1\n");
  r.console.type_while_busy("4\n");
  EXPECT_TRUE(r.st.pass());
  EXPECT_EQ(r.released(), 1);
}

TEST(Station, TwoTokensOnOneLineAreBothRead) {
  TestStation r;
  r.console.feed("1 2\n");
  EXPECT_TRUE(r.st.pass());
  EXPECT_TRUE(r.st.pass());
  EXPECT_EQ(r.released(), 3);
  EXPECT_FALSE(r.st.pass());  // the input has ended
}

TEST(Station, ServiceModeRegistersOnlyWithTheExactCode) {
  TestStation r;
  EXPECT_EQ(r.scan("605237 CARD000001"),
            confirm("******") + "Scan TEST card :Test CARD SAVED!\r\n");
  EXPECT_EQ(r.sim.lines() & kAlert, 0);
  EXPECT_EQ(r.released(), 0);  // the loop sees 2: nothing dispensed
  EXPECT_EQ(r.scan("605237 CARD000001"),
            confirm("******") + "Scan TEST card :Duplicate: Already a TEST CARD\r\n");
  EXPECT_EQ(r.scan("6052371"), confirm("6052371") + "ERROR: INVALID DATA LENGHT\r\n");
  EXPECT_EQ(r.scan("605238"), confirm("******"));  // a wrong code is not shown either
  EXPECT_EQ(r.scan("CARD000001").substr(0, confirm("CARD000001").size() + 25),
            confirm("CARD000001") + "NOTE: TEST CARD SCANNED\r\n");
  EXPECT_EQ(r.mem.contents("TEEVEND.INI"), "---\r\nCARD000001\r\n");
  EXPECT_FALSE(r.mem.contents("TEEVEND.TXT"));
}

// inputscan only reads and confirms: the service code is a scan of its own
// kind, and what is done with any token is the main loop's.
TEST(Station, InputscanTellsTheServiceCodeFromOtherTokens) {
  TestStation r;
  struct {
    const char* input;
    Scan::Kind kind;
    const char* data;
  } cases[] = {{"605237", Scan::service_code, ""},
               {"605238", Scan::token, "605238"},
               {"6052371", Scan::token, "6052371"},
               {"1", Scan::token, "1"},
               {"0123456782", Scan::token, "0123456782"}};
  for (const auto& c : cases) {
    r.console.feed(std::string(c.input) + "\n");
    Scan scan = r.st.inputscan();
    EXPECT_EQ(scan.kind, c.kind) << c.input;
    EXPECT_EQ(scan.data, c.data) << c.input;
  }
  EXPECT_EQ(r.st.inputscan().kind, Scan::ended);
  EXPECT_TRUE(r.port.lines().empty());  // no registration, nothing dispensed
  EXPECT_EQ(r.faults.count(), 0);
}

TEST(Station, SixthCardKeepsTheFiveMostRecentLines) {
  TestStation r;
  for (int i = 1; i <= 6; ++i) r.scan("605237 CARD00000" + std::to_string(i));
  EXPECT_EQ(r.mem.contents("TEEVEND.INI"),
            "CARD000002\r\nCARD000003\r\nCARD000004\r\nCARD000005\r\nCARD000006\r\n");
}

// A card of 29 characters or more would be read back in pieces: never found
// itself, and its pieces could match other tokens. It is not registered.
TEST(Station, TestCardTooLongToBeFoundIsRefused) {
  TestStation r;
  const std::string tail = "0123456781";
  for (std::size_t length : {29u, 39u, 99u}) {
    std::string card = std::string(length - tail.size(), 'L') + tail;
    EXPECT_EQ(r.scan("605237 " + card),
              confirm("******") + "Scan TEST card :ERROR: TEST CARD TOO LONG!\r\n")
        << length;
    EXPECT_EQ(r.sim.lines() & kAlert, 0);
  }
  EXPECT_EQ(r.faults.count(), 0);  // nothing read, nothing written
  // Its ten-character tail is a ticket like any other, honoured once.
  r.scan(tail);
  EXPECT_EQ(r.released(), 1);
  EXPECT_EQ(r.scan(tail), confirm(tail) + "ERROR: TICKET ALREADY SCANNED!\r\n");
  // The longest card the file finds again is still registered.
  std::string card28(28, 'M');
  EXPECT_EQ(r.scan("605237 " + card28), confirm("******") + "Scan TEST card :Test CARD SAVED!\r\n");
  EXPECT_EQ(r.mem.contents("TEEVEND.INI"), "---\r\n" + card28 + "\r\n");
}

TEST(Station, EndOfInputDuringServiceModeEndsTheLoop) {
  TestStation r;
  r.console.feed("605237\n");
  EXPECT_FALSE(r.st.pass());
  EXPECT_EQ(r.sim.lines() & kAlert,
            kAlert);  // the safe stop at the program's entry switches it off
}

TEST(Station, RefusesTokensThatARecordFileCannotHold) {
  TestStation r;
  for (const std::string& bad : {std::string("01234\x1a"
                                             "6781"),
                                 std::string("0123\0"
                                             "56781",
                                             10),
                                 std::string("012\x1b[2J781")}) {
    EXPECT_EQ(r.scan(bad),
              confirm_as(shown(bad), bad.size()) + "ERROR: INVALID CHARACTERS IN DATA\r\n");
    EXPECT_EQ(r.scan("605237 " + bad),
              confirm("******") + "Scan TEST card :ERROR: INVALID CHARACTERS IN DATA\r\n");
  }
  EXPECT_EQ(r.released(), 0);
  EXPECT_EQ(r.faults.count(), 0);
  r.console.feed(std::string("\x01\n"));  // a single key is served as any other
  EXPECT_TRUE(r.st.pass());
  EXPECT_EQ(r.released(), 1);
}

TEST(Station, TicketIsNotHonouredWhenTheLogCannotBeWritten) {
  TestStation r;
  r.mem.put("TEEVEND.INI", "---\r\n");
  r.mem.put("TEEVEND.TXT", "---\r\n");
  // The log's append, and everything after it.
  r.faults.fail_at(operation_in_scan("0123456781", "open TEEVEND.TXT", 2), ENOSPC, true);
  EXPECT_EQ(r.scan("0123456781"),
            confirm("0123456781") + "ERROR: TICKET LOG FAILED! NOTHING DISPENSED\r\n");
  EXPECT_EQ(r.released(), 0);
  EXPECT_EQ(r.mem.contents("TEEVEND.TXT"), "---\r\n");
}

TEST(Station, FailedRegistrationIsNotReportedAsSaved) {
  TestStation r;
  r.faults.fail_at(1, EIO, true);
  EXPECT_EQ(r.scan("605237 CARD000001"),
            confirm("******") + "Scan TEST card :ERROR: TEST CARD NOT SAVED!\r\n");
  EXPECT_EQ(r.sim.lines() & kAlert, 0);
}

TEST(Station, UnreadableTestCardFileStillConsultsTheLog) {
  TestStation r;
  r.faults.fail_at(operation_in_scan("0123456781", "open TEEVEND.INI"), EACCES);
  r.scan("0123456781");
  EXPECT_EQ(r.released(), 1);
  EXPECT_EQ(r.mem.contents("TEEVEND.TXT"), "---\r\n0123456781\r\n");
}

// Guessing the code: three wrong codes in a row lock it for 30 s of the
// station's clock, every further wrong one doubles that, up to an hour; a
// code scanned while locked is not checked and does not count; the right one
// resets the count. The screen shows nothing different.
TEST(Station, WrongServiceCodesLockTheCodeOutForLongerAndLonger) {
  TestStation r;
  struct Step {
    long wait_s;        // seconds of the station's clock before the scan
    const char* token;  // six digits
    bool opens;         // service mode opens
  };
  const Step steps[] = {
      {0, "111111", false},  {0, "222222", false},  {0, "605237", true},   // the count is reset
      {0, "111111", false},  {0, "222222", false},  {0, "333333", false},  // 30 s from here
      {0, "605237", false},  {29, "605237", false},                        // not checked
      {1, "444444", false},                                                // 60 s from here
      {59, "605237", false}, {1, "555555", false},                         // 120 s from here
      {120, "605237", true}, {0, "111111", false},  {0, "605237", true},
  };
  for (const Step& step : steps) {
    for (long i = 0; i < step.wait_s; ++i) r.clock.wait_second();
    SCOPED_TRACE(std::to_string(r.clock.now_ms()) + " ms: " + step.token);
    std::string out = r.scan(std::string(step.token) + (step.opens ? " CARD000001" : ""));
    if (step.opens) {
      EXPECT_EQ(out.substr(0, confirm("******").size() + 16),
                confirm("******") + "Scan TEST card :");
    } else {
      EXPECT_EQ(out, confirm("******"));
    }
  }
  EXPECT_EQ(r.console.diagnostics(),
            "teevend: wrong service code (1 in a row)\n"
            "teevend: wrong service code (2 in a row)\n"
            "teevend: wrong service code (1 in a row)\n"
            "teevend: wrong service code (2 in a row)\n"
            "teevend: wrong service code (3 in a row)\n"
            "teevend: service code locked for 30 s after 3 wrong codes in a row\n"
            "teevend: wrong service code (4 in a row)\n"
            "teevend: service code locked for 60 s after 4 wrong codes in a row\n"
            "teevend: wrong service code (5 in a row)\n"
            "teevend: service code locked for 120 s after 5 wrong codes in a row\n"
            "teevend: wrong service code (1 in a row)\n");
}

TEST(Station, LockOutStopsDoublingAtAnHour) {
  TestStation r;
  for (int i = 0; i < 12; ++i) {
    r.scan("111111");
    for (int s = 0; s < 3600; ++s) r.clock.wait_second();
  }
  EXPECT_NE(r.console.diagnostics().find("locked for 1920 s after 9 wrong"), std::string::npos);
  EXPECT_NE(r.console.diagnostics().find("locked for 3600 s after 10 wrong"), std::string::npos);
  EXPECT_NE(r.console.diagnostics().find("locked for 3600 s after 12 wrong"), std::string::npos);
  EXPECT_EQ(r.console.diagnostics().find("111111"), std::string::npos);  // never the code typed
}

// Without a code set, six digits are an ordinary scan, shown as they are.
TEST(Station, WithoutAServiceCodeSixDigitsAreShown) {
  TestStation r(std::nullopt);
  EXPECT_EQ(r.scan("605237"), confirm("605237"));
  EXPECT_EQ(r.console.diagnostics(), "");
}

// A ticket that could give nothing is only looked up: it works later.
TEST(Station, TicketScannedWhenNoHopperWorksIsNotUsedUp) {
  MemFiles mem;
  // One start of the station on `mem`, scanning the same ticket `times` times.
  auto start = [&mem](testing::SimStation sim_station, int times, std::string* out,
                      std::string* diagnostics) {
    std::unique_ptr<testing::SimParts> r = sim_station.files(mem).start();
    for (int i = 0; i < times; ++i) r->console.feed("0123456781\n");
    while (r->station.pass()) {
    }
    *out = r->console.take_output();
    *diagnostics = r->console.diagnostics();
    return std::make_pair(r->port.writes(), r->sim.total_released());
  };
  std::string out, diagnostics;
  auto [writes, released] =
      start(testing::SimStation().loaded({0, 0, 0, 0}).balls({0, 0, 0, 0}), 1, &out, &diagnostics);
  const std::string prompt =
      std::string(82, '-') + "\rInput/Scan (LAST DIGIT PROCESSING) e.g. 1 or 10 digits ==>";
  EXPECT_EQ(out, prompt + confirm("0123456781") + "ALL HOPPERS EMPTY\r\n" + prompt);
  EXPECT_EQ(writes, (std::vector<std::uint8_t>{0x20, 0x60}));  // alert, reduced capacity
  EXPECT_EQ(released, 0);
  EXPECT_EQ(mem.contents("TEEVEND.TXT"), "---\r\n");
  EXPECT_NE(diagnostics.find("teevend: all hoppers are out of service: nothing dispensed\n"),
            std::string::npos);

  // Once the hoppers work again, the ticket is honoured, once.
  std::tie(writes, released) = start(testing::SimStation(), 2, &out, &diagnostics);
  EXPECT_EQ(released, 1);
  EXPECT_EQ(mem.contents("TEEVEND.TXT"), "---\r\n0123456781\r\n");
  EXPECT_NE(out.find("ERROR: TICKET ALREADY SCANNED!"), std::string::npos);
}

// The operator hears of every failure the screen shows, with its cause.
TEST(Station, FailuresGoToTheOperatorWithTheirCause) {
  TestStation r;
  r.mem.put("TEEVEND.INI", "---\r\n");
  r.mem.put("TEEVEND.TXT", "---\r\n");
  r.faults.fail_at(operation_in_scan("0123456781", "write TEEVEND.TXT"), ENOSPC);
  r.scan("0123456781");
  EXPECT_EQ(r.console.diagnostics(),
            "teevend: ticket log: write TEEVEND.TXT: No space left on device; the ticket was "
            "refused, nothing dispensed\n");
  r.faults.fail_at(0, 0);
  r.sim.jam(2);
  r.scan("1");
  EXPECT_NE(r.console.diagnostics().find(
                "teevend: hopper 2: refill: no ball at its gate after 15 polls; disabled until the "
                "station restarts\n"),
            std::string::npos)
      << r.console.diagnostics();
}

// A record file that fails gives the operator the failing operation and the
// outcome; a line that could not be taken back out gives a second line.
TEST(Station, RecordFileFailuresNameTheOperationAndTheUndo) {
  struct Case {
    std::string input;  // one pass: the tokens, a line each
    std::string op;     // the operation that fails first
    bool persistent;    // and every one after it
    std::string screen;
    long released;
    std::string diagnostics;
  };
  const Case cases[] = {
      {"0123456781", "read TEEVEND.INI", false,
       confirm("0123456781") +
           "We have 4 current working hopper(s).\r\nDispensing all 1 ball(s) requested.\r\n"
           "Solenoid 2 Energized!\r\nRUN  Hopper #2!\r\nReloading.  Please wait....\r\n"
           "RELOADED Solenoid/Hopper #2. Ball Presence SW2 ON.\r\n=OK=\r\n",
       1, "teevend: test-card file: read TEEVEND.INI: Input/output error; taken as no test card\n"},
      {"0123456781", "sync TEEVEND.TXT", true,
       confirm("0123456781") + "ERROR: TICKET LOG FAILED! NOTHING DISPENSED\r\n", 0,
       "teevend: ticket log: sync TEEVEND.TXT: Input/output error; the ticket was refused, "
       "nothing dispensed\n"
       "teevend: ticket log: open TEEVEND.TXT: Input/output error; the ticket could not be "
       "taken back out of the log and stays used\n"},
      {"605237\n0123456789", "sync TEEVEND.INI", true,
       confirm_as("******", 6) + "Scan TEST card :ERROR: TEST CARD NOT SAVED!\r\n", 0,
       "teevend: test-card file: sync TEEVEND.INI: Input/output error; the card was not saved\n"
       "teevend: test-card file: open TEEVEND.INI: Input/output error; the card could not be "
       "taken back out and may count as a test card\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    // Where the operation comes in the pass.
    const long at = operation_in_scan(c.input, c.op);
    ASSERT_NE(at, 0);
    TestStation r;
    r.mem.put("TEEVEND.INI", "---\r\n");
    r.mem.put("TEEVEND.TXT", "---\r\n");
    r.faults.fail_at(at, EIO, c.persistent);
    EXPECT_EQ(r.scan(c.input), c.screen);
    EXPECT_EQ(r.released(), c.released);
    EXPECT_EQ(r.console.diagnostics(), c.diagnostics);
  }
}

}  // namespace
}  // namespace teevend
