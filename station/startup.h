// The station program: settings, platform, start-up, the main loop, and the
// one safe stop that switches every port line off.
#pragma once

#include <memory>
#include <string>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/port.h"
#include "platform/stop.h"
#include "platform/trace_port.h"
#include "sim/sim_port.h"
#include "station/settings.h"

namespace teevend {

// What a program of the station drives, made from TEEVEND.CFG. The members are
// destroyed in reverse order: the trace is closed, then the port is released
// with every line off.
struct Rig {
  Rig() = default;
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;
  ~Rig() { set_last_resort_port(nullptr); }  // before the trace and the port go

  Settings settings;
  std::unique_ptr<Clock> clock;
  std::unique_ptr<Port> device;      // the port backend
  std::unique_ptr<TracePort> trace;  // when the setting trace is given
  Port* port = nullptr;              // what the program drives: the trace, or the device itself
  SimPort* sim = nullptr;            // the simulated station, when port = sim
};

// Locks the station folder (one station per folder, held as long as `files`
// lives), reads the settings, makes the clock, opens the port, makes the stop
// signals stop requests and a crash switch every line off (platform/stop.h)
// and opens the trace. On failure it writes "<program>: <what and why>" to
// standard error and returns false; nothing has been written to the port.
bool set_up(const std::string& program, Files& files, Rig* rig);

// Exit status: 0 after the end of input; 2 for a settings or set-up fault
// found at start-up (reported on standard error before the banner, the port
// untouched); 128 + the signal's number after a stop signal (143 for
// SIGTERM), as a shell reports a program that a signal ended; 1 when the
// port failed while the station ran. Every line is off in every case.
int teevend_main();

}  // namespace teevend
