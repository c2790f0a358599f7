// The registry's outages as the operator hears of them. The ticket desk (at
// the scans) and the registry's worker (delivering the outbox) each find the
// registry away on their own and each says what that means for its work;
// its return is one event, told once, by whichever finds it answering first.
#pragma once

#include <mutex>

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

}  // namespace teevend
