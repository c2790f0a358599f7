// A sleep that another thread can end early: the registry's worker sleeps in
// one between its rounds, and the station pokes it when there is work, or
// ends it for good at a stop.
#pragma once

#include <cstdint>

#include "platform/interface.h"
#include "platform/posix.h"

namespace teevend {

class Waker : public Interface {
 public:
  Waker();  // throws std::system_error when no pipe can be made
  // Ends the current or the next sleep early.
  void poke();
  // Ends every sleep from now on, and makes cancel_fd() readable for good.
  void cancel();
  // Sleeps at most `ms` milliseconds, or until poked or cancelled. False
  // once cancelled.
  bool sleep(std::int64_t ms);
  bool cancelled() const;
  // Readable once cancel() was called: for waits that end at a stop.
  int cancel_fd() const { return cancel_read_.get(); }

 private:
  UniqueFd poke_read_, poke_write_, cancel_read_, cancel_write_;
};

}  // namespace teevend
