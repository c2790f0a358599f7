// What the hoppers did, told as it happens: the event store takes it for the
// station's record.
#pragma once

namespace teevend {

// What the hoppers did, told as it happens, for the station's record.
class HopperEvents {
 public:
  // A release pulse was given to hopper 1..4: one ball.
  virtual void ball_released(int hopper) = 0;
  // Hopper 1..4 did not refill in time and is disabled.
  virtual void hopper_timed_out(int hopper) = 0;
  // A request found no working hopper.
  virtual void all_hoppers_out() = 0;

 protected:
  ~HopperEvents() = default;
};

}  // namespace teevend
