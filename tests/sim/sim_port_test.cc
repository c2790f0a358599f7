#include "sim/sim_port.h"

#include <gtest/gtest.h>

namespace teevend {
namespace {

struct Sim {
  explicit Sim(SimConfig config = {}) : port(clock, config) {}
  void seconds(int n) {
    for (int i = 0; i < n; ++i) clock.wait_second();
  }
  VirtualClock clock;
  SimPort port;
};

TEST(SimPort, StatusShowsOnlyThePresenceSwitches) {
  SimConfig config;
  config.loaded = {1, 0, 0, 1};
  Sim s(config);
  EXPECT_EQ(s.port.read_status(), 0x08 | 0x40);
}

TEST(SimPort, SolenoidReleasesOnlyDuringTheSolenoidPhase) {
  Sim s;
  s.port.write_data(0x02);  // hopper 2 on without line 5: its motor runs, no release
  EXPECT_EQ(s.port.released(2), 0);
  s.port.write_data(0x00);
  s.port.write_data(0x10);
  s.port.write_data(0x12);  // pulse with line 5 on
  EXPECT_EQ(s.port.released(2), 1);
  EXPECT_EQ(s.port.read_status() & 0x10, 0);
  s.port.write_data(0x10);
  s.port.write_data(0x12);  // a second pulse on an empty gate releases nothing
  EXPECT_EQ(s.port.released(2), 1);
}

TEST(SimPort, MotorBringsUpABallAfterReloadSecondsOfRunningInAll) {
  SimConfig config;
  config.loaded = {0, 1, 1, 1};
  config.balls = {5, 0, 0, 0};
  config.reload_s = {3, 2, 2, 2};
  Sim s(config);
  s.port.write_data(0x01);
  s.seconds(2);
  EXPECT_EQ(s.port.read_status() & 0x08, 0);
  s.port.write_data(0x00);  // stopped: the time off does not count
  s.seconds(5);
  s.port.write_data(0x01);
  s.seconds(1);
  EXPECT_EQ(s.port.read_status() & 0x08, 0x08);
  EXPECT_EQ(s.port.reservoir(1), 4);
}

TEST(SimPort, EmptyReservoirOrJamNeverReportsLoaded) {
  SimConfig config;
  config.loaded = {0, 0, 1, 1};
  config.balls = {0, 10, 10, 10};
  Sim s(config);
  s.port.jam(2);
  s.port.write_data(0x03);
  s.seconds(60);
  EXPECT_EQ(s.port.read_status() & 0x18, 0);
  EXPECT_NE(s.port.report().find("hopper 1: 0, hopper 2: 0, hopper 3: 0, hopper 4: 0"),
            std::string::npos);
}

}  // namespace
}  // namespace teevend
