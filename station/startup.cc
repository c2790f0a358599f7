#include "station/startup.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>

#include "platform/console.h"
#include "platform/ports.h"
#include "platform/stop.h"
#include "records/records.h"
#include "records/text.h"

namespace teevend {
namespace {

// Locks the folders that the record files lead to, when a symlink takes one
// into a folder other than the station's (which lock_dir holds): two stations
// writing one log would each honour the other's tickets again. False, told,
// when another station holds one.
bool lock_record_folders(const std::string& program, Files& files, ProgramSetup* setup) {
  std::vector<FileInfo> held;
  FileInfo here;
  if (files.info(".", &here).ok()) held.push_back(here);
  for (const char* record : {kTicketLog, kTestCards}) {
    std::string target;
    if (!files.resolve(record, &target).ok() || target == record) continue;
    const std::string folder = folder_of(target);
    FileInfo there;
    Status st = files.info(folder, &there);
    if (st.ok() && std::any_of(held.begin(), held.end(),
                               [&](const FileInfo& f) { return f.same_file(there); })) {
      continue;
    }
    std::unique_ptr<Lock> lock;
    if (st.ok()) st = files.lock_folder(folder, &lock);
    if (st.code == EWOULDBLOCK) {
      write_diagnostic(program + ": " + record + " leads to " + shown(target) +
                           ", which another station uses (it holds the folder " + shown(folder) +
                           "); stations share tickets through the registry, not through a file\n",
                       Priority::error);
      return false;
    }
    if (!st.ok()) {
      write_diagnostic(program + ": cannot lock the folder that " + record + " leads to (" +
                           shown(st.what) + "): a second station on the same file would not be " +
                           "refused\n",
                       Priority::error);
      continue;
    }
    held.push_back(there);
    setup->record_locks.push_back(std::move(lock));
  }
  return true;
}

}  // namespace

bool set_up(const std::string& program, Files& files, ProgramSetup* setup, bool records) {
  // One station per folder: two would honour a ticket twice and take each
  // other's scratch file.
  Status lock = files.lock_dir();
  if (lock.code == EWOULDBLOCK) {
    write_diagnostic(program + ": another station runs in this folder; only one may run here\n",
                     Priority::error);
    return false;
  }
  if (!lock.ok()) {
    write_diagnostic(program + ": cannot lock the station folder (" + lock.what +
                         "): a second station started here would not be refused\n",
                     Priority::error);
  }
  if (records && !lock_record_folders(program, files, setup)) return false;
  std::string error;
  if (!load_settings(files, &setup->settings, &error)) {
    write_diagnostic(program + ": " + error + "\n", Priority::error);
    return false;
  }
  // A hard link is a second name no folder lock covers: the other may be
  // another station's file (a ticket honoured at both once a trim parts
  // them; SQLite names a record's write-ahead log by its path, and two
  // stations lose each other's committed events).
  unsigned long links = 0;
  if (const char* linked = records ? station_file_with_two_names(files, &links) : nullptr) {
    write_diagnostic(
        program + ": " + linked + " has " + std::to_string(links) +
            " names (hard links): another may be another station's file; give this "
            "station a file of its own (a copy, then remove this name); stations share "
            "tickets through the registry, not through a file\n",
        Priority::error);
    return false;
  }
  const Settings& settings = setup->settings;
  if (settings.virtual_clock) {
    setup->clock = std::make_unique<VirtualClock>();
  } else {
    setup->clock = make_real_clock();
  }

  Status s = Status::Ok();
  if (settings.port == PortKind::sim) {
    auto sim = std::make_unique<SimPort>(*setup->clock, settings.sim);
    setup->sim = sim.get();
    setup->device = std::move(sim);
  } else {
    s = open_port(settings.port, settings.port_device, &setup->device);
    if (!s.ok()) {
      write_diagnostic(program + ": " + s.what + "\n", Priority::error);
      return false;
    }
  }
  setup->port = setup->device.get();
  // From here on no signal ends the program with a line on: a crash switches
  // every line off as its last act, and a stop signal is taken at the next
  // wait, where the program switches every line off.
  set_last_resort_port(setup->port);
  catch_crash_signals();
  catch_stop_signals();

  if (settings.trace) {
    std::unique_ptr<File> out;
    s = open_trace(files, *settings.trace, &out);
    if (!s.ok()) {
      write_diagnostic(program + ": cannot open the trace file: " + s.what + "\n", Priority::error);
      return false;
    }
    setup->trace = std::make_unique<TracePort>(*setup->port, *setup->clock, std::move(out));
    setup->port = setup->trace.get();
    set_last_resort_port(setup->port);
  }
  if (setup->sim) {
    write_diagnostic(program + ": port = sim: this is a SIMULATED station; no hardware is driven\n",
                     Priority::notice);
  }
  return true;
}

int run_then_all_off(const PortProgram& program, Port& port, const std::function<void()>& body,
                     bool* ended, std::string* failure) {
  auto failed = [&program, failure](const std::string& what, const std::string& end) {
    write_diagnostic(program.name + ": " + what + end + "\n", Priority::error);
    if (failure != nullptr && failure->empty()) *failure = what;
    return 1;
  };
  int status = 0;
  *ended = false;
  try {
    body();
    *ended = true;
  } catch (const StopRequested& stop) {
    status = 128 + stop.signal;
  } catch (const PortFailed& port_failed) {
    status = failed("the port failed: " + port_failed.what, program.failure_end);
  } catch (const std::exception& e) {
    status = failed(e.what(), program.failure_end);
  } catch (...) {
    status = failed("an unexpected exception", program.failure_end);
  }
  // The single safe stop: every line off, whatever the program was doing.
  try {
    port.write_data(0);
  } catch (const PortFailed& port_failed) {
    status = failed("the port failed: " + port_failed.what, "");
  } catch (const std::exception& e) {
    status = failed(e.what(), "");
  } catch (...) {
    status = failed("an unexpected exception", "");
  }
  return status;
}

int show_kept_output(Console& console, std::int64_t ms) {
  try {
    console.finish(ms);
  } catch (const StopRequested& stop) {
    return stop.signal;
  }
  return 0;
}

int run_port_program(const PortProgram& program) {
  std::unique_ptr<Files> files = make_posix_files();
  ProgramSetup setup;
  if (!set_up(program.name, *files, &setup, program.writes_records)) return 2;
  if (program.ready) program.ready(setup, *files);
  int status = 0;
  {
    std::unique_ptr<Console> console = make_std_console();
    bool ended = false;
    status = run_then_all_off(
        program, *setup.port, [&] { program.run(setup, *files, *console); }, &ended,
        &setup.failure);
    if (program.close) {
      try {
        status = program.close(setup, *console, status, ended);
      } catch (const StopRequested&) {
      } catch (const std::exception& e) {
        write_diagnostic(program.name + ": " + e.what() + "\n", Priority::error);
        status = 1;
      }
    }
  }  // the console puts the terminal back as it was found
  return status;
}  // the trace is closed, and the port released with every line off

}  // namespace teevend
