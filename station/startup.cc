#include "station/startup.h"

#include <cerrno>
#include <exception>
#include <memory>

#include "hoppers/hoppers.h"
#include "platform/console.h"
#include "platform/ports.h"
#include "platform/stop.h"
#include "station/station.h"

namespace teevend {
namespace {

constexpr std::int64_t kFinishMs = 10'000;  // at most this long for the console's kept text

}  // namespace

bool set_up(const std::string& program, Files& files, Rig* rig) {
  // One station per folder: two would honour a ticket twice and take each
  // other's scratch file.
  Status lock = files.lock_dir();
  if (lock.code == EWOULDBLOCK) {
    write_diagnostic(program + ": another station runs in this folder; only one may run here\n");
    return false;
  }
  if (!lock.ok()) {
    write_diagnostic(program + ": cannot lock the station folder (" + lock.what +
                     "): a second station started here would not be refused\n");
  }
  std::string error;
  if (!load_settings(files, &rig->settings, &error)) {
    write_diagnostic(program + ": " + error + "\n");
    return false;
  }
  const Settings& settings = rig->settings;
  if (settings.virtual_clock) {
    rig->clock = std::make_unique<VirtualClock>();
  } else {
    rig->clock = make_real_clock();
  }

  Status s = Status::Ok();
  if (settings.port == PortKind::sim) {
    auto sim = std::make_unique<SimPort>(*rig->clock, settings.sim);
    rig->sim = sim.get();
    rig->device = std::move(sim);
  } else {
    s = open_port(settings.port, settings.port_device, &rig->device);
    if (!s.ok()) {
      write_diagnostic(program + ": " + s.what + "\n");
      return false;
    }
  }
  rig->port = rig->device.get();
  // From here on no signal ends the program with a line on: a crash switches
  // every line off as its last act, and a stop signal is taken at the next
  // wait, where the program switches every line off.
  set_last_resort_port(rig->port);
  catch_crash_signals();
  catch_stop_signals();

  if (settings.trace) {
    std::unique_ptr<File> out;
    s = open_trace(files, *settings.trace, &out);
    if (!s.ok()) {
      write_diagnostic(program + ": cannot open the trace file: " + s.what + "\n");
      return false;
    }
    rig->trace = std::make_unique<TracePort>(*rig->port, *rig->clock, std::move(out));
    rig->port = rig->trace.get();
    set_last_resort_port(rig->port);
  }
  if (rig->sim) {
    write_diagnostic(program +
                     ": port = sim: this is a SIMULATED station; no hardware is driven\n");
  }
  return true;
}

int teevend_main() {
  std::unique_ptr<Files> files = make_posix_files();
  Rig rig;
  if (!set_up("teevend", *files, &rig)) return 2;
  if (!rig.settings.servcode) {
    write_diagnostic(
        "teevend: no service code is set (servcode in TEEVEND.CFG): service mode is off;"
        " set one with teevend-servcode\n");
  }
  Status writable = files->check_dir_writable();
  if (!writable.ok()) {
    write_diagnostic("teevend: the station folder cannot be written (" + writable.what +
                     "): no ticket can be logged or test card saved; digit keys still work\n");
  }

  int status = 0;
  {
    std::unique_ptr<Console> console = make_std_console();
    Hoppers hoppers(*rig.port, *rig.clock, *console);
    Station station(hoppers, *rig.clock, *console, *files, rig.settings.servcode);
    station.set_card_timeout(std::int64_t{rig.settings.service_timeout_s} * 1000);
    station.follow_settings_file();
    bool ended = false;
    try {
      station.startup();
      station.run();
      ended = true;
    } catch (const StopRequested& stop) {
      status = 128 + stop.signal;
    } catch (const PortFailed& failed) {
      write_diagnostic("teevend: the port failed: " + failed.what + "; stopping\n");
      status = 1;
    } catch (const std::exception& e) {
      write_diagnostic(std::string("teevend: ") + e.what() + "; stopping\n");
      status = 1;
    }
    // The single safe stop: every line off, whatever the station was doing.
    try {
      hoppers.raw_write(0);
    } catch (const PortFailed& failed) {
      write_diagnostic("teevend: the port failed: " + failed.what + "\n");
      status = 1;
    }
    // At the end of input, what the console kept is still shown (a stop
    // does not wait for it); a stop meanwhile ends the wait.
    if (ended) {
      try {
        console->finish(kFinishMs);
      } catch (const StopRequested& stop) {
        status = 128 + stop.signal;
      }
    }
  }  // the console puts the terminal back as it was found
  if (rig.sim) write_diagnostic(rig.sim->report());
  return status;
}  // the trace is closed, and the port released with every line off

}  // namespace teevend
