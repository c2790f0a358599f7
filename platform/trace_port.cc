#include "platform/trace_port.h"

#include <cinttypes>
#include <cstdio>

namespace teevend {

TracePort::TracePort(Port& inner, Clock& clock, std::unique_ptr<File> out)
    : inner_(inner), clock_(clock), out_(std::move(out)) {}

TracePort::~TracePort() {
  if (out_) out_->close();
}

void TracePort::write_data(std::uint8_t byte) {
  inner_.write_data(byte);
  record("out", byte);
}

std::uint8_t TracePort::read_status() {
  std::uint8_t byte = inner_.read_status();
  record("in", byte);
  return byte;
}

void TracePort::record(const char* dir, std::uint8_t byte) {
  char line[48];
  int n = std::snprintf(line, sizeof line, "%" PRId64 " %s %02x\n", clock_.now_ms(), dir, byte);
  out_->write(std::string_view(line, static_cast<std::size_t>(n)));
}

Status open_trace(Files& files, const std::string& path, std::unique_ptr<File>* out) {
  Status s = files.open(path, OpenMode::append, out);
  if (s.not_found()) s = files.open(path, OpenMode::truncate, out);
  return s;
}

}  // namespace teevend
