// Records every port access, one line each, flushed before the station goes
// on: "<ms> out <hh>" for a write of the data register, "<ms> in <hh>" for a
// read of the status register, <ms> being the station clock's milliseconds.
#pragma once

#include <memory>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/port.h"

namespace teevend {

class TracePort : public Port {
 public:
  TracePort(Port& inner, Clock& clock, std::unique_ptr<File> out);
  ~TracePort() override;

  void write_data(std::uint8_t byte) override;
  std::uint8_t read_status() override;
  // Switches the inner port's lines off, then appends the trace line of that
  // write, "<ms> out 00", with async-signal-safe calls only.
  void emergency_off() noexcept override;

 private:
  void record(const char* dir, std::uint8_t byte);

  Port& inner_;
  Clock& clock_;
  std::unique_ptr<File> out_;
};

// Opens `path` for a trace, appending to what it holds: a file, created if
// missing, or a pipe that another program reads.
Status open_trace(Files& files, const std::string& path, std::unique_ptr<File>* out);

}  // namespace teevend
