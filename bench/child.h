// The station program run as a child process in a folder, with its standard
// input a pipe that the benchmark holds (so that the station waits at its
// prompt) and its standard output read as it comes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace teevend::bench {

class Child {
 public:
  Child(const std::string& program, const std::string& dir);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Writes `text` to the station's standard input.
  void send(std::string_view text);
  // Reads standard output until `marker` has appeared `count` more times.
  // Throws when the station ends or `timeout_s` passes first.
  void wait_for(std::string_view marker, long count = 1, double timeout_s = 60);
  // CPU time the station has used so far, in nanoseconds.
  std::int64_t cpu_ns() const;
  // A size from /proc/<pid>/status ("VmRSS", "VmHWM"), in KiB.
  long status_kib(const std::string& field) const;
  // Ends the input and waits for the station; its exit status.
  int finish();

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string dir_;
  std::string tail_;  // the end of the output read so far, shorter than a marker
};

}  // namespace teevend::bench
