// Figure 1, schedule fidelity: one script run in the station twice, on the
// wall clock and on the virtual clock (the ideal schedule), both with a trace.
// Each port access is stamped in microseconds; its time since the first write
// of its request is compared between the two runs.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "hoppers/hoppers.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/trace_port.h"
#include "tests/support/sim_station.h"

namespace teevend::bench {
namespace {

// A 4-ball ticket on four hoppers, one of them with an empty reservoir, so
// its refill times out after 15 polls; then a 1-ball ticket on the three
// hoppers left, with its alert pulse. Every refill takes 2 s. Both tickets
// are typed ahead, and each is logged on the disk before its first write: the
// second request begins a few milliseconds after the first one's last wait,
// and its first wait must still be a whole second.
const char* const kScript = "0123456784\n0123456791\n";
constexpr int kRequests = 2;

struct Run {
  std::vector<StampPort::Access> log;
  std::vector<std::size_t> starts;  // index of each request's first access, then the end
};

Run run_script(Clock& clock, std::function<std::int64_t()> now_ns, const std::string& trace_path,
               const std::string& records) {
  std::unique_ptr<Files> disk = make_posix_files();
  std::unique_ptr<File> trace_file;
  Status s = open_trace(*disk, trace_path, &trace_file);
  if (!s.ok()) throw std::runtime_error(s.what);
  std::unique_ptr<TracePort> trace;
  std::unique_ptr<StampPort> stamp;
  std::filesystem::path here = std::filesystem::current_path();
  std::filesystem::create_directory(records);
  std::filesystem::current_path(records);
  std::unique_ptr<Files> files_on_disk = make_posix_files();
  std::unique_ptr<testing::SimParts> rig =
      testing::SimStation()
          .balls({1000, 1000, 1000, 0})
          .reload(2)
          .clock(clock)
          .files(*files_on_disk)
          .unrecorded()
          .port([&](Port& sim) -> Port& {
            trace = std::make_unique<TracePort>(sim, clock, std::move(trace_file));
            return *(stamp = std::make_unique<StampPort>(*trace, std::move(now_ns)));
          })
          .build();
  rig->console.feed(kScript);
  Station& station = rig->station;
  station.startup();
  Run run;
  for (int i = 0; i < kRequests; ++i) {
    run.starts.push_back(stamp->log.size());
    station.pass();
  }
  run.starts.push_back(stamp->log.size());
  run.log = std::move(stamp->log);
  std::filesystem::current_path(here);
  return run;
}

struct Deviation {
  bool same_schedule = true;
  double largest_us = 0;
  double mean_us = 0;
  int request = 0;         // where the largest deviation was: request 1, 2 ...
  std::size_t access = 0;  // ... access n of it
  double ideal_ms = 0;     // ... at this time into the request
  std::size_t accesses = 0;
};

Deviation compare(const Run& real, const Run& ideal) {
  Deviation d;
  if (real.starts != ideal.starts) {
    d.same_schedule = false;
    return d;
  }
  double sum = 0;
  for (std::size_t r = 0; r + 1 < real.starts.size(); ++r) {
    std::size_t begin = real.starts[r], end = real.starts[r + 1];
    std::size_t first = begin;
    while (first < end && !real.log[first].out) ++first;
    for (std::size_t i = begin; i < end; ++i) {
      const StampPort::Access& a = real.log[i];
      const StampPort::Access& b = ideal.log[i];
      if (a.out != b.out || a.byte != b.byte) {
        d.same_schedule = false;
        return d;
      }
      double real_us = (a.ns - real.log[first].ns) / 1e3;
      double ideal_us = (b.ns - ideal.log[first].ns) / 1e3;
      double dev = std::fabs(real_us - ideal_us);
      sum += dev;
      ++d.accesses;
      if (dev > d.largest_us) {
        d.largest_us = dev;
        d.request = static_cast<int>(r) + 1;
        d.access = i - begin + 1;
        d.ideal_ms = ideal_us / 1e3;
      }
    }
  }
  d.mean_us = d.accesses ? sum / d.accesses : 0;
  return d;
}

// The station program runs the script on the virtual clock: its trace must
// be the in-process run's, and then the write of 0 at the end of its input.
bool program_agrees(const Options& opt, const std::string& in_process_trace) {
  testing::TempDir dir = scratch_dir(opt, "fidelity-program");
  dir.write("TEEVEND.CFG",
            "port = sim\nclock = virtual\ntrace = trace.txt\nsim.balls = 1000 1000 1000 "
            "0\nsim.reload = 2\n");
  StationProcess station(opt.teevend, dir.path());
  station.send(kScript);
  if (station.finish() != 0) return false;
  std::string trace = testing::read_file(dir.file("trace.txt"));
  if (trace.rfind(in_process_trace, 0) != 0) return false;
  std::string last = trace.substr(in_process_trace.size());  // "<ms> out 00\n"
  return last.size() > 8 && last.find('\n') == last.size() - 1 &&
         last.compare(last.size() - 8, 8, " out 00\n") == 0;
}

}  // namespace

void schedule_fidelity(const Options& opt, Report* report) {
  testing::TempDir dir = scratch_dir(opt, "fidelity");
  VirtualClock virtual_clock;
  Run ideal = run_script(
      virtual_clock, [&] { return virtual_clock.now_ms() * 1'000'000; }, dir.file("virtual.trace"),
      dir.file("virtual"));
  bool agrees = program_agrees(opt, testing::read_file(dir.file("virtual.trace")));

  // The simulated hoppers follow the clock too: a refill that ends within a
  // few microseconds of a poll may land on the next poll on the wall clock.
  // Such a run has another schedule and is measured again.
  Deviation d;
  int attempts = 0;
  for (; attempts < 3; ++attempts) {
    std::unique_ptr<Clock> real_clock = make_real_clock();
    Run real = run_script(*real_clock, monotonic_ns, dir.file("real.trace"),
                          dir.file("real" + std::to_string(attempts)));
    d = compare(real, ideal);
    if (d.same_schedule) break;
  }
  const std::string name = "1 schedule fidelity";
  if (!d.same_schedule) {
    report->fail(name, "the wall-clock run never followed the virtual run's schedule");
    return;
  }
  report->row(name + ", largest deviation", fixed(d.largest_us / 1e3, 3) + " ms", "<= 1 ms",
              d.largest_us <= 1000);
  report->info(name + ", mean deviation", fixed(d.mean_us / 1e3, 3) + " ms");
  report->note("1: " + std::to_string(d.accesses) + " port accesses in " +
               std::to_string(kRequests) +
               " requests (tickets typed ahead, each logged on the disk: 4 balls with a 15-poll "
               "time-out, then 1 ball), refill 2 s; largest at "
               "request " +
               std::to_string(d.request) + ", access " + std::to_string(d.access) + ", " +
               fixed(d.ideal_ms, 0) + " ms into it" +
               (attempts > 0 ? "; measured again " + std::to_string(attempts) +
                                   "x after a refill landed on another poll"
                             : "") +
               "; the program's own trace of the script (clock = virtual) " +
               (agrees ? "is the same" : "DIFFERS"));
}

}  // namespace teevend::bench
