// Figures 3 and 4: the station program itself, as a child process. Idle
// cost is its CPU time over the wall time of a wait; memory is its resident
// size at the prompt.
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "bench/bench.h"
#include "settings/servcode.h"

namespace teevend::bench {
namespace {

const char* const kPrompt = "digits ==>";

// Holds either a snapshot of both counters, as start_window returns it, or the difference between
// two snapshots, as end_window returns it. Only a difference gives a meaningful percent().
struct Window {
  std::int64_t cpu_ns;
  std::int64_t wall_ns;
  // The cast makes the division floating-point: 5 ms of CPU over a 10 s window gives 0.05.
  double percent() const { return 100.0 * static_cast<double>(cpu_ns) / wall_ns; }
};

Window start_window(const StationProcess& c) {
  return {c.cpu_ns(), monotonic_ns()};
}

Window end_window(const StationProcess& c, Window start) {
  // Reads CPU before wall time, in the same order as start_window, so the small gap between the
  // two reads largely cancels out.
  return {c.cpu_ns() - start.cpu_ns, monotonic_ns() - start.wall_ns};
}

// Rounds for display only; the limits are tested on the raw KiB, so 8190 prints as "8.0 MiB" and
// still passes "< 8 MiB".
std::string mib(long kib) {
  return fixed(kib / 1024.0, 1) + " MiB";
}

}  // namespace

void idle_cost(const Options& opt, Report* report) {
  // Hopper 4 starts empty with an empty reservoir: start-up supervises its
  // refill for 15 polls, times it out, and the station waits at the prompt.
  testing::TempDir dir = scratch_dir(opt, "idle");
  dir.write("TEEVEND.CFG",
            "port = sim\nclock = real\nsim.loaded = 1 1 1 0\nsim.balls = 1000 1000 1000 "
            "0\nsim.reload = 2\n");
  StationProcess station(opt.teevend, dir.path());
  station.wait_for("Reloading.  Please wait....\r\n", 1, 30);
  // Opened only once the reload message is out, so the cost of starting the process stays outside
  // the window.
  Window timeout = start_window(station);
  station.wait_for("Hopper #4 TIMEOUT! Disabled!\r\n", 1, 60);
  timeout = end_window(station, timeout);

  station.wait_for(kPrompt, 1, 30);
  Window prompt = start_window(station);
  // No input is sent meanwhile. Over 10 s the 0.1 % limit allows about 10 ms of CPU.
  std::this_thread::sleep_for(std::chrono::seconds(10));
  // Closed before finish(), which keeps the station's shutdown out of the figure.
  prompt = end_window(station, prompt);
  int status = station.finish();
  if (status != 0) throw std::runtime_error("the station exited with " + std::to_string(status));

  report->row("3 idle CPU, at the prompt (" + fixed(prompt.wall_ns / 1e9, 0) + " s)",
              fixed(prompt.percent(), 4) + " %", "< 0.1 %", prompt.percent() < 0.1);
  report->row("3 idle CPU, supervising a time-out (" + fixed(timeout.wall_ns / 1e9, 0) + " s)",
              fixed(timeout.percent(), 4) + " %", "< 0.1 %", timeout.percent() < 0.1);
  report->note("3: CPU " + fixed(prompt.cpu_ns / 1e3, 0) + " us at the prompt, " +
               fixed(timeout.cpu_ns / 1e3, 0) + " us over the time-out (real clock)");
}

void memory(const Options& opt, Report* report) {
  const int tickets = 1000;
  {
    testing::TempDir dir = scratch_dir(opt, "memory");
    dir.write(
        "TEEVEND.CFG",
        "port = sim\nclock = virtual\nsim.reload = 0\nsim.balls = 100000 100000 100000 100000\n");
    StationProcess station(opt.teevend, dir.path());
    std::string input;
    char token[16];
    for (int i = 1; i <= tickets; ++i) {
      // Ten characters, a newline and the terminator fit in 16 bytes. The last digit cycles
      // through 2, 3, 4, 1: i = 1 gives M000000012, i = 1000 gives M000010001.
      std::snprintf(token, sizeof token, "M%08d%d\n", i, 1 + i % 4);
      input += token;
    }
    station.send(input);
    // One prompt at the start and one after each ticket, so 1001 in all.
    station.wait_for(kPrompt, tickets + 1, 120);
    // Both values must be read before finish(), while the process still exists.
    long rss = station.status_kib("VmRSS");
    long hwm = station.status_kib("VmHWM");
    if (station.finish() != 0) throw std::runtime_error("the station did not exit cleanly");
    report->row("4 memory at the prompt after 1000 tickets (VmRSS)", mib(rss), "< 8 MiB",
                rss < 8 * 1024);
    report->row("4 memory, peak over those tickets (VmHWM)", mib(hwm), "< 8 MiB", hwm < 8 * 1024);
  }
  {
    // One registration behind the service code: the Argon2id check of the
    // scanned code takes what the hash asks for, for a moment.
    testing::TempDir dir = scratch_dir(opt, "servcode");
    // Hashed in the benchmark's own process, so this work does not count towards the station's
    // peak.
    std::optional<std::string> hash = hash_servcode("605237");
    if (!hash) throw std::runtime_error("cannot hash a service code");
    dir.write("TEEVEND.CFG",
              "port = sim\nclock = virtual\nsim.reload = 0\nservcode = " + *hash + "\n");
    StationProcess station(opt.teevend, dir.path());
    station.wait_for(kPrompt, 1, 30);
    // VmHWM never falls by itself, so the peak from start-up has to be read before the code is
    // sent.
    long before = station.status_kib("VmHWM");
    station.send("605237\nCARD000001\n");
    station.wait_for("Test CARD SAVED!\r\n", 1, 30);
    station.wait_for(kPrompt, 1, 30);
    long rss = station.status_kib("VmRSS");
    long hwm = station.status_kib("VmHWM");
    if (station.finish() != 0) throw std::runtime_error("the station did not exit cleanly");
    // Reported without a limit; only the resident size back at the prompt is judged.
    report->info("4 memory, peak of the service-code check (VmHWM)", mib(hwm));
    report->row("4 memory at the prompt after that check (VmRSS)", mib(rss), "< 8 MiB",
                rss < 8 * 1024);
    // The size comes from libsodium's constant, in bytes, not from the hash string: 67108864 /
    // 1048576 gives 64 MiB.
    report->note("4: the service-code hash asks for " +
                 fixed(crypto_pwhash_MEMLIMIT_INTERACTIVE / 1048576.0, 0) +
                 " MiB; peak before the check " + mib(before));
  }
}

}  // namespace teevend::bench
