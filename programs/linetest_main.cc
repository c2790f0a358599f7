// teevend-linetest: checks the station's wiring. It switches each of the eight
// output lines on for one second in turn, naming what the line drives, then
// shows the eight status bits once a second, the presence switches named,
// until a key is pressed (when standard input is no terminal: until any input
// arrives or the input ends). Every line is off at the end and at any stop.
// It reads TEEVEND.CFG in the working directory and drives the port that the
// station would. With --off it only writes 0 to that port, whatever else is
// wrong with the folder: the service runs it whenever the station has ended,
// also by a signal that no handler sees (SIGKILL, the kernel's out-of-memory
// killer).
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hoppers/wiring.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/ports.h"
#include "platform/posix.h"
#include "platform/secret.h"
#include "platform/stop.h"
#include "platform/trace_port.h"
#include "platform/wait.h"
#include "programs/cli.h"
#include "settings/settings.h"
#include "sim/sim_port.h"
#include "station/startup.h"

namespace teevend {
namespace {

std::string port_name(const Settings& s) {
  std::string name = std::string("port = ") + port_kind_name(s.port);
  if (s.port == PortKind::ppdev) name += " " + s.port_device;
  return name;
}

// "  status 78:  bit7 0  SW4 1  SW3 1  SW2 1  SW1 1  bit2 0  bit1 0  bit0 0"
std::string status_line(std::uint8_t status) {
  char hex[8];
  std::snprintf(hex, sizeof hex, "%02x", status);
  std::string text = std::string("  status ") + hex + ":";
  for (int bit = 7; bit >= 0; --bit) {
    std::string name = "bit" + std::to_string(bit);
    for (const SwitchRole& sw : kSwitchRoles) {
      if (sw.bit == bit) name = sw.name;
    }
    text += "  " + name + " " + std::to_string((status >> bit) & 1);
  }
  return text + "\n";
}

void line_test(Port& port, Clock& clock, Console& console, const std::string& name) {
  console.write("TEEVEND line test, " + name + ".\n\nEach output line on for one second:\n");
  for (const LineRole& l : kLineRoles) {
    port.write_data(line_bit(l.line));
    console.write("  line " + std::to_string(l.line) + " (pin " + std::to_string(l.pin) +
                  ") on: " + l.role + "\n");
    clock.wait_second();
  }
  port.write_data(0);
  console.write("All lines off.\n\n");

  std::string pins;
  for (const SwitchRole& sw : kSwitchRoles) {
    pins += std::string(pins.empty() ? "" : ", ") + sw.name + " pin " + std::to_string(sw.pin) +
            " (hopper " + std::to_string(sw.hopper) + ")";
  }
  console.write("Status inputs once a second, 1 = a ball at the gate; " + pins + ".\n");
  console.write(stdin_is_terminal() ? "Press any key to end.\n"
                                    : "Ends when input arrives or the input ends.\n");
  console.discard_pending();  // a key counts once the status is shown
  do {
    console.write(status_line(port.read_status()));
  } while (!console.wait_key(1000));
}

// How long --off waits for a station that is still ending to let go of
// the folder.
constexpr std::int64_t kLockWaitNs = 2'000'000'000;
constexpr std::int64_t kLockRetryNs = 100'000'000;

// The folder's lock, waited for at most kLockWaitNs. False when another
// station still holds it then.
bool lock_folder_for_off(Files& files) {
  const std::int64_t deadline = monotonic_ns() + kLockWaitNs;
  for (;;) {
    Status lock = files.lock_dir();
    if (lock.code != EWOULDBLOCK) return true;  // locked, or no lock to be had: no station holds it
    const std::int64_t now = monotonic_ns();
    if (now >= deadline) return false;
    wait_until(std::min(deadline, now + kLockRetryNs));
  }
}

// --off: 0 written to the port the station drove, whatever else is wrong.
// Of TEEVEND.CFG only what reaches the port is read (port, clock, trace);
// a file the station refuses, or none that can be read, still leads to a
// port (the default one at worst), and a station that has not let go of the
// folder after kLockWaitNs is no reason to leave a line on. Every failure is
// told after the write, and makes the exit status 2 (1: the port failed).
// No console is made: under the service, standard input is the station's
// terminal, left as the station left it.
int all_off() {
  std::unique_ptr<Files> files = make_posix_files();
  std::vector<std::string> problems;
  if (!lock_folder_for_off(*files)) {
    problems.push_back("another station still holds this folder after " +
                       std::to_string(kLockWaitNs / 1'000'000'000) +
                       " s: its lines were switched off all the same");
  }
  Settings settings = load_port_settings(*files, &problems);
  std::unique_ptr<Clock> clock;
  if (settings.virtual_clock) {
    clock = std::make_unique<VirtualClock>();
  } else {
    clock = make_real_clock();
  }
  auto tell_problems = [&problems](int status) {
    for (const std::string& p : problems) {
      write_diagnostic("teevend-linetest: " + p + "\n", Priority::warning);
    }
    return status != 0 || problems.empty() ? status : 2;
  };
  std::unique_ptr<Port> device;
  if (settings.port == PortKind::sim) {
    device = std::make_unique<SimPort>(*clock, settings.sim);
  } else {
    Status st = open_port(settings.port, settings.port_device, &device);
    if (!st.ok()) {
      write_diagnostic("teevend-linetest: " + st.what + "\n", Priority::error);
      return tell_problems(2);
    }
  }
  Port* port = device.get();
  std::unique_ptr<TracePort> trace;
  if (settings.trace) {
    std::unique_ptr<File> out;
    Status st = open_trace(*files, *settings.trace, &out);
    if (st.ok()) {
      trace = std::make_unique<TracePort>(*port, *clock, std::move(out));
      port = trace.get();
    } else {
      problems.push_back("cannot open the trace file: " + st.what);
    }
  }
  try {
    port->write_data(0);
  } catch (const PortFailed& failed) {
    write_diagnostic("teevend-linetest: the port failed: " + failed.what + "\n", Priority::error);
    return tell_problems(1);
  } catch (const std::exception& e) {
    write_diagnostic(std::string("teevend-linetest: ") + e.what() + "\n", Priority::error);
    return tell_problems(1);
  }
  if (settings.port == PortKind::sim) {
    write_diagnostic(
        "teevend-linetest: port = sim: this is a SIMULATED station; no hardware is "
        "driven\n",
        Priority::notice);
  }
  write_diagnostic("teevend-linetest: every line off, " + port_name(settings) + "\n",
                   Priority::notice);
  return tell_problems(0);
}

}  // namespace
}  // namespace teevend

int main(int argc, char** argv) {
  using namespace teevend;
  if (!open_std_descriptors()) return 2;
  std::vector<GivenOption> given;
  if (std::optional<int> done = take_command_line(kLinetestProgram, argc, argv, &given)) {
    return *done;
  }
  if (!given.empty()) return all_off();  // --off, its only option
  PortProgram linetest;
  linetest.name = "teevend-linetest";
  linetest.run = [](ProgramSetup& setup, Files&, Console& console) {
    line_test(*setup.port, *setup.clock, console, port_name(setup.settings));
  };
  linetest.close = [](ProgramSetup&, Console& console, int status, bool) {
    console.write(status == 0 ? "Line test done; all lines off.\n"
                              : "\nLine test stopped; all lines off.\n");
    show_kept_output(console, 2000);  // what a slow screen has not shown yet
    return status;
  };
  return run_port_program(linetest);
}
