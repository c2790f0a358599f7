#include "platform/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "hoppers/hoppers.h"
#include "platform/port.h"
#include "platform/stop.h"
#include "tests/support/string_console.h"

namespace teevend {
namespace {

TEST(VirtualClock, OnlyWaitsMoveIt) {
  VirtualClock clock;
  EXPECT_EQ(clock.now_ms(), 0);
  clock.wait_second();
  clock.wait_second();
  EXPECT_EQ(clock.now_ms(), 2000);
}

TEST(RealClock, BackToBackWaitsKeepTheirRhythm) {
  std::unique_ptr<Clock> clock = make_real_clock();
  auto start = std::chrono::steady_clock::now();
  clock->wait_second();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // work between two waits
  clock->wait_second();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start)
                .count();
  EXPECT_GE(ms, 2000);
  EXPECT_LT(ms, 2030) << "the second wait added the work before it";
  EXPECT_GE(clock->now_ms(), 2000);
}

// A request's first wait is a whole second after the write before it, even
// when the request begins right after the last one's final wait (a ticket
// typed ahead): the one-second rhythm does not reach back across a scan.
TEST(RealClock, FirstWaitOfARequestIsAWholeSecond) {
  std::unique_ptr<Clock> clock = make_real_clock();
  // Stamps each write; ends the run at the second request's first pulse.
  struct Stamps : Port {
    void write_data(std::uint8_t byte) override {
      at.push_back(std::chrono::steady_clock::now());
      bytes.push_back(byte);
      if (armed && (byte & 0x10) && (byte & 0x0F)) throw StopRequested{0};
    }
    std::uint8_t read_status() override { return 0x78; }  // every hopper loaded
    std::vector<std::chrono::steady_clock::time_point> at;
    std::vector<std::uint8_t> bytes;
    bool armed = false;
  } port;
  StringConsole console;
  Hoppers h(port, *clock, console);
  h.Giveballs(1);                                              // ends with its last wait
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the next scan and its log line
  port.armed = true;
  std::size_t first = port.at.size();
  EXPECT_THROW(h.Giveballs(1), StopRequested);
  ASSERT_EQ(port.bytes[first], 0x10);  // line 5 on
  auto ms = std::chrono::duration_cast<std::chrono::microseconds>(port.at.back() - port.at[first])
                .count() /
            1000.0;
  EXPECT_GE(ms, 1000.0);
  EXPECT_LT(ms, 1005.0);
}

}  // namespace
}  // namespace teevend
