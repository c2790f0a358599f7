// Port doubles for tests, benchmarks and fuzz targets: a port that records
// every access with its time, and a port whose status byte a test sets.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/port.h"

namespace teevend::testing {

// Forwards to another port and keeps "<ms> out <hh>" / "<ms> in <hh>" lines,
// the same form as the station's trace file. Made with `keep` false, it only
// forwards (a long run would fill the memory).
class RecordingPort : public Port {
 public:
  RecordingPort(Port& inner, Clock& clock, bool keep = true)
      : inner_(inner), clock_(clock), keep_(keep) {}
  void write_data(std::uint8_t byte) override {
    inner_.write_data(byte);
    if (!keep_) return;
    record("out", byte);
    writes_.push_back(byte);
  }
  std::uint8_t read_status() override {
    std::uint8_t byte = inner_.read_status();
    if (keep_) record("in", byte);
    return byte;
  }
  const std::vector<std::string>& lines() const { return lines_; }
  const std::vector<std::uint8_t>& writes() const { return writes_; }
  void clear() {
    lines_.clear();
    writes_.clear();
  }

 private:
  void record(const char* dir, std::uint8_t byte) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%lld %s %02x", static_cast<long long>(clock_.now_ms()), dir,
                  byte);
    lines_.emplace_back(buf);
  }
  Port& inner_;
  Clock& clock_;
  bool keep_;
  std::vector<std::string> lines_;
  std::vector<std::uint8_t> writes_;
};

// A port with a status byte set by the test.
class FixedPort : public Port {
 public:
  void write_data(std::uint8_t byte) override { last_write = byte; }
  std::uint8_t read_status() override { return status; }
  std::uint8_t status = 0;
  int last_write = -1;
};

}  // namespace teevend::testing
