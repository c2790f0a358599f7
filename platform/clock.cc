#include "platform/clock.h"

#include <time.h>

#include <cstdio>

#include "platform/posix.h"
#include "platform/wait.h"

namespace teevend {
namespace {

constexpr std::int64_t kNsPerSecond = 1'000'000'000;
// A wait that starts within this much of the previous wait's end continues
// its rhythm: it ends one second after that end, not one second from now.
constexpr std::int64_t kRhythmSlackNs = 50'000'000;
// The kernel may end a ppoll late by a thousandth of its time-out (a whole
// millisecond for a second); the last this-many nanoseconds of a wait are
// slept as a second, short ppoll, so that the wait ends within some tens of
// microseconds of its deadline.
constexpr std::int64_t kLastStretchNs = 10'000'000;

class RealClock : public Clock {
 public:
  // The free monotonic_ns(), not the member that gives it to others: a plain
  // read of the clock, as a signal handler may make.
  RealClock() : start_ns_(teevend::monotonic_ns()) {}

  // Sleeps in the platform's wait: a stop ends it, kept console output is
  // written meanwhile, any other interruption only resumes it.
  void wait_second() override {
    throw_if_stop_requested();
    std::int64_t now = teevend::monotonic_ns();
    std::int64_t base =
        (deadline_ns_ != 0 && now - deadline_ns_ < kRhythmSlackNs) ? deadline_ns_ : now;
    deadline_ns_ = base + kNsPerSecond;
    for (;;) {
      std::int64_t left = deadline_ns_ - teevend::monotonic_ns();
      if (left <= 0) return;
      wait_until(left > kLastStretchNs ? deadline_ns_ - kLastStretchNs : deadline_ns_);
    }
  }

  void restart_rhythm() override { deadline_ns_ = 0; }

  std::int64_t now_ms() override { return (teevend::monotonic_ns() - start_ns_) / 1'000'000; }

 private:
  std::int64_t start_ns_;
  std::int64_t deadline_ns_ = 0;
};

}  // namespace

std::int64_t calendar_ms() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return std::int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1'000'000;
}

namespace {

struct tm local_tm(std::int64_t ms) {
  time_t t = static_cast<time_t>(ms / 1000);
  struct tm tm {};
  localtime_r(&t, &tm);
  return tm;
}

std::string day_of(const struct tm& tm) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

}  // namespace

std::string local_day(std::int64_t ms) {
  return day_of(local_tm(ms));
}

std::string local_time(std::int64_t ms) {
  struct tm tm = local_tm(ms);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%s %02d:%02d:%02d", day_of(tm).c_str(), tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

std::string local_day_before(std::int64_t ms, int days) {
  struct tm tm = local_tm(ms);
  // Noon of the day, so that a change to or from summer time moves no date.
  tm.tm_hour = 12;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  tm.tm_mday -= days;
  tm.tm_isdst = -1;
  mktime(&tm);
  return day_of(tm);
}

std::int64_t local_day_end_ms(std::int64_t ms, int days) {
  struct tm tm = local_tm(ms);
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  tm.tm_mday += days + 1;
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(mktime(&tm)) * 1000;
}

int utc_offset_s(std::int64_t ms) {
  return static_cast<int>(local_tm(ms).tm_gmtoff);
}

namespace {

struct tm zone_tm(std::int64_t ms, int offset_s) {
  // Whole seconds, rounded down also before 1970.
  std::int64_t s = ms / 1000 - (ms % 1000 < 0 ? 1 : 0) + offset_s;
  time_t t = static_cast<time_t>(s);
  struct tm tm {};
  gmtime_r(&t, &tm);
  return tm;
}

}  // namespace

std::string zone_day(std::int64_t ms, int offset_s) {
  return day_of(zone_tm(ms, offset_s));
}

std::string zone_time(std::int64_t ms, int offset_s) {
  struct tm tm = zone_tm(ms, offset_s);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%s %02d:%02d:%02d", day_of(tm).c_str(), tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

std::int64_t Clock::calendar_ms() {
  return teevend::calendar_ms();
}

std::int64_t Clock::monotonic_ns() {
  return teevend::monotonic_ns();
}

std::unique_ptr<Clock> make_real_clock() {
  return std::make_unique<RealClock>();
}

}  // namespace teevend
