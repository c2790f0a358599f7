// The programs that drive the port: settings, platform, start-up, and the one
// safe stop that switches every port line off.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/port.h"
#include "platform/stop.h"
#include "platform/trace_port.h"
#include "settings/settings.h"
#include "sim/sim_port.h"

namespace teevend {

// What a program of the station drives, made from TEEVEND.CFG. The members are
// destroyed in reverse order: the trace is closed, then the port is released
// with every line off.
struct ProgramSetup {
  ProgramSetup() = default;
  ProgramSetup(const ProgramSetup&) = delete;
  ProgramSetup& operator=(const ProgramSetup&) = delete;
  ~ProgramSetup() { set_last_resort_port(nullptr); }  // before the trace and the port go

  Settings settings;
  std::unique_ptr<Clock> clock;
  std::unique_ptr<Port> device;      // the port backend
  std::unique_ptr<TracePort> trace;  // when the setting trace is given
  Port* port = nullptr;              // what the program drives: the trace, or the device itself
  SimPort* sim = nullptr;            // the simulated station, when port = sim
  std::string failure;               // what failure ended the program, if one did
  // The folders that the record files lead to, when they are symlinks into
  // another folder: locked as the station folder is.
  std::vector<std::unique_ptr<Lock>> record_locks;
};

// Locks the station folder (one station per folder, held as long as `files`
// lives) and, with `records`, the folder that the ticket log or the
// test-card file leads to when it is a symlink into another (one station per
// record file, held as long as `setup`), reads the settings, makes the clock,
// opens the port, makes the stop signals stop requests and a crash switch
// every line off (platform/stop.h) and opens the trace. On failure it writes
// "<program>: <what and why>" to standard error and returns false; nothing
// has been written to the port.
bool set_up(const std::string& program, Files& files, ProgramSetup* setup, bool records = false);

// A program that drives the port (the station, the line test), for
// run_port_program.
struct PortProgram {
  // Its name, which starts each line it writes to standard error.
  std::string name;
  // It writes the record files (the station): the folders they lead to are
  // locked at set-up.
  bool writes_records = false;
  // What follows the report of a failure that ended `run`, "<name>: the port
  // failed: <cause>" or "<name>: <what>": "; stopping" for the station.
  std::string failure_end;
  // Called once the set-up is made, before the console is made: what the
  // operator is told about the settings. May be empty.
  std::function<void(ProgramSetup& setup, Files& files)> ready;
  // The program itself, on the port and the clock of `setup`; it returns at
  // its end.
  std::function<void(ProgramSetup& setup, Files& files, Console& console)> run;
  // Called once every line is off, with the exit status so far and whether
  // `run` came to its end: the program's last words (on the console, what it
  // kept: show_kept_output). Returns the exit status. May be empty.
  std::function<int(ProgramSetup& setup, Console& console, int status, bool ended)> close;
};

// Runs `program` with the safe stop: locks the folder, reads the settings and
// opens the port (set_up), makes the console and runs the program; then,
// whatever ended it (its end, a stop signal, a failed port or any other
// exception), writes 0 to the port, every line off, and only then calls
// `close`. Exit status, unless `close` says otherwise:
//   0            the program came to its end;
//   1            the port failed, or an unexpected exception ended the
//                program (either reported on standard error);
//   2            set-up failed (reported on standard error; the port untouched);
//   128 + signal a stop signal ended it (143 for SIGTERM), as a shell reports
//                a program that a signal ended.
// The console is gone (the terminal put back as it was found), the trace
// closed and the port released with every line off when it returns.
int run_port_program(const PortProgram& program);

// The core of run_port_program, once the set-up is made: runs `body`, then
// writes 0 to `port` whatever ended it. Returns the exit status (0, 1 or 128 +
// signal, as above); `*ended` tells whether `body` came to its end, and
// `*failure` (when given) what failure ended it, if one did.
int run_then_all_off(const PortProgram& program, Port& port, const std::function<void()>& body,
                     bool* ended, std::string* failure = nullptr);

// Shows what `console` kept (output it could not take at once), waiting at
// most `ms` milliseconds for it. A stop signal ends the wait: its number, else 0.
int show_kept_output(Console& console, std::int64_t ms);

}  // namespace teevend
