// The station's hardware is eight output lines and eight status inputs of a
// parallel port. This interface knows bytes, not hoppers: what each bit means
// lives in hoppers/.
#pragma once

#include <cstdint>

#include "platform/interface.h"

namespace teevend {

class Port : public Interface {
 public:
  // Writes one byte to the data register (the eight output lines).
  virtual void write_data(std::uint8_t byte) = 0;
  // Reads one byte from the status register (the eight switch inputs).
  virtual std::uint8_t read_status() = 0;
  // The last resort of a crash (platform/stop.h): writes 0 to the data
  // register, every line off, from a signal handler. Async-signal-safe
  // calls only; it never allocates, throws or waits, and reports nothing.
  // A port that drives no lines does nothing.
  virtual void emergency_off() noexcept {}
};

}  // namespace teevend
