#include "station/station.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/fault_files.h"
#include "platform/sim_port.h"
#include "platform/string_console.h"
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
        st(h, console, faults, std::move(servcode)) {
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

std::string confirm(const std::string& token) {
  return "The DATA is " + token + " with a confirm DATA Lenght of " + std::to_string(token.size()) +
         " character(s).\r\n";
}

TEST(Station, StartUpClearsScreenShowsBannerAndLeavesThePortOff) {
  VirtualClock clock;
  SimPort sim(clock, SimConfig{});
  testing::RecordingPort port(sim, clock);
  StringConsole console;
  MemFiles files;
  Hoppers h(port, clock, console);
  h.d[5] = kOn;  // whatever was there before
  Station st(h, console, files, std::nullopt);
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
  EXPECT_EQ(r.scan("605238"), confirm("605238"));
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
    EXPECT_EQ(r.scan(bad), confirm(bad) + "ERROR: INVALID CHARACTERS IN DATA\r\n");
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

}  // namespace
}  // namespace teevend
