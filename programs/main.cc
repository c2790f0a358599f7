// teevend: the controller of an unattended ball-dispensing station. The
// station's wiring: its settings, the audit, the hoppers, the registry and its
// worker, made once here and handed to the station loop.
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "audit/audit.h"
#include "hoppers/hoppers.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/host.h"
#include "platform/pg.h"
#include "platform/waker.h"
#include "programs/cli.h"
#include "records/records.h"
#include "records/text.h"
#include "registry/outage.h"
#include "registry/registry.h"
#include "registry/registry_worker.h"
#include "settings/settings.h"
#include "station/startup.h"
#include "station/station.h"
#include "tickets/audit_outbox.h"
#include "tickets/ticket_desk.h"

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
    // Told only when set: a record of a station that never takes a card offline stays as it was.
    if (s.registry_cards_offline > 0) {
      out += " registry.cards_offline=" + std::to_string(s.registry_cards_offline);
    }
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

// The station. Exit status: 0 after the end of input; 2 for a settings or set-up fault
// found at start-up (reported on standard error before the banner, the port
// untouched); 128 + the signal's number after a stop signal (143 for
// SIGTERM), as a shell reports a program that a signal ended; 1 when the
// port failed while the station ran. Every line is off in every case.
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
    std::optional<RegistryBallCards> ball_cards;
    SharedTickets shared;
    SharedBallCards shared_cards;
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
      ball_cards.emplace(*registry);
      shared_cards = SharedBallCards{
          &*ball_cards, &*outbox, run, set.registry_timeout_s, set.registry_cards_offline, &outage};
    }
    Station station(hoppers, *setup.clock, console, files,
                    StationSetup{set.servcode, std::int64_t{set.service_timeout_s} * 1000, true,
                                 &trim_left, &*audit, shared, shared_cards});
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

}  // namespace
}  // namespace teevend

int main(int argc, char** argv) {
  if (!teevend::open_std_descriptors()) return 2;
  if (std::optional<int> done = teevend::take_command_line(teevend::kStationProgram, argc, argv)) {
    return *done;
  }
  return teevend::teevend_main();
}
