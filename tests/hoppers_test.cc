/*
 * Drives Hoppers against a simulated station and checks what it prints, what it writes to the
 * port, how much virtual time passes and which balls come out. SimStation sets up gates,
 * reservoirs and refill delay, then builds one SimParts that holds the hoppers with their port,
 * console, clock and simulation. The inportsw test instead wires Hoppers to a port with a fixed
 * status. Console text and the port log pile up across calls, so tests with a preparatory step
 * empty them before the step under test. The round-robin position also carries over from one
 * request to the next, so expected hopper numbers depend on the calls made before.
 */
#include "hoppers/hoppers.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "hoppers/wiring.h"
#include "tests/support/ports.h"
#include "tests/support/sim_station.h"
#include "tests/support/string_console.h"

namespace teevend {
namespace {

using testing::FixedPort;
using testing::SimParts;
using testing::SimStation;
using Lines = std::vector<std::string>;

// The line states d1..d8 as the hoppers show them: 1 on, 0 off, -1 disabled.
std::vector<int> states(const Hoppers& h) {
  std::vector<int> d;
  for (int line = 1; line <= kLines; ++line) {
    // Just the first kHoppers lines belong to hoppers, so disabled() is not asked about the
    // others. A disabled hopper shows as -1 whatever its line bit holds.
    bool disabled = line <= kHoppers && h.disabled(line);
    d.push_back(disabled ? -1 : (h.lines() & line_bit(line)) ? 1 : 0);
  }
  return d;
}

// One dport(dx, st) call: the states before it, the whole output byte it must return, and the
// states after it. The name becomes part of the test name, so it must be unique and use letters,
// digits and underscores.
struct DportCase {
  const char* name;
  std::vector<int> before;  // d1..d8
  int dx, st;
  int byte;
  std::vector<int> after;
};

// GoogleTest finds this by argument-dependent lookup and prints the call in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const DportCase& c, std::ostream* os) {
  *os << "dport(" << c.dx << ", " << c.st << ")";
}

class DportTest : public ::testing::TestWithParam<DportCase> {};

TEST_P(DportTest, SetsStateAndWritesWholeByte) {
  const DportCase& c = GetParam();
  // A hopper to be disabled has no ball and an empty reservoir: it times out
  // at start-up.
  std::array<int, 4> loaded{1, 1, 1, 1};
  std::array<long, 4> balls{1000, 1000, 1000, 1000};
  for (int h = 1; h <= kHoppers; ++h) {
    if (c.before[h - 1] == -1) loaded[h - 1] = balls[h - 1] = 0;
  }
  std::unique_ptr<SimParts> r = SimStation().loaded(loaded).balls(balls).build();
  // Start-up comes before the lines are raised, because it disables the empty hoppers and ends
  // with the output byte at 0.
  r->hoppers.initload();
  for (int i = 1; i <= kLines; ++i) {
    if (c.before[i - 1] == 1) r->hoppers.dport(i, 1);
  }
  // Stops here if the starting state was not reached, since the checks below would then say
  // nothing about dport.
  ASSERT_EQ(states(r->hoppers), c.before);
  // The returned byte, the last byte written and the lines seen by the simulation must agree, so
  // the state kept in memory cannot drift from the hardware.
  EXPECT_EQ(r->hoppers.dport(c.dx, c.st), c.byte);
  EXPECT_EQ(r->port.writes().back(), c.byte);
  EXPECT_EQ(r->sim.lines(), c.byte);
  EXPECT_EQ(states(r->hoppers), c.after);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, DportTest,
    ::testing::Values(
        DportCase{"on", {0, 0, 0, 0, 0, 0, 0, 0}, 3, 1, 4, {0, 0, 1, 0, 0, 0, 0, 0}},
        DportCase{"on_again", {0, 0, 1, 0, 0, 0, 0, 0}, 3, 1, 4, {0, 0, 1, 0, 0, 0, 0, 0}},
        DportCase{"disabled_stays", {0, -1, 0, 0, 0, 0, 0, 0}, 2, 1, 0, {0, -1, 0, 0, 0, 0, 0, 0}},
        DportCase{
            "off_keeps_disabled", {0, -1, 0, 0, 0, 0, 0, 0}, 2, 0, 0, {0, -1, 0, 0, 0, 0, 0, 0}},
        DportCase{"line_9_ignored", {1, 0, 0, 0, 0, 0, 0, 0}, 9, 1, 1, {1, 0, 0, 0, 0, 0, 0, 0}},
        DportCase{"line_0_ignored", {1, 0, 0, 0, 0, 0, 0, 0}, 0, 0, 1, {1, 0, 0, 0, 0, 0, 0, 0}},
        DportCase{"st_2_is_off", {0, 0, 0, 0, 1, 0, 0, 0}, 5, 2, 0, {0, 0, 0, 0, 0, 0, 0, 0}},
        DportCase{"mixed_0x91", {1, -1, 0, 0, 1, 0, 0, 0}, 8, 1, 0x91, {1, -1, 0, 0, 1, 0, 0, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

// s(1) is the lowest bit of the status. 0x48 is 0100 1000 in binary, so s(4) and s(7) are 1 and
// the rest are 0.
TEST(Inportsw, SpreadsStatusBits) {
  FixedPort port;
  VirtualClock clock;
  StringConsole console;
  Hoppers h(port, clock, console);
  struct {
    std::uint8_t status;
    std::vector<int> s;
  } cases[] = {{0x48, {0, 0, 0, 1, 0, 0, 1, 0}},
               {0xFF, {1, 1, 1, 1, 1, 1, 1, 1}},
               {0x00, {0, 0, 0, 0, 0, 0, 0, 0}},
               {0x81, {1, 0, 0, 0, 0, 0, 0, 1}}};
  for (const auto& c : cases) {
    port.status = c.status;
    Switches sw = h.inportsw();
    for (int i = 1; i <= 8; ++i) EXPECT_EQ(sw.s(i), c.s[i - 1]) << int(c.status) << " bit " << i;
  }
}

// The first hopper the next ball comes from.
int next_hopper(SimParts& r) {
  // Finds the hopper by really dispensing a ball and comparing release counts. The call therefore
  // moves the round-robin pointer, adds console output and passes virtual time, so it belongs
  // after the checks on those.
  long before[4];
  for (int h = 1; h <= kHoppers; ++h) before[h - 1] = r.sim.released(h);
  r.hoppers.Giveballs(1);
  for (int h = 1; h <= kHoppers; ++h) {
    if (r.sim.released(h) != before[h - 1]) return h;
  }
  // No count changed, so no ball came out; 0 is not a valid hopper number.
  return 0;
}

TEST(Initload, AllLoadedNeedsNoRefill) {
  std::unique_ptr<SimParts> r = SimStation().build();
  r->hoppers.initload();
  EXPECT_EQ(r->console.output(), "\r\nReloading.  Please wait....\r\n=OK=\r\n");
  EXPECT_EQ(r->port.lines(), (Lines{"0 out 80", "0 in 78", "0 out 80", "0 in 78", "0 out 00"}));
  EXPECT_EQ(next_hopper(*r), 2);  // the round-robin pointer stays at hopper 1
}

TEST(Initload, EmptyHopperTimesOutAndIsNeverUsedAgain) {
  std::unique_ptr<SimParts> r =
      SimStation().loaded({1, 0, 1, 1}).balls({1000, 0, 1000, 1000}).build();
  r->hoppers.initload();
  EXPECT_EQ(r->console.take_output(),
            "RUN INITIALIZE Hopper #2.\r\n"
            "\r\nReloading.  Please wait....\r\n"
            "Hopper #2 TIMEOUT! Disabled!\r\n");
  EXPECT_TRUE(r->hoppers.disabled(2));
  EXPECT_EQ(r->clock.now_ms(), 15000);  // 15 polls, each followed by a one-second wait
  const Lines& l = r->port.lines();
  ASSERT_GE(l.size(), 3u);
  EXPECT_EQ(l[l.size() - 2], "15000 out 02");  // polling ends with the hopper still running
  EXPECT_EQ(l.back(), "15000 out 00");

  r->port.clear();
  r->hoppers.Giveballs(4);
  EXPECT_EQ(r->sim.released(2), 0);
  // Checks the output bytes alone, because the bits of a status read have another meaning. The
  // last two characters are the byte in hex: "1000 out 12" would give 0x12, whose bit 0x02 is the
  // line of hopper 2, and fail.
  for (const std::string& line : r->port.lines()) {
    if (line.find(" out ") != std::string::npos) {
      EXPECT_EQ(std::stoi(line.substr(line.size() - 2), nullptr, 16) & 0x02, 0) << line;
    }
  }
  // The round-robin pointer was placed at hopper 2: the first ball came from hopper 3.
  const std::string& out = r->console.output();
  // Equal positions mean that the first solenoid message names hopper 3. The "Solenoid/Hopper"
  // refill messages do not match, as a slash follows the word there.
  EXPECT_EQ(out.find("Solenoid "), out.find("Solenoid 3 Energized!\r\n"));
}

// Hoppers 2 and 4 are disabled. Starting after hopper 4 wraps round to hopper 1, while starting
// after hopper 2 would have given hopper 3.
TEST(Initload, RoundRobinStartsAfterHighestDisabledHopper) {
  std::unique_ptr<SimParts> r = SimStation().loaded({1, 0, 1, 0}).balls({1000, 0, 1000, 0}).build();
  r->hoppers.initload();
  r->console.take_output();
  r->hoppers.Giveballs(1);
  EXPECT_NE(r->console.output().find("Solenoid 1 Energized!\r\n"), std::string::npos);
  EXPECT_EQ(r->sim.released(1), 1);
}

TEST(Reload, SameTimeReportsInHopperOrder) {
  std::unique_ptr<SimParts> r = SimStation().loaded({0, 1, 0, 1}).reload(3).build();
  r->hoppers.initload();
  EXPECT_EQ(r->console.output(),
            "RUN INITIALIZE Hopper #1.\r\nRUN INITIALIZE Hopper #3.\r\n"
            "\r\nReloading.  Please wait....\r\n"
            "RELOADED Solenoid/Hopper #1. Ball Presence SW1 ON.\r\n"
            "RELOADED Solenoid/Hopper #3. Ball Presence SW3 ON.\r\n=OK=\r\n");
  // Both hoppers refill at the same time, so the wait is 3 seconds in total, not 3 for each.
  EXPECT_EQ(r->clock.now_ms(), 3000);
}

TEST(Reload, SwitchAlreadyOnStopsHopperBeforeAnyWait) {
  std::unique_ptr<SimParts> r = SimStation().reload(0).build();
  r->hoppers.dport(3, 1);  // hopper 3 runs, with a ball at its gate
  r->hoppers.reload();
  EXPECT_EQ(r->console.output(), "RELOADED Solenoid/Hopper #3. Ball Presence SW3 ON.\r\n=OK=\r\n");
  // The switch is read before the first one-second wait, so a hopper with a ball already at its
  // gate stops at time 0.
  EXPECT_EQ(r->clock.now_ms(), 0);
  EXPECT_EQ(r->hoppers.lines() & line_bit(3), 0);
  EXPECT_EQ(r->sim.lines(), 0);
}

TEST(Giveballs, OneBallOnFourHoppersDrivesThePortInOrder) {
  std::unique_ptr<SimParts> r = SimStation().reload(0).build();
  r->hoppers.Giveballs(1);
  EXPECT_EQ(r->console.output(),
            "We have 4 current working hopper(s).\r\n"
            "Dispensing all 1 ball(s) requested.\r\n"
            "Solenoid 2 Energized!\r\n"
            "RUN  Hopper #2!\r\n"
            "Reloading.  Please wait....\r\n"
            "RELOADED Solenoid/Hopper #2. Ball Presence SW2 ON.\r\n"
            "=OK=\r\n");
  EXPECT_EQ(r->port.lines(),
            (Lines{"0 out 10", "1000 out 12", "2000 out 10", "3000 out 00", "4000 out 02",
                   "4000 out 82", "4000 in 78", "4000 out 80", "4000 out 00"}));
  EXPECT_EQ(r->clock.now_ms(), 5000);  // one more second after the refill
  EXPECT_EQ(r->sim.released(2), 1);
  EXPECT_EQ(next_hopper(*r), 3);  // the round-robin pointer is at hopper 2
}

TEST(Giveballs, ThreeBallsGoRoundRobinAndTheNextRequestContinues) {
  std::unique_ptr<SimParts> r = SimStation().build();
  r->hoppers.Giveballs(3);
  EXPECT_EQ(r->console.take_output(),
            "We have 4 current working hopper(s).\r\n"
            "Dispensing all 3 ball(s) requested.\r\n"
            "Solenoid 2 Energized!\r\nSolenoid 3 Energized!\r\nSolenoid 4 Energized!\r\n"
            "RUN  Hopper #2!\r\nRUN  Hopper #3!\r\nRUN  Hopper #4!\r\n"
            "Reloading.  Please wait....\r\n"
            "RELOADED Solenoid/Hopper #2. Ball Presence SW2 ON.\r\n"
            "RELOADED Solenoid/Hopper #3. Ball Presence SW3 ON.\r\n"
            "RELOADED Solenoid/Hopper #4. Ball Presence SW4 ON.\r\n=OK=\r\n");
  EXPECT_EQ(next_hopper(*r), 1);  // the round-robin pointer is at hopper 4
  EXPECT_NE(r->console.output().find("Solenoid 1 Energized!"), std::string::npos);
}

TEST(Giveballs, DisabledHopperIsSkippedAndRestComesNextCycle) {
  // Hopper 3 jams during a request of four balls, which ends where it began,
  // at hopper 1.
  std::unique_ptr<SimParts> r = SimStation().build();
  // A jammed hopper still releases the ball at its gate but cannot refill, so it times out during
  // this first request.
  r->sim.jam(3);
  r->hoppers.Giveballs(4);
  ASSERT_TRUE(r->hoppers.disabled(3));
  // Indexed by hopper number, so element 0 stays unused. The counts are a baseline, because the
  // first request has already released balls.
  long released[5];
  for (int h = 1; h <= kHoppers; ++h) released[h] = r->sim.released(h);
  r->console.take_output();
  r->port.clear();

  r->hoppers.Giveballs(4);
  EXPECT_EQ(r->console.output(),
            "We have 3 current working hopper(s).\r\n"
            "Dispensing only 3 ball(s) then another 1 ball(s) on next reload.\r\n"
            "Solenoid 2 Energized!\r\nSolenoid 4 Energized!\r\nSolenoid 1 Energized!\r\n"
            "RUN  Hopper #2!\r\nRUN  Hopper #4!\r\nRUN  Hopper #1!\r\n"
            "Reloading.  Please wait....\r\n"
            "RELOADED Solenoid/Hopper #1. Ball Presence SW1 ON.\r\n"
            "RELOADED Solenoid/Hopper #2. Ball Presence SW2 ON.\r\n"
            "RELOADED Solenoid/Hopper #4. Ball Presence SW4 ON.\r\n=OK=\r\n"
            "We have 3 current working hopper(s).\r\n"
            "Dispensing all 1 ball(s) requested.\r\n"
            "Solenoid 2 Energized!\r\nRUN  Hopper #2!\r\n"
            "Reloading.  Please wait....\r\n"
            "RELOADED Solenoid/Hopper #2. Ball Presence SW2 ON.\r\n=OK=\r\n");
  // Line 7 (0x40) is on throughout; line 6 (0x20) is pulsed once, in the first cycle only.
  std::vector<std::uint8_t> w = r->port.writes();
  EXPECT_EQ(w.front(), 0x40);
  int alert_pulses = 0;
  for (std::size_t i = 1; i < w.size(); ++i) {
    EXPECT_TRUE(w[i] & 0x40);
    // Counts rising edges: bit 0x20 set now and clear in the write before. The writes 0x40, 0x60,
    // 0x60, 0x40 would count as one pulse.
    alert_pulses += (w[i] & 0x20) && !(w[i - 1] & 0x20);
  }
  EXPECT_EQ(alert_pulses, 1);
  EXPECT_EQ(r->hoppers.lines() & line_bit(kAlertLine), 0);
  // Hopper 2 gives two balls, one in each cycle, and hoppers 4 and 1 give one each.
  EXPECT_EQ(r->sim.released(1) - released[1] + r->sim.released(2) - released[2] +
                r->sim.released(4) - released[4],
            4);
  EXPECT_EQ(r->sim.released(3), released[3]);
}

TEST(Giveballs, SolenoidPhaseHasLine5WithThePulsedHopper) {
  // Hopper 1 is empty at start-up and times out.
  std::unique_ptr<SimParts> r =
      SimStation().loaded({0, 1, 1, 1}).balls({0, 1000, 1000, 1000}).build();
  r->hoppers.initload();
  ASSERT_TRUE(r->hoppers.disabled(1));
  // Empties the log so that the index below counts from the first write of this request.
  r->port.clear();
  r->hoppers.Giveballs(1);
  // line 7 on (one hopper out), line 5 on, hopper 2 pulsed
  EXPECT_EQ(r->port.writes()[2], 0x40 | 0x10 | 0x02);
}

TEST(Giveballs, CountsOverFourGiveNothing) {
  for (int n : {5, 6, 7, 8, 9, 0}) {
    // A new station for each count keeps one request from affecting the next. A refused count, 0
    // included, prints nothing and does not touch the port.
    std::unique_ptr<SimParts> r = SimStation().build();
    r->hoppers.Giveballs(n);
    EXPECT_EQ(r->console.output(), "") << n;
    EXPECT_EQ(r->port.lines(), Lines{}) << n;
  }
}

TEST(Giveballs, NoWorkingHopperReportsEmpty) {
  // Every hopper is empty at start-up and times out.
  std::unique_ptr<SimParts> r = SimStation().loaded({0, 0, 0, 0}).balls({0, 0, 0, 0}).build();
  r->hoppers.initload();
  ASSERT_EQ(r->hoppers.working(), 0);
  r->console.take_output();
  r->port.clear();
  r->hoppers.Giveballs(2);
  EXPECT_EQ(r->console.output(), "ALL HOPPERS EMPTY\r\n");
  EXPECT_EQ(r->port.writes(), (std::vector<std::uint8_t>{0x20, 0x60}));
}

TEST(Giveballs, HopperJammingMidRequestPassesItsBallsOn) {
  std::unique_ptr<SimParts> r = SimStation().build();
  r->sim.jam(3);
  r->hoppers.Giveballs(4);
  const std::string& out = r->console.output();
  EXPECT_NE(out.find("Hopper #3 TIMEOUT! Disabled!\r\n"), std::string::npos);
  EXPECT_TRUE(r->hoppers.disabled(3));
  EXPECT_EQ(r->hoppers.working(), 3);
  // All four balls were released: one by each hopper, hopper 3's before it jammed.
  EXPECT_EQ(r->sim.total_released(), 4);
}

TEST(Giveballs, LastHopperFailingDropsTheRest) {
  // One ball at each gate, nothing behind it.
  std::unique_ptr<SimParts> r = SimStation().balls({0, 0, 0, 0}).build();
  r->hoppers.Giveballs(4);
  const std::string& out = r->console.output();
  EXPECT_NE(out.find("Hopper #4 TIMEOUT! Disabled!\r\nALL HOPPERS EMPTY\r\n"), std::string::npos);
  EXPECT_EQ(r->hoppers.working(), 0);
  r->console.take_output();
  // With no working hopper left, a later request reports empty at once and does not try the
  // hoppers again.
  r->hoppers.Giveballs(1);
  EXPECT_EQ(r->console.output(), "ALL HOPPERS EMPTY\r\n");
}

}  // namespace
}  // namespace teevend
