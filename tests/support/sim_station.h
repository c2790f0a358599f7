// A simulated station, assembled once, for tests, benchmarks and fuzz targets:
//
//   std::unique_ptr<SimParts> r = SimStation().loaded({1, 0, 1, 1}).balls({1000, 0, 1000, 1000})
//                                   .servcode(hash).start();
//   r->console.feed("0123456783\n");
//   r->station.pass();
//   r->sim.released(3), r->port.lines(), r->mem.contents("TEEVEND.TXT") ...
//
// The parts: the virtual clock, the simulated hoppers (SimPort), a port that
// records each access over them, a console over strings, the record files in
// memory, Hoppers and Station. A test may give its own clock, console or
// files, and ports of its own between the hoppers and the recording port.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "hoppers/hoppers.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/port.h"
#include "sim/sim_port.h"
#include "station/station.h"
#include "tests/support/fault_files.h"
#include "tests/support/ports.h"
#include "tests/support/string_console.h"

namespace teevend::testing {

class SimParts;

class SimStation {
 public:
  // Which hoppers have a ball at the gate at start-up (1 or 0).
  SimStation& loaded(std::array<int, 4> loaded) {
    plan_.sim.loaded = loaded;
    return *this;
  }
  // Balls in each hopper's reservoir.
  SimStation& balls(std::array<long, 4> balls) {
    plan_.sim.balls = balls;
    return *this;
  }
  // Seconds of motor run that bring up each hopper's next ball.
  SimStation& reload(std::array<long, 4> seconds) {
    plan_.sim.reload_s = seconds;
    return *this;
  }
  SimStation& reload(long seconds) { return reload({seconds, seconds, seconds, seconds}); }
  // The service code's hash; without one there is no service mode.
  SimStation& servcode(std::optional<std::string> hash) {
    plan_.servcode = std::move(hash);
    return *this;
  }
  // The record files live in `files` (files in memory kept over a restart,
  // the real disk), not in the station's own `mem`.
  SimStation& files(Files& files) {
    plan_.files = &files;
    return *this;
  }
  // Every file operation goes through `faults`, which counts them and fails
  // the one a test chooses.
  SimStation& file_faults() {
    plan_.file_faults = true;
    return *this;
  }
  // The station and the simulated hoppers follow `clock` (the wall clock)
  // in place of the rig's own virtual clock.
  SimStation& clock(Clock& clock) {
    plan_.clock = &clock;
    return *this;
  }
  // The station talks to `console` in place of the rig's StringConsole.
  SimStation& console(Console& console) {
    plan_.console = &console;
    return *this;
  }
  // The station records its scans in `audit`.
  SimStation& audit(Audit& audit) {
    plan_.audit = &audit;
    return *this;
  }
  // The station claims its tickets as `shared` says.
  SimStation& shared(SharedTickets shared) {
    plan_.shared = shared;
    return *this;
  }
  // The recording port only forwards and keeps nothing: for long runs.
  SimStation& unrecorded() {
    plan_.recorded = false;
    return *this;
  }
  // The hoppers drive the port that `wrap` returns, made by the test over the
  // recording port and kept by it for as long as the station.
  SimStation& port(std::function<Port&(Port& recording)> wrap) {
    plan_.wrap = std::move(wrap);
    return *this;
  }

  // The station assembled, not started.
  std::unique_ptr<SimParts> build() const;
  // The station assembled and started (Station::startup), with what the
  // start-up printed and the port's record of it cleared.
  std::unique_ptr<SimParts> start() const;

  struct Plan {
    SimConfig sim;
    std::optional<std::string> servcode;
    Files* files = nullptr;
    bool file_faults = false;
    Clock* clock = nullptr;
    Console* console = nullptr;
    bool recorded = true;
    std::function<Port&(Port&)> wrap;
    Audit* audit = nullptr;
    SharedTickets shared;
  };

 private:
  Plan plan_;
};

// The parts of a simulated station. Its parts refer to each other: it is
// neither copied nor moved.
class SimParts {
 public:
  explicit SimParts(const SimStation::Plan& plan)
      : station_clock(plan.clock ? *plan.clock : clock),
        sim(station_clock, plan.sim),
        port(sim, station_clock, plan.recorded),
        station_console(plan.console ? *plan.console : console),
        record_files(plan.files ? *plan.files : mem),
        faults(record_files),
        hoppers(plan.wrap ? plan.wrap(port) : port, station_clock, station_console),
        station(hoppers, station_clock, station_console,
                plan.file_faults ? static_cast<Files&>(faults) : record_files,
                StationSetup{plan.servcode,
                             kDefaultCardTimeoutMs,
                             false,
                             nullptr,
                             plan.audit,
                             plan.shared,
                             {}}) {}
  SimParts(const SimParts&) = delete;
  SimParts& operator=(const SimParts&) = delete;

  // Station::startup, then what it printed and the port's record cleared.
  void start() {
    station.startup();
    console.take_output();
    port.clear();
  }

  VirtualClock clock;     // the station's clock unless the builder gave another
  Clock& station_clock;   // the one the station follows
  SimPort sim;            // the simulated hoppers
  RecordingPort port;     // every access to them
  StringConsole console;  // the station's console unless the builder gave another
  Console& station_console;
  MemFiles mem;         // the record files unless the builder gave others
  Files& record_files;  // where the record files are
  FaultFiles faults;    // over them, when the builder asked for file faults
  Hoppers hoppers;
  Station station;
};

inline std::unique_ptr<SimParts> SimStation::build() const {
  return std::make_unique<SimParts>(plan_);
}

inline std::unique_ptr<SimParts> SimStation::start() const {
  std::unique_ptr<SimParts> rig = build();
  rig->start();
  return rig;
}

}  // namespace teevend::testing
