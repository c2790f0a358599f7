#include "platform/ppdev_port.h"

#include <fcntl.h>
#include <linux/ppdev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/ports.h"
#include "platform/posix.h"

namespace teevend {
namespace {

std::string cause(int err) {
  return std::strerror(err);
}

// What went wrong opening the device, and what to do about it.
std::string open_advice(const std::string& device, int err) {
  std::string text = "cannot open the parallel port " + device + ": " + cause(err) + ". ";
  switch (err) {
    case ENOENT:
      return text +
             "Load the kernel's parallel-port driver (modprobe ppdev; to load it at every boot, "
             "put ppdev in /etc/modules-load.d/ppdev.conf), or name the device: port = ppdev "
             "/dev/parportN. To run a simulated station instead, set port = sim.";
    case EACCES:
    case EPERM:
      return text +
             "The user running the station needs access to the device: add it to group lp "
             "(usermod -aG lp USER), then log in again or restart the service.";
    case ENXIO:
    case ENODEV:
      return text +
             "The kernel has no parallel port there: load its drivers (modprobe parport_pc "
             "ppdev) and check that the port is enabled in the PC's set-up.";
    default:
      return text +
             "Check the device (port = ppdev /dev/parportN), that ppdev is loaded (modprobe "
             "ppdev) and that the station's user is in group lp.";
  }
}

// What went wrong claiming the port, and what to do about it.
std::string claim_advice(const std::string& device, int err) {
  std::string text =
      "cannot claim the parallel port " + device + " for the station: " + cause(err) + ". ";
  switch (err) {
    case ENOTTY:
    case EINVAL:
      return text + device + " is not a parallel port (ppdev) device: set port = ppdev " +
             "/dev/parportN.";
    default:
      // The station has the port to itself: the kernel refuses when another
      // driver has it, most often the printer driver, whose print jobs would
      // otherwise drive the hoppers.
      return text +
             "Another driver or program holds the port: a printer driver such as lp (rmmod lp, "
             "and stop the print service, e.g. systemctl stop cups), or another teevend or "
             "teevend-linetest.";
  }
}

class PpdevPort : public Port {
 public:
  PpdevPort(UniqueFd fd, std::string device) : fd_(std::move(fd)), device_(std::move(device)) {}

  ~PpdevPort() override {
    unsigned char off = 0;
    ioctl(fd_.get(), PPWDATA, &off);
    ioctl(fd_.get(), PPRELEASE);
  }

  void write_data(std::uint8_t byte) override {
    unsigned char b = byte;
    if (ioctl(fd_.get(), PPWDATA, &b) < 0)
      throw PortFailed{"write " + device_ + ": " + cause(errno)};
  }

  void emergency_off() noexcept override {
    unsigned char off = 0;
    ioctl(fd_.get(), PPWDATA, &off);
  }

  std::uint8_t read_status() override {
    unsigned char b = 0;
    if (ioctl(fd_.get(), PPRSTATUS, &b) < 0)
      throw PortFailed{"read " + device_ + ": " + cause(errno)};
    return b;
  }

 private:
  UniqueFd fd_;
  std::string device_;
};

}  // namespace

Status open_ppdev_port(const std::string& device, std::unique_ptr<Port>* out) {
  UniqueFd fd = open_fd(device.c_str(), O_RDWR | O_CLOEXEC);
  if (!fd.valid()) {
    int err = errno;
    return Status{err, open_advice(device, err)};
  }
  // Exclusive: no other driver (a printer's above all) may share the lines.
  if (ioctl(fd.get(), PPEXCL) < 0 || ioctl(fd.get(), PPCLAIM) < 0) {
    int err = errno;
    return Status{err, claim_advice(device, err)};
  }
  int forward = 0;  // the data lines are outputs
  if (ioctl(fd.get(), PPDATADIR, &forward) < 0) {
    int err = errno;
    ioctl(fd.get(), PPRELEASE);
    return Status{err, "cannot make the data lines of the parallel port " + device +
                           " outputs: " + cause(err) + "."};
  }
  *out = std::make_unique<PpdevPort>(std::move(fd), device);
  return Status::Ok();
}

}  // namespace teevend
