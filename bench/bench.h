// The station's benchmark: each figure is measured side by side in the same
// run (a ratio or a deviation), so that a busy machine shifts both sides.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/port.h"
#include "platform/posix.h"
#include "tests/support/child.h"
#include "tests/support/postgres.h"
#include "tests/support/scratch_dir.h"

namespace teevend::bench {

struct Options {
  bool quick = false;
  std::string teevend;   // the station program
  std::string scratch;   // a folder on the real disk for scratch folders
  std::string registry;  // teevend-registry
  std::vector<int> only;
  bool wants(int figure) const;
};

// One line of the table.
struct Row {
  std::string figure;
  std::string measured;
  std::string target;
  std::string met;  // "yes", "NO", or "-" for a figure without a target
};

// What a figure adds to the report: its rows and a few lines of detail.
struct Report {
  std::vector<Row> rows;
  std::vector<std::string> notes;
  bool crashed = false;  // a measurement could not be made at all
  void row(std::string figure, std::string measured, std::string target, bool met);
  void info(std::string figure, std::string measured);
  void note(std::string text);
  void fail(const std::string& figure, const std::string& why);
};

double median(std::vector<double> v);
std::string fixed(double v, int decimals);

// Forwards to another port and stamps each access, before it is made, with
// `now_ns`.
class StampPort : public Port {
 public:
  struct Access {
    std::int64_t ns;
    bool out;
    std::uint8_t byte;
  };
  StampPort(Port& inner, std::function<std::int64_t()> now_ns)
      : inner_(inner), now_ns_(std::move(now_ns)) {}
  void write_data(std::uint8_t byte) override {
    log.push_back({now_ns_(), true, byte});
    inner_.write_data(byte);
  }
  std::uint8_t read_status() override {
    std::int64_t ns = now_ns_();
    std::uint8_t byte = inner_.read_status();
    log.push_back({ns, false, byte});
    return byte;
  }
  std::vector<Access> log;

 private:
  Port& inner_;
  std::function<std::int64_t()> now_ns_;
};

// The station program run as a child process in a folder, with its standard
// input a pipe that the benchmark holds (so that the station waits at its
// prompt) and its standard output read as it comes. A station that ends or
// does not answer in time throws.
class StationProcess : public testing::Child {
 public:
  StationProcess(const std::string& program, const std::string& dir)
      : testing::Child(program, dir), dir_(dir) {}
  // Writes `text` to the station's standard input.
  void send(std::string_view text);
  // Reads standard output until `marker` has appeared `count` more times.
  void wait_for(std::string_view marker, long count = 1, double timeout_s = 60);
  // Ends the input and waits for the station; its exit status.
  int finish();

 private:
  std::string dir_;
};

// A scratch folder of the benchmark's, on the disk the repository is on.
inline testing::TempDir scratch_dir(const Options& opt, const std::string& name) {
  return testing::TempDir(opt.scratch, "bench-" + name);
}

// A record file of `lines` lines: the header and then tickets "<prefix>NNNNNNN1".
std::string ticket_log(int lines, char prefix);

// A login role of the benchmark's stations, `role`, in the role station,
// with the limits a range's owner sets on a station's login.
void make_station_login(testing::PostgresServer& pg, const std::string& role);

// The figures.
void schedule_fidelity(const Options& opt, Report* report);
void disk_cost(const Options& opt, Report* report);
void idle_cost(const Options& opt, Report* report);
void memory(const Options& opt, Report* report);
void throughput(const Options& opt, Report* report);
void registry(const Options& opt, Report* report);
void scale(const Options& opt, Report* report);

}  // namespace teevend::bench
