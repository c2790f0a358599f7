// Making the hardware port the `port` setting names: the kernel's user-space
// parallel-port interface (ppdev), or direct port I/O. The simulated station
// (port = sim) is no hardware: it is made from sim/.
#pragma once

#include <memory>
#include <string>

#include "platform/port.h"
#include "platform/status.h"

namespace teevend {

inline constexpr const char* kDefaultParport = "/dev/parport0";

// The kinds of port the station drives.
enum class PortKind { ppdev, io, sim };

// The kind's word in the port setting: "ppdev", "io" or "sim".
const char* port_kind_name(PortKind kind);

// A hardware port that fails while the station runs (a write or a read the
// device refuses) throws this; the program's entry stops the station.
struct PortFailed {
  std::string what;  // "write /dev/parport0: No such device"
};

// Opens the hardware port of kind `kind`: ppdev (on `device`) or io. On
// failure `what` of the result is the whole message for the operator: the
// device, the cause and what to do about it. A hardware port is released when
// it is destroyed, every line off.
Status open_port(PortKind kind, const std::string& device, std::unique_ptr<Port>* out);

}  // namespace teevend
