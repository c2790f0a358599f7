// The first choice for a real station: the kernel's user-space parallel-port
// interface (ppdev, /dev/parportN). It needs no root, only access to the
// device (group lp), and the kernel arbitrates the port.
#pragma once

#include <memory>
#include <string>

#include "platform/port.h"
#include "platform/status.h"

namespace teevend {

// Opens `device`, claims the port for this program alone and turns the data
// lines into outputs. The lines are not written until the station writes them.
// When the port is destroyed it writes 0 (every line off), releases the port
// and closes the device. Writes and reads the device refuses throw PortFailed.
Status open_ppdev_port(const std::string& device, std::unique_ptr<Port>* out);

}  // namespace teevend
