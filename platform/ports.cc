/*
 * Turns a PortKind into its settings word or an open hardware port. Only ppdev uses `device`; a
 * kind without hardware gets EINVAL, and `*out` stays untouched.
 */
#include "platform/ports.h"

#include <cerrno>

#include "platform/io_port.h"
#include "platform/ppdev_port.h"

namespace teevend {

const char* port_kind_name(PortKind kind) {
  switch (kind) {
    case PortKind::ppdev:
      return "ppdev";
    case PortKind::io:
      return "io";
    case PortKind::sim:
      return "sim";
  }
  // Reached only by a value outside the enumeration.
  return "?";
}

Status open_port(PortKind kind, const std::string& device, std::unique_ptr<Port>* out) {
  switch (kind) {
    case PortKind::ppdev:
      return open_ppdev_port(device, out);
    case PortKind::io:
      return open_io_port(out);
    case PortKind::sim:
      break;
  }
  return Status{EINVAL, std::string("port = ") + port_kind_name(kind) + " is no hardware port"};
}

}  // namespace teevend
