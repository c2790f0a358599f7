#include "platform/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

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

}  // namespace
}  // namespace teevend
