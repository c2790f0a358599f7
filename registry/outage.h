// The registry's outages as the operator hears of them. The ticket desk (at
// the scans) and the registry's worker (delivering the outbox) each find the
// registry away on their own and each says what that means for its work;
// its return is one event, told once, by whichever finds it answering first.
// A registry that refuses this station is no outage: each tells it with a
// Reminder, when it begins and again every five minutes while it lasts.
#pragma once

#include <cstdint>
#include <mutex>
#include <utility>

namespace teevend {

class RegistryOutage {
 public:
  // The operator was told the registry does not answer.
  void told_away() {
    std::lock_guard<std::mutex> lock(mutex_);
    away_ = true;
  }
  // The registry answers: true for the one caller that is to say so, when
  // the operator was told it was away and not yet that it is back.
  bool answers_again() {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool told = away_;
    away_ = false;
    return told;
  }

 private:
  std::mutex mutex_;
  bool away_ = false;
};

// A fault told when it begins and again every five minutes while it lasts,
// on a monotonic clock (nanoseconds).
class Reminder {
 public:
  static constexpr std::int64_t kEveryNs = 300'000'000'000;

  // The fault is there at `now_ns`: true when it is to be told now (it
  // began, or it was last told five minutes ago or more).
  bool due(std::int64_t now_ns) {
    const bool tell = !on_ || now_ns - told_ns_ >= kEveryNs;
    if (tell) told_ns_ = now_ns;
    on_ = true;
    return tell;
  }
  // The fault has ended: true when it had been told (and its end is to be
  // told); its next beginning is told at once.
  bool ended() { return std::exchange(on_, false); }

 private:
  bool on_ = false;
  std::int64_t told_ns_ = 0;
};

}  // namespace teevend
