#include "platform/io_port.h"

#include <cerrno>
#include <cstring>
#include <string>

#if defined(__x86_64__) || defined(__i386__)
#include <sys/io.h>
#endif

namespace teevend {

#if defined(__x86_64__) || defined(__i386__)

namespace {

class IoPort : public Port {
 public:
  ~IoPort() override {
    outb(0, kDataRegister);
    ioperm(kDataRegister, 2, 0);
  }
  void write_data(std::uint8_t byte) override { outb(byte, kDataRegister); }
  void emergency_off() noexcept override { outb(0, kDataRegister); }
  std::uint8_t read_status() override { return inb(kStatusRegister); }
};

}  // namespace

Status open_io_port(std::unique_ptr<Port>* out) {
  if (ioperm(kDataRegister, 2, 1) < 0) {
    int err = errno;
    return Status{err, std::string("cannot reach the parallel port's registers 0x378-0x379 "
                                   "(port = io): ") +
                           std::strerror(err) +
                           ". Direct port I/O needs root or the capability CAP_SYS_RAWIO (for "
                           "the service: AmbientCapabilities=CAP_SYS_RAWIO); port = ppdev "
                           "needs neither."};
  }
  *out = std::make_unique<IoPort>();
  return Status::Ok();
}

#else

Status open_io_port(std::unique_ptr<Port>* out) {
  (void)out;
  return Status{ENOSYS,
                "port = io (direct port I/O) exists only on x86 PCs; use port = ppdev instead."};
}

#endif

}  // namespace teevend
