#include "platform/clock.h"

#include <cerrno>
#include <ctime>

namespace teevend {
namespace {

constexpr std::int64_t kNsPerSecond = 1'000'000'000;
// A wait that starts within this much of the previous wait's end continues
// its rhythm: it ends one second after that end, not one second from now.
constexpr std::int64_t kRhythmSlackNs = 50'000'000;

std::int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * kNsPerSecond + ts.tv_nsec;
}

class RealClock : public Clock {
 public:
  RealClock() : start_ns_(monotonic_ns()) {}

  void wait_second() override {
    std::int64_t now = monotonic_ns();
    std::int64_t base =
        (deadline_ns_ != 0 && now - deadline_ns_ < kRhythmSlackNs) ? deadline_ns_ : now;
    deadline_ns_ = base + kNsPerSecond;
    timespec until{static_cast<time_t>(deadline_ns_ / kNsPerSecond),
                   static_cast<long>(deadline_ns_ % kNsPerSecond)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
  }

  std::int64_t now_ms() override { return (monotonic_ns() - start_ns_) / 1'000'000; }

 private:
  std::int64_t start_ns_;
  std::int64_t deadline_ns_ = 0;
};

}  // namespace

std::unique_ptr<Clock> make_real_clock() {
  return std::make_unique<RealClock>();
}

}  // namespace teevend
