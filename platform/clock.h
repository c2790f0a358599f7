// The station's sense of time: the one-second wait and the time since start-up.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/interface.h"
#include "platform/kept_output.h"
#include "platform/stop.h"

namespace teevend {

class Clock : public Interface {
 public:
  // Waits one second. Back-to-back waits keep a one-second rhythm: the
  // overshoot of one sleep is not added to the next. Throws StopRequested
  // when a stop is asked for before or during the wait. Meanwhile the
  // console's kept output is written as it is taken.
  virtual void wait_second() = 0;
  // Begins a new rhythm: the next wait ends one second after it starts, not
  // one second after the previous wait's end, however close that was. Called
  // where a request begins, so that its first wait is never short.
  virtual void restart_rhythm() {}
  // Whole milliseconds since the clock was made. Safe in a signal handler
  // (the last resort of a crash stamps its trace line with it): it only
  // reads a clock (clock_gettime) or a member.
  virtual std::int64_t now_ms() = 0;
  // The date and time of day, as calendar_ms() gives it, and the monotonic
  // clock in nanoseconds that deadlines are set on, as monotonic_ns() gives
  // it: those of this machine for every clock. Safe from any thread.
  virtual std::int64_t calendar_ms();
  virtual std::int64_t monotonic_ns();
};

// The date and time of day, for records that a person reads: Unix time in
// milliseconds (the realtime clock, whatever clock the station waits on).
std::int64_t calendar_ms();
// The local date of Unix time `ms`, "YYYY-MM-DD".
std::string local_day(std::int64_t ms);
// The local date and time of Unix time `ms`, "YYYY-MM-DD HH:MM:SS".
std::string local_time(std::int64_t ms);
// The local date `days` days before the local date of `ms`, "YYYY-MM-DD".
std::string local_day_before(std::int64_t ms, int days);
// The end of the local date `days` days after the local date of `ms`: Unix
// time in milliseconds of the local midnight that follows that day (the
// first moment of the next day where summer time skips midnight).
std::int64_t local_day_end_ms(std::int64_t ms, int days);
// How far local time is ahead of UTC at Unix time `ms`, in seconds (3600 an
// hour east of Greenwich, -18000 five hours west of it).
int utc_offset_s(std::int64_t ms);
// The date and time of day of Unix time `ms` where the clocks are
// `offset_s` seconds ahead of UTC, "YYYY-MM-DD HH:MM:SS", and its date:
// the time as a station in that zone saw it, wherever it is read.
std::string zone_time(std::int64_t ms, int offset_s);
std::string zone_day(std::int64_t ms, int offset_s);

// The wall clock; a wait sleeps.
std::unique_ptr<Clock> make_real_clock();

// A clock that only waits move: each wait adds exactly 1000 ms and returns at
// once (or takes a pending stop).
class VirtualClock : public Clock {
 public:
  void wait_second() override {
    throw_if_stop_requested();
    pump_kept_output();
    ms_ += 1000;
  }
  std::int64_t now_ms() override { return ms_; }

 private:
  std::int64_t ms_ = 0;
};

}  // namespace teevend
