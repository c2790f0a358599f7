// Making the port the `port` setting names: the simulated station, the
// kernel's user-space parallel-port interface (ppdev), or direct port I/O.
#pragma once

#include <memory>
#include <string>

#include "platform/clock.h"
#include "platform/port.h"
#include "platform/status.h"
#include "sim/sim_port.h"

namespace teevend {

inline constexpr const char* kDefaultParport = "/dev/parport0";

// A hardware port that fails while the station runs (a write or a read the
// device refuses) throws this; the program's entry stops the station.
struct PortFailed {
  std::string what;  // "write /dev/parport0: No such device"
};

// Opens the port of kind `kind`: "sim" (on `clock`, set up by `sim`),
// "ppdev" (on `device`) or "io". On failure `what` of the result is the whole
// message for the operator: the device, the cause and what to do about it.
// A hardware port is released when it is destroyed, every line off.
Status open_port(const std::string& kind, const std::string& device, Clock& clock,
                 const SimConfig& sim, std::unique_ptr<Port>* out);

}  // namespace teevend
