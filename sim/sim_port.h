// The simulated station: four hoppers behind the port, as the hardware behaves.
// - Status bits 3..6 are the presence switches of hoppers 1..4 (1 = a ball at
//   the gate); every other bit reads 0.
// - While line 5 is on, a hopper line switching on fires that hopper's release
//   solenoid: the ball at its gate, if any, is released and counted.
// - While line 5 is off, a hopper whose line is on runs its motor; after
//   `reload` seconds of running in all with an empty gate, one ball moves
//   from the reservoir to the gate, if the reservoir still has one.
// Its state follows the station clock, read at each port access.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "platform/clock.h"
#include "platform/port.h"

namespace teevend {

struct SimConfig {
  std::array<int, 4> loaded{1, 1, 1, 1};              // a ball at the gate at start-up
  std::array<long, 4> balls{1000, 1000, 1000, 1000};  // balls in each reservoir
  std::array<long, 4> reload_s{2, 2, 2, 2};           // seconds of motor run per ball

  bool operator==(const SimConfig&) const = default;
};

class SimPort : public Port {
 public:
  SimPort(Clock& clock, const SimConfig& config);

  void write_data(std::uint8_t byte) override;
  std::uint8_t read_status() override;
  // Nothing physical to switch off; the lines read 0 afterwards.
  void emergency_off() noexcept override { lines_ = 0; }

  // Hopper 1..4.
  long released(int hopper) const { return hoppers_[hopper - 1].released; }
  long total_released() const;
  long reservoir(int hopper) const { return hoppers_[hopper - 1].reservoir; }
  bool loaded(int hopper) const { return hoppers_[hopper - 1].gate; }
  std::uint8_t lines() const { return lines_; }
  // Jams hopper 1..4 from now on: its motor no longer brings up a ball.
  void jam(int hopper) { hoppers_[hopper - 1].jammed = true; }
  // "simulated station: balls released: hopper 1: 3, hopper 2: 2, ..."
  std::string report() const;

 private:
  struct Hopper {
    bool gate = false;
    long reservoir = 0;
    std::int64_t reload_ms = 0;
    std::int64_t run_ms = 0;
    long released = 0;
    bool jammed = false;
  };
  void advance();

  Clock& clock_;
  std::array<Hopper, 4> hoppers_;
  std::uint8_t lines_ = 0;
  std::int64_t last_ms_;
};

}  // namespace teevend
