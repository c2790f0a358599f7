#include "platform/ports.h"

#include <cerrno>

#include "platform/io_port.h"
#include "platform/ppdev_port.h"

namespace teevend {

Status open_port(const std::string& kind, const std::string& device, Clock& clock,
                 const SimConfig& sim, std::unique_ptr<Port>* out) {
  if (kind == "sim") {
    *out = std::make_unique<SimPort>(clock, sim);
    return Status::Ok();
  }
  if (kind == "ppdev") return open_ppdev_port(device, out);
  if (kind == "io") return open_io_port(out);
  return Status{EINVAL, "unknown port '" + kind + "'"};
}

}  // namespace teevend
