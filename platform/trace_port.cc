#include "platform/trace_port.h"

#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

namespace teevend {

TracePort::TracePort(Port& inner, Clock& clock, std::unique_ptr<File> out)
    : inner_(inner), clock_(clock), out_(std::move(out)) {}

TracePort::~TracePort() {
  // A trace that cannot be kept is lost: the station never stops for it.
  if (out_) (void)out_->close();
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

void TracePort::emergency_off() noexcept {
  inner_.emergency_off();
  // "<ms> out 00\n", formatted by hand: no stdio in a signal handler.
  char line[40];
  char digits[24];
  std::int64_t ms = clock_.now_ms();
  std::uint64_t v = ms < 0 ? 0 - static_cast<std::uint64_t>(ms) : static_cast<std::uint64_t>(ms);
  std::size_t n = 0, len = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  if (ms < 0) line[len++] = '-';
  while (n > 0) line[len++] = digits[--n];
  for (char c : std::string_view(" out 00\n")) line[len++] = c;
  if (out_) out_->emergency_write(std::string_view(line, len));
}

void TracePort::record(const char* dir, std::uint8_t byte) {
  char line[48];
  int n = std::snprintf(line, sizeof line, "%" PRId64 " %s %02x\n", clock_.now_ms(), dir, byte);
  // A line that cannot be written is lost, as above.
  (void)out_->write(std::string_view(line, static_cast<std::size_t>(n)));
}

Status open_trace(Files& files, const std::string& path, std::unique_ptr<File>* out) {
  return files.open(path, OpenMode::stream, out);
}

}  // namespace teevend
