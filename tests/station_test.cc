#include "station/station.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <tuple>
#include <vector>

#include "platform/fault_files.h"
#include "platform/string_console.h"
#include "sim/sim_port.h"
#include "station/servcode.h"
#include "tests/fixtures.h"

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

// The station over the simulated hoppers, the virtual clock and files in memory.
struct Rig {
  explicit Rig(std::optional<std::string> servcode = test_hash())
      : sim(clock, SimConfig{}),
        port(sim, clock),
        faults(mem),
        h(port, clock, console),
        st(h, clock, console, faults, std::move(servcode)) {
    st.startup();
    console.take_output();
    port.clear();
  }
  // Runs one pass on `input` and returns what it printed after the prompt's echo.
  std::string scan(const std::string& input) {
    console.feed(input + "\n");
    EXPECT_TRUE(st.pass());
    std::string out = console.take_output();
    const std::string prompt_end = "==>";
    return out.substr(out.find(prompt_end) + prompt_end.size());
  }
  long released() const { return sim.total_released(); }
  VirtualClock clock;
  SimPort sim;
  testing::RecordingPort port;
  StringConsole console;
  MemFiles mem;
  FaultFiles faults;
  Hoppers h;
  Station st;
};

// The confirmation line showing `shown` for a token of `length` characters.
std::string confirm_as(const std::string& shown, std::size_t length) {
  return "The DATA is " + shown + " with a confirm DATA Lenght of " + std::to_string(length) +
         " character(s).\r\n";
}

std::string confirm(const std::string& token) {
  return confirm_as(token, token.size());
}

TEST(Station, StartUpClearsScreenShowsBannerAndLeavesThePortOff) {
  VirtualClock clock;
  SimPort sim(clock, SimConfig{});
  testing::RecordingPort port(sim, clock);
  StringConsole console;
  MemFiles files;
  Hoppers h(port, clock, console);
  h.d[5] = kOn;  // whatever was there before
  Station st(h, clock, console, files, std::nullopt);
  st.startup();
  EXPECT_EQ(console.clears(), 1);
  EXPECT_EQ(console.output().rfind(" TEEVEND v 3.0", 0), 0u);
  EXPECT_EQ(h.sched, 1);
  EXPECT_EQ(h.d[5], kOff);
  EXPECT_EQ(port.writes().back(), 0);
}

TEST(Station, FirstTicketCreatesBothFilesAndIsRefusedTheSecondTime) {
  Rig r;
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
  Rig r;
  r.scan("3");
  EXPECT_EQ(r.released(), 3);
  r.scan("0");
  r.scan("q");
  EXPECT_EQ(r.released(), 5);
  EXPECT_EQ(r.faults.count(), 0);
}

TEST(Station, KeysTypedWhileBusyAreDiscardedBeforeThePrompt) {
  Rig r;
  r.console.feed("1\n");
  r.console.type_while_busy("4\n");
  EXPECT_TRUE(r.st.pass());
  EXPECT_EQ(r.released(), 1);
}

TEST(Station, TwoTokensOnOneLineAreBothRead) {
  Rig r;
  r.console.feed("1 2\n");
  EXPECT_TRUE(r.st.pass());
  EXPECT_TRUE(r.st.pass());
  EXPECT_EQ(r.released(), 3);
  EXPECT_FALSE(r.st.pass());  // the input has ended
}

