#include "hoppers/hoppers.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "platform/string_console.h"
#include "sim/sim_port.h"
#include "tests/fixtures.h"

namespace teevend {
namespace {

using testing::FixedPort;
using testing::RecordingPort;
using Lines = std::vector<std::string>;

struct DportCase {
  const char* name;
  std::vector<int> before;  // d1..d8
  int dx, st;
  int byte;
  std::vector<int> after;
};

void PrintTo(const DportCase& c, std::ostream* os) {
  *os << "dport(" << c.dx << ", " << c.st << ")";
}

class DportTest : public ::testing::TestWithParam<DportCase> {};

TEST_P(DportTest, SetsStateAndWritesWholeByte) {
  const DportCase& c = GetParam();
  FixedPort port;
  VirtualClock clock;
  StringConsole console;
  Hoppers h(port, clock, console);
  for (int i = 1; i <= 8; ++i) h.d[i] = c.before[i - 1];
  EXPECT_EQ(h.dport(c.dx, c.st), c.byte);
  EXPECT_EQ(port.last_write, c.byte);
  for (int i = 1; i <= 8; ++i) EXPECT_EQ(h.d[i], c.after[i - 1]) << "line " << i;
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
    EXPECT_EQ(h.inportsw(), 0);
    for (int i = 1; i <= 8; ++i) EXPECT_EQ(h.s[i], c.s[i - 1]) << int(c.status) << " bit " << i;
  }
}

// A station of four simulated hoppers on the virtual clock.
struct Rig {
  explicit Rig(SimConfig config = {})
      : sim(clock, config), port(sim, clock), h(port, clock, console) {
    h.sched = 1;
  }
  VirtualClock clock;
  SimPort sim;
  RecordingPort port;
  StringConsole console;
  Hoppers h;
};

TEST(Initload, AllLoadedNeedsNoRefill) {
  Rig r;
  r.h.initload();
  EXPECT_EQ(r.console.output(), "\r\nReloading.  Please wait....\r\n=OK=\r\n");
  EXPECT_EQ(r.port.lines(), (Lines{"0 out 80", "0 in 78", "0 out 80", "0 in 78", "0 out 00"}));
  EXPECT_EQ(r.h.sched, 1);
}

TEST(Initload, EmptyHopperTimesOutAndIsNeverUsedAgain) {
  SimConfig config;
  config.loaded = {1, 0, 1, 1};
  config.balls = {1000, 0, 1000, 1000};
  Rig r(config);
  r.h.initload();
  EXPECT_EQ(r.console.take_output(),
            "RUN INITIALIZE Hopper #2.\r\n"
            "\r\nReloading.  Please wait....\r\n"
            "Hopper #2 TIMEOUT! Disabled!\r\n");
  EXPECT_EQ(r.h.d[2], kDisabled);
  EXPECT_EQ(r.h.sched, 2);
  EXPECT_EQ(r.clock.now_ms(), 15000);  // 15 polls, each followed by a one-second wait
  const Lines& l = r.port.lines();
  ASSERT_GE(l.size(), 3u);
  EXPECT_EQ(l[l.size() - 2], "15000 out 02");  // polling ends with the hopper still running
  EXPECT_EQ(l.back(), "15000 out 00");

  r.port.clear();
  r.h.sum = 4;
  r.h.Giveballs();
  EXPECT_EQ(r.sim.released(2), 0);
  for (const std::string& line : r.port.lines()) {
    if (line.find(" out ") != std::string::npos) {
      EXPECT_EQ(std::stoi(line.substr(line.size() - 2), nullptr, 16) & 0x02, 0) << line;
    }
  }
}

TEST(Initload, RoundRobinStartsAfterHighestDisabledHopper) {
  SimConfig config;
  config.loaded = {1, 0, 1, 0};
  config.balls = {1000, 0, 1000, 0};
  Rig r(config);
  r.h.initload();
  EXPECT_EQ(r.h.sched, 4);
  r.console.take_output();
  r.h.sum = 1;
  r.h.Giveballs();
  EXPECT_NE(r.console.output().find("Solenoid 1 Energized!\r\n"), std::string::npos);
  EXPECT_EQ(r.sim.released(1), 1);
}

TEST(Reload, SameTimeReportsInHopperOrder) {
  SimConfig config;
  config.loaded = {0, 1, 0, 1};
  config.reload_s = {3, 3, 3, 3};
  Rig r(config);
  r.h.initload();
  EXPECT_EQ(r.console.output(),
            "RUN INITIALIZE Hopper #1.\r\nRUN INITIALIZE Hopper #3.\r\n"
            "\r\nReloading.  Please wait....\r\n"
            "RELOADED Solenoid/Hopper #1. Ball Presence SW1 ON.\r\n"
            "RELOADED Solenoid/Hopper #3. Ball Presence SW3 ON.\r\n=OK=\r\n");
  EXPECT_EQ(r.clock.now_ms(), 3000);
}

TEST(Reload, SwitchAlreadyOnStopsHopperBeforeAnyWait) {
  SimConfig config;
  config.reload_s = {0, 0, 0, 0};
  Rig r(config);
  r.h.d[3] = kOn;
  r.sim.write_data(0x04);
  r.h.reload();
  EXPECT_EQ(r.console.output(), "RELOADED Solenoid/Hopper #3. Ball Presence SW3 ON.\r\n=OK=\r\n");
  EXPECT_EQ(r.clock.now_ms(), 0);
  EXPECT_EQ(r.h.d[3], kOff);
}

TEST(Giveballs, OneBallOnFourHoppersDrivesThePortInOrder) {
  SimConfig config;
  config.reload_s = {0, 0, 0, 0};
  Rig r(config);
  r.h.sum = 1;
  r.h.Giveballs();
  EXPECT_EQ(r.console.output(),
            "We have 4 current working hopper(s).\r\n"
            "Dispensing all 1 ball(s) requested.\r\n"
            "Solenoid 2 Energized!\r\n"
            "RUN  Hopper #2!\r\n"
            "Reloading.  Please wait....\r\n"
            "RELOADED Solenoid/Hopper #2. Ball Presence SW2 ON.\r\n"
            "=OK=\r\n");
  EXPECT_EQ(r.port.lines(),
            (Lines{"0 out 10", "1000 out 12", "2000 out 10", "3000 out 00", "4000 out 02",
                   "4000 out 82", "4000 in 78", "4000 out 80", "4000 out 00"}));
  EXPECT_EQ(r.clock.now_ms(), 5000);  // one more second after the refill
  EXPECT_EQ(r.sim.released(2), 1);
  EXPECT_EQ(r.h.sched, 2);
}

TEST(Giveballs, ThreeBallsGoRoundRobinAndTheNextRequestContinues) {
  Rig r;
  r.h.sum = 3;
  r.h.Giveballs();
  EXPECT_EQ(r.console.take_output(),
            "We have 4 current working hopper(s).\r\n"
            "Dispensing all 3 ball(s) requested.\r\n"
            "Solenoid 2 Energized!\r\nSolenoid 3 Energized!\r\nSolenoid 4 Energized!\r\n"
            "RUN  Hopper #2!\r\nRUN  Hopper #3!\r\nRUN  Hopper #4!\r\n"
            "Reloading.  Please wait....\r\n"
            "RELOADED Solenoid/Hopper #2. Ball Presence SW2 ON.\r\n"
            "RELOADED Solenoid/Hopper #3. Ball Presence SW3 ON.\r\n"
            "RELOADED Solenoid/Hopper #4. Ball Presence SW4 ON.\r\n=OK=\r\n");
  EXPECT_EQ(r.h.sched, 4);
  r.h.sum = 1;
  r.h.Giveballs();
  EXPECT_NE(r.console.output().find("Solenoid 1 Energized!"), std::string::npos);
}

TEST(Giveballs, DisabledHopperIsSkippedAndRestComesNextCycle) {
  Rig r;
  r.h.d[3] = kDisabled;
  r.h.sum = 4;
  r.h.Giveballs();
  EXPECT_EQ(r.console.output(),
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
  std::vector<std::uint8_t> w = r.port.writes();
  EXPECT_EQ(w.front(), 0x40);
  int alert_pulses = 0;
  for (std::size_t i = 1; i < w.size(); ++i) {
    EXPECT_TRUE(w[i] & 0x40);
    alert_pulses += (w[i] & 0x20) && !(w[i - 1] & 0x20);
  }
  EXPECT_EQ(alert_pulses, 1);
  EXPECT_FALSE(r.h.d[6] == kOn);
  EXPECT_EQ(r.sim.released(1) + r.sim.released(2) + r.sim.released(4), 4);
  EXPECT_EQ(r.sim.released(3), 0);
}

TEST(Giveballs, SolenoidPhaseHasLine5WithThePulsedHopper) {
  Rig r;
  r.h.d[1] = kDisabled;
  r.h.sum = 1;
  r.h.Giveballs();
  // line 7 on (one hopper out), line 5 on, hopper 2 pulsed
  EXPECT_EQ(r.port.writes()[2], 0x40 | 0x10 | 0x02);
}

TEST(Giveballs, CountsOverFourGiveNothing) {
  for (int n : {5, 6, 7, 8, 9, 0}) {
    Rig r;
    r.h.sum = n;
    r.h.Giveballs();
    EXPECT_EQ(r.console.output(), "") << n;
    EXPECT_EQ(r.port.lines(), Lines{}) << n;
  }
}

TEST(Giveballs, NoWorkingHopperReportsEmpty) {
  Rig r;
  for (int i = 1; i <= 4; ++i) r.h.d[i] = kDisabled;
  r.h.sum = 2;
  r.h.Giveballs();
  EXPECT_EQ(r.console.output(), "ALL HOPPERS EMPTY\r\n");
  EXPECT_EQ(r.port.writes(), (std::vector<std::uint8_t>{0x20, 0x60}));
}

TEST(Giveballs, HopperJammingMidRequestPassesItsBallsOn) {
  Rig r;
  r.sim.jam(3);
  r.h.sum = 4;
  r.h.Giveballs();
  const std::string& out = r.console.output();
  EXPECT_NE(out.find("Hopper #3 TIMEOUT! Disabled!\r\n"), std::string::npos);
  EXPECT_EQ(r.h.d[3], kDisabled);
  EXPECT_EQ(r.h.good, 3);
  // All four balls were released: one by each hopper, hopper 3's before it jammed.
  EXPECT_EQ(r.sim.total_released(), 4);
}

TEST(Giveballs, LastHopperFailingDropsTheRest) {
  SimConfig config;
  config.balls = {0, 0, 0, 0};  // one ball at each gate, nothing behind it
  Rig r(config);
  r.h.sum = 4;
  r.h.Giveballs();
  const std::string& out = r.console.output();
  EXPECT_NE(out.find("Hopper #4 TIMEOUT! Disabled!\r\nALL HOPPERS EMPTY\r\n"), std::string::npos);
  EXPECT_EQ(r.h.good, 0);
  r.console.take_output();
  r.h.sum = 1;
  r.h.Giveballs();
  EXPECT_EQ(r.console.output(), "ALL HOPPERS EMPTY\r\n");
}

}  // namespace
}  // namespace teevend
