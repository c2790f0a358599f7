#include "station/startup.h"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>

#include "hoppers/hoppers.h"
#include "platform/console.h"
#include "platform/host.h"
#include "platform/pg.h"
#include "platform/ports.h"
#include "platform/stop.h"
#include "records/records.h"
#include "records/text.h"
#include "registry/registry.h"
#include "registry/registry_worker.h"
#include "station/station.h"
#include "tickets/audit_outbox.h"

namespace teevend {
namespace {

constexpr std::int64_t kFinishMs = 10'000;  // at most this long for the console's kept text

// The settings that tell what the station was, for the audit's start event
// (never the service code's hash).
std::string settings_told(const Settings& s) {
  std::string port = s.port == PortKind::sim  ? "sim"
                     : s.port == PortKind::io ? "io"
                                              : "ppdev " + s.port_device;
  std::string out = "version=" TEEVEND_VERSION " port=" + port;
  out += std::string(" clock=") + (s.virtual_clock ? "virtual" : "real");
  if (s.trace) out += " trace=" + *s.trace;
  out += " service.timeout=" + std::to_string(s.service_timeout_s);
  out += std::string(" servcode=") + (s.servcode ? "set" : "none");
  out += " audit.days=" + std::to_string(s.audit_days);
  if (s.registry) {
    out += " registry=" + mask_conninfo(*s.registry) + " station=" + s.station;
    out += " registry.timeout=" + std::to_string(s.registry_timeout_s);
    out += std::string(" registry.offline=") + (s.registry_refuse_offline ? "refuse" : "local");
    out += std::string(" registry.issued=") + (s.registry_issued_required ? "required" : "no");
  }
  return out;
}

// Why the station stopped, for the audit's stop event.
std::string stop_told(const ProgramSetup& setup, int status, bool ended) {
  if (ended) return "end of input";
  if (status > 128) {
    int signal = status - 128;
    const char* name = sigabbrev_np(signal);
    return "signal " + std::to_string(signal) + (name ? std::string(" (SIG") + name + ")" : "");
  }
  return setup.failure.empty() ? "failure" : setup.failure;
}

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

// What the operator is told of the settings and the folder before the
// station starts.
void tell_set_up(ProgramSetup& setup, Files& files) {
  if (!setup.settings.servcode) {
    write_diagnostic(
        "teevend: no service code is set (servcode in TEEVEND.CFG): service mode is off;"
        " set one with teevend-servcode\n",
        Priority::notice);
  }
  // The hash is salted and slow, but a million codes can be tried against
  // it offline in hours.
  FileInfo cfg;
  if (setup.settings.servcode && files.info(kSettingsFile, &cfg).ok() && (cfg.mode & 04) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", cfg.mode & 07777);
    write_diagnostic(std::string("teevend: others may read ") + kSettingsFile + " (mode " + mode +
                         "), which holds the service code's hash: anyone on this machine may try "
                         "every code against it; chmod o-rwx " +
                         kSettingsFile + ", or set the code again with teevend-servcode\n",
                     Priority::warning);
  }
  // Over the network, whoever answers in the server's name decides which
  // tickets are used: the station serves on, and says so.
  if (setup.settings.registry) {
    const std::string unchecked = unchecked_server(*setup.settings.registry);
    if (!unchecked.empty()) {
      write_diagnostic("teevend: the registry is reached at " + shown(unchecked) +
                           ": another machine could answer in its server's name; set "
                           "sslmode=verify-full and sslrootcert= the range's root certificate in "
                           "registry, or reach a server on this machine through its socket folder "
                           "(host=/var/run/postgresql)\n",
                       Priority::warning);
    }
  }
  Status writable = files.check_dir_writable();
  if (!writable.ok()) {
    write_diagnostic("teevend: the station folder cannot be written (" + writable.what +
                         "): no ticket can be logged or test card saved; digit keys still work\n",
                     Priority::warning);
  }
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

int teevend_main() {
  // This start's random number, which its claims carry: a check of the
  // ticket log leaves the claims of the run in progress alone, and finds
  // those of every earlier run. Without one no start could tell its claims
  // from an earlier start's: the station does not start.
  std::int64_t run = 0;
  std::string why;
  if (!random_bytes(&run, sizeof run, &why)) {
    write_diagnostic(
        "teevend: cannot draw this start's run number: " + why + "; the station does not start\n",
        Priority::error);
    return 2;
  }
  run &= INT64_MAX;
  PortProgram station_program;
  station_program.name = "teevend";
  station_program.writes_records = true;
  station_program.failure_end = "; stopping";
  station_program.ready = tell_set_up;
  // A trim of the ticket log that a stop in the middle of a request left
  // undone, made once every line is off.
  PendingTrim trim_left;
  Files* station_files = nullptr;
  // The audit outlives the run, so that a stop still writes what it kept.
  std::optional<Audit> audit;
  // With a shared registry: the station thread's connection, and the worker
  // that delivers the outbox beside the main loop, in the sleep the station
  // ends when it queues something.
  std::optional<Registry> registry;
  std::optional<Waker> waker;
  RegistryOutage outage;  // told once, by the desk or the worker
  std::unique_ptr<RegistryWorker> worker;
  // The range takes only issued tickets, as the registry told.
  std::atomic<bool> range_issued_required{false};
  station_program.run = [&](ProgramSetup& setup, Files& files, Console& console) {
    station_files = &files;
    const Settings& set = setup.settings;
    audit.emplace(files, kAuditFile, set.audit_days,
                  [&console](const std::string& line) { console.diagnostic(line); });
    audit->started(settings_told(set));
    Hoppers hoppers(*setup.port, *setup.clock, console);
    std::optional<RegistryTickets> tickets;
    std::optional<AuditOutbox> outbox;
    SharedTickets shared;
    if (set.registry) {
      registry.emplace(*set.registry, set.station);
      registry->set_run(run);
      if (set.registry_key) registry->set_key(*set.registry_key);
      waker.emplace();
      tickets.emplace(*registry);
      outbox.emplace(*audit, &*waker);
      shared = SharedTickets{&*tickets,
                             &*outbox,
                             set.registry_timeout_s,
                             set.registry_refuse_offline,
                             set.registry_issued_required,
                             &range_issued_required,
                             &outage};
    }
    Station station(hoppers, *setup.clock, console, files,
                    StationSetup{set.servcode, std::int64_t{set.service_timeout_s} * 1000, true,
                                 &trim_left, &*audit, shared});
    station.startup();
    audit->commit();  // after the first port writes, before the first prompt
    std::string log;
    if (read_whole(files, kTicketLog, &log).ok()) audit->check_last_ticket(log);
    if (set.registry) {
      worker = std::make_unique<RegistryWorker>(
          files, *setup.clock, *set.registry, set.station, set.registry_timeout_s, run, *waker,
          &range_issued_required, set.registry_key.value_or(""), &outage);
    }
    station.run();
  };
  station_program.close = [&](ProgramSetup& setup, Console& console, int status, bool ended) {
    if (station_files != nullptr && trim_left.over > 0) {
      finish_trim(*station_files, trim_left, console);
    }
    if (worker) worker->stop();  // what it has not delivered waits for the next start
    if (audit) audit->stopped(stop_told(setup, status, ended));
    // At the end of input, what the console kept is still shown (a stop
    // does not wait for it); a stop meanwhile ends the wait.
    if (ended) {
      if (int signal = show_kept_output(console, kFinishMs)) status = 128 + signal;
    }
    if (setup.sim) write_diagnostic(setup.sim->report(), Priority::notice);
    return status;
  };
  return run_port_program(station_program);
}

}  // namespace teevend