TEST(Station, ServiceModeRegistersOnlyWithTheExactCode) {
  Rig r;
  EXPECT_EQ(r.scan("605237 CARD000001"),
            confirm("******") + "Scan TEST card :Test CARD SAVED!\r\n");
  EXPECT_EQ(r.h.d[6], kOff);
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

TEST(Station, SixthCardKeepsTheFiveMostRecentLines) {
  Rig r;
  for (int i = 1; i <= 6; ++i) r.scan("605237 CARD00000" + std::to_string(i));
  EXPECT_EQ(r.mem.contents("TEEVEND.INI"),
            "CARD000002\r\nCARD000003\r\nCARD000004\r\nCARD000005\r\nCARD000006\r\n");
}

// A card of 29 characters or more would be read back in pieces: never found
// itself, and its pieces could match other tokens. It is not registered.
TEST(Station, TestCardTooLongToBeFoundIsRefused) {
  Rig r;
  const std::string tail = "0123456781";
  for (std::size_t length : {29u, 39u, 99u}) {
    std::string card = std::string(length - tail.size(), 'L') + tail;
    EXPECT_EQ(r.scan("605237 " + card),
              confirm("******") + "Scan TEST card :ERROR: TEST CARD TOO LONG!\r\n")
        << length;
    EXPECT_EQ(r.h.d[6], kOff);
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
  Rig r;
  r.console.feed("605237\n");
  EXPECT_FALSE(r.st.pass());
  EXPECT_EQ(r.h.d[6], kOn);  // the safe stop at the program's entry switches it off
}

TEST(Station, RefusesTokensThatARecordFileCannotHold) {
  Rig r;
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
  Rig r;
  r.mem.put("TEEVEND.INI", "---\r\n");
  r.mem.put("TEEVEND.TXT", "---\r\n");
  r.faults.fail_at(r.faults.count() + 3, ENOSPC, true);  // the log's append and all after
  EXPECT_EQ(r.scan("0123456781"),
            confirm("0123456781") + "ERROR: TICKET LOG FAILED! NOTHING DISPENSED\r\n");
  EXPECT_EQ(r.released(), 0);
  EXPECT_EQ(r.mem.contents("TEEVEND.TXT"), "---\r\n");
}

TEST(Station, FailedRegistrationIsNotReportedAsSaved) {
  Rig r;
  r.faults.fail_at(1, EIO, true);
  EXPECT_EQ(r.scan("605237 CARD000001"),
            confirm("******") + "Scan TEST card :ERROR: TEST CARD NOT SAVED!\r\n");
  EXPECT_EQ(r.h.d[6], kOff);
}

TEST(Station, UnreadableTestCardFileStillConsultsTheLog) {
  Rig r;
  r.faults.fail_at(1, EACCES);  // the look-up in the test-card file
  r.scan("0123456781");
  EXPECT_EQ(r.released(), 1);
  EXPECT_EQ(r.mem.contents("TEEVEND.TXT"), "---\r\n0123456781\r\n");
}

// Guessing the code: three wrong codes in a row lock it for 30 s of the
// station's clock, every further wrong one doubles that, up to an hour; a
// code scanned while locked is not checked and does not count; the right one
// resets the count. The screen shows nothing different.
TEST(Station, WrongServiceCodesLockTheCodeOutForLongerAndLonger) {
  Rig r;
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
  Rig r;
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
  Rig r(std::nullopt);
  EXPECT_EQ(r.scan("605237"), confirm("605237"));
  EXPECT_EQ(r.console.diagnostics(), "");
}

// A ticket that could give nothing is only looked up: it works later.
TEST(Station, TicketScannedWhenNoHopperWorksIsNotUsedUp) {
  MemFiles mem;
  // One start of the station on `mem`, scanning the same ticket `times` times.
  auto start = [&mem](const SimConfig& config, int times, std::string* out,
                      std::string* diagnostics) {
    VirtualClock clock;
    SimPort sim(clock, config);
    testing::RecordingPort port(sim, clock);
    StringConsole console;
    Hoppers h(port, clock, console);
    Station st(h, clock, console, mem, std::nullopt);
    st.startup();
    console.take_output();
    port.clear();
    for (int i = 0; i < times; ++i) console.feed("0123456781\n");
    while (st.pass()) {
    }
    *out = console.take_output();
    *diagnostics = console.diagnostics();
    return std::make_pair(port.writes(), sim.total_released());
  };
  SimConfig empty;
  empty.loaded = {0, 0, 0, 0};
  empty.balls = {0, 0, 0, 0};
  std::string out, diagnostics;
  auto [writes, released] = start(empty, 1, &out, &diagnostics);
  const std::string prompt =
      std::string(82, '-') + "\rInput/Scan (LAST DIGIT PROCESSING) e.g. 1 or 10 digits ==>";
  EXPECT_EQ(out, prompt + confirm("0123456781") + "ALL HOPPERS EMPTY\r\n" + prompt);
  EXPECT_EQ(writes, (std::vector<std::uint8_t>{0x20, 0x60}));  // alert, reduced capacity
  EXPECT_EQ(released, 0);
  EXPECT_EQ(mem.contents("TEEVEND.TXT"), "---\r\n");
  EXPECT_NE(diagnostics.find("teevend: all hoppers are out of service: nothing dispensed\n"),
            std::string::npos);

  // Once the hoppers work again, the ticket is honoured, once.
  std::tie(writes, released) = start(SimConfig{}, 2, &out, &diagnostics);
  EXPECT_EQ(released, 1);
  EXPECT_EQ(mem.contents("TEEVEND.TXT"), "---\r\n0123456781\r\n");
  EXPECT_NE(out.find("ERROR: TICKET ALREADY SCANNED!"), std::string::npos);
}

// The operator hears of every failure the screen shows, with its cause.
TEST(Station, FailuresGoToTheOperatorWithTheirCause) {
  Rig r;
  r.mem.put("TEEVEND.INI", "---\r\n");
  r.mem.put("TEEVEND.TXT", "---\r\n");
  r.faults.fail_at(r.faults.count() + 10, ENOSPC);  // the write of the log's append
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

}  // namespace
}  // namespace teevend
