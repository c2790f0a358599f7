#include "station/startup.h"

#include <memory>

#include "hoppers/hoppers.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/sim_port.h"
#include "platform/stop.h"
#include "platform/trace_port.h"
#include "station/settings.h"
#include "station/station.h"

namespace teevend {

int teevend_main() {
  std::unique_ptr<Files> files = make_posix_files();
  Settings settings;
  std::string error;
  if (!load_settings(*files, &settings, &error)) {
    write_diagnostic("teevend: " + error + "\n");
    return 2;
  }

  std::unique_ptr<Clock> clock;
  if (settings.virtual_clock) {
    clock = std::make_unique<VirtualClock>();
  } else {
    clock = make_real_clock();
  }

  std::unique_ptr<SimPort> sim;
  Port* port = nullptr;
  SimConfig sim_config{settings.sim_loaded, settings.sim_balls, settings.sim_reload};
  sim = std::make_unique<SimPort>(*clock, sim_config);
  port = sim.get();

  std::unique_ptr<TracePort> trace;
  if (settings.trace) {
    std::unique_ptr<File> out;
    Status s = open_trace(*files, *settings.trace, &out);
    if (!s.ok()) {
      write_diagnostic("teevend: cannot open the trace file: " + s.what + "\n");
      return 2;
    }
    trace = std::make_unique<TracePort>(*port, *clock, std::move(out));
    port = trace.get();
  }

  if (sim) {
    write_diagnostic("teevend: port = sim: this is a SIMULATED station; no hardware is driven\n");
  }
  if (!settings.servcode) {
    write_diagnostic(
        "teevend: no service code is set (servcode in TEEVEND.CFG): service mode is off;"
        " set one with teevend-servcode\n");
  }

  std::unique_ptr<Console> console = make_std_console();
  Hoppers hoppers(*port, *clock, *console);
  Station station(hoppers, *console, *files, settings.servcode);
  int status = 0;
  try {
    station.startup();
    station.run();
  } catch (const StopRequested&) {
    status = 0;
  }
  // The single safe stop: every line off, whatever the station was doing.
  hoppers.raw_write(0);
  if (sim) write_diagnostic(sim->report());
  return status;
}

}  // namespace teevend
