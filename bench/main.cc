// teevend-bench: measures the station's own cost beside its mechanical timing
// and prints one table. It never fails on a figure; its exit status is 1 only
// when a measurement could not be made at all.
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "bench/bench.h"
#include "tests/support/tickets.h"

namespace teevend::bench {

// An empty `only`, as when no --only was given, wants every figure.
bool Options::wants(int figure) const {
  return only.empty() || std::find(only.begin(), only.end(), figure) != only.end();
}

// A missed target shows as "NO" and leaves `crashed` alone, so it does not change the exit status.
void Report::row(std::string figure, std::string measured, std::string target, bool met) {
  rows.push_back({std::move(figure), std::move(measured), std::move(target), met ? "yes" : "NO"});
}

void Report::info(std::string figure, std::string measured) {
  rows.push_back({std::move(figure), std::move(measured), "-", "-"});
}

void Report::note(std::string text) {
  notes.push_back(std::move(text));
}

// Rows the figure added before it failed stay in the table; the reason goes to the notes, and
// `crashed` turns the exit status to 1.
void Report::fail(const std::string& figure, const std::string& why) {
  rows.push_back({figure, "FAILED", "-", "-"});
  notes.push_back(figure + ": " + why);
  crashed = true;
}

// Sorts its own copy, so the caller's samples keep their order. An even count takes the mean of
// the middle two: {4, 1, 3, 2} gives (2 + 3) / 2 = 2.5. No samples give 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

std::string ticket_log(int lines, char prefix) {
  std::vector<std::string> log = {"---"};
  // The header counts as a line, so the loop starts at 1: 500 lines are "---" and 499 tickets. The
  // disk figure computes byte offsets from this layout.
  for (int i = 1; i < lines; ++i) log.push_back(testing::ticket_for(prefix, i, 1));
  return testing::record_text(log);
}

void StationProcess::send(std::string_view text) {
  if (!testing::Child::send(text)) {
    throw std::runtime_error("the station stopped reading its input");
  }
}

void StationProcess::wait_for(std::string_view marker, long count, double timeout_s) {
  if (wait_for_next(marker, count, static_cast<int>(timeout_s * 1000))) return;
  // A station that ended is told apart from one that is merely slow, because only the first has
  // its stderr.txt quoted in the error.
  if (exited() || wait(100) >= 0) {
    throw std::runtime_error("the station ended before \"" + std::string(marker) +
                             "\": " + testing::read_file(dir_ + "/stderr.txt"));
  }
  throw std::runtime_error("no \"" + std::string(marker) + "\" from the station in time");
}

int StationProcess::finish() {
  // The input must be closed before the wait: a station at its prompt goes on waiting for input
  // while the pipe is open.
  close_input();
  return testing::exit_code(wait(-1));
}

namespace {

// The CPUs this process may run on (fewer than the machine's under taskset
// or in a cpuset), as nproc counts them.
unsigned usable_cpus() {
  cpu_set_t set;
  // The call fails where the kernel's CPU mask is larger than cpu_set_t; the fallback then counts
  // the machine's CPUs and may return 0 if it cannot tell.
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

void print_table(const Options& opt, const Report& r) {
  // The widths start at the lengths of the headings "figure", "measured" and "target", so a column
  // is never narrower than its heading.
  std::size_t w[3] = {6, 8, 6};
  for (const Row& row : r.rows) {
    w[0] = std::max(w[0], row.figure.size());
    w[1] = std::max(w[1], row.measured.size());
    w[2] = std::max(w[2], row.target.size());
  }
  char date[32];
  std::time_t now = std::time(nullptr);
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M", std::localtime(&now));
  std::printf("TEEVEND benchmark, %s run, %s, %u CPUs\n\n", opt.quick ? "quick" : "full", date,
              usable_cpus());
  auto line = [&](const std::string& a, const std::string& b, const std::string& c,
                  const std::string& d) {
    std::printf("| %-*s | %*s | %-*s | %-4s |\n", static_cast<int>(w[0]), a.c_str(),
                static_cast<int>(w[1]), b.c_str(), static_cast<int>(w[2]), c.c_str(), d.c_str());
  };
  line("figure", "measured", "target", "met");
  // Each cell has a space on both sides, hence width + 2. The measured column has one dash fewer
  // and a colon, which right-aligns it in Markdown.
  std::printf("|%s|%s|%s|------|\n", std::string(w[0] + 2, '-').c_str(),
              std::string(w[1] + 1, '-').append(":").c_str(), std::string(w[2] + 2, '-').c_str());
  for (const Row& row : r.rows) line(row.figure, row.measured, row.target, row.met);
  if (!r.notes.empty()) {
    std::printf("\n");
    for (const std::string& n : r.notes) std::printf("- %s\n", n.c_str());
  }
  std::fflush(stdout);
}

// Status 2 keeps a bad command line apart from 1, a measurement that could not be made.
int usage() {
  std::fprintf(stderr,
               "usage: teevend-bench [--quick] [--only N[,N...]] [--teevend PATH] "
               "[--scratch DIR] [--registry-program PATH]\n");
  return 2;
}

}  // namespace
}  // namespace teevend::bench

int main(int argc, char** argv) {
  using namespace teevend::bench;
  Options opt;
  opt.teevend = TEEVEND_BIN;
  opt.scratch = TEEVEND_BENCH_SCRATCH;
  opt.registry = TEEVEND_REGISTRY_BIN;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--quick") {
      opt.quick = true;
    } else if (a == "--only" && i + 1 < argc) {
      std::string list = argv[++i];
      // "1,3" gives 1 from p = 0, q = 1, then 3 from p = 2 with q set to the end, 3; p = 4 ends
      // the loop. A repeated --only adds to the list.
      for (std::size_t p = 0; p < list.size();) {
        std::size_t q = list.find(',', p);
        if (q == std::string::npos) q = list.size();
        opt.only.push_back(std::atoi(list.substr(p, q - p).c_str()));
        p = q + 1;
      }
    } else if (a == "--teevend" && i + 1 < argc) {
      opt.teevend = argv[++i];
    } else if (a == "--scratch" && i + 1 < argc) {
      opt.scratch = argv[++i];
    } else if (a == "--registry-program" && i + 1 < argc) {
      opt.registry = argv[++i];
    } else {
      return usage();
    }
  }
  std::filesystem::create_directories(opt.scratch);
  // The paths are made absolute before any figure runs, since figures change the working directory
  // and start programs in other folders.
  opt.scratch = std::filesystem::absolute(opt.scratch).string();
  opt.registry = std::filesystem::absolute(opt.registry).string();
  opt.teevend = std::filesystem::absolute(opt.teevend).string();

  // Indexed by figure number, so slot 0 stays empty. Each figure fills a slot of its own, which
  // lets two run at once without sharing a report.
  Report parts[8];
  auto run = [&](int n, const char* name, void (*figure)(const Options&, Report*)) {
    if (!opt.wants(n)) return;
    // Caught here, a failure costs only its own figure and the rest still run. It also keeps
    // exceptions inside the idle thread, where an escaping one would terminate the program.
    try {
      figure(opt, &parts[n]);
    } catch (const std::exception& e) {
      parts[n].fail(name, e.what());
    }
  };
  // Figures 1 and 3 mostly sleep through the station's one-second waits. The
  // quick run measures them side by side, so that it stays under a minute.
  std::thread idle_thread;
  if (opt.quick) idle_thread = std::thread([&] { run(3, "3 idle cost", idle_cost); });
  run(1, "1 schedule fidelity", schedule_fidelity);
  // The thread is joinable only in a quick run. Joining it here keeps the idle figure from running
  // beside the disk, memory and later measurements.
  if (idle_thread.joinable()) {
    idle_thread.join();
  } else {
    run(3, "3 idle cost", idle_cost);
  }
  run(2, "2 disk cost", disk_cost);
  run(4, "4 memory", memory);
  run(5, "5 throughput", throughput);
  run(6, "6 registry", registry);
  run(7, "7 scale", scale);

  Report report;
  // Merges in the order of the figures' numbers, not the order they ran in; a figure that was not
  // wanted adds nothing.
  for (int n : {1, 2, 3, 4, 5, 6, 7}) {
    const Report& p = parts[n];
    report.rows.insert(report.rows.end(), p.rows.begin(), p.rows.end());
    report.notes.insert(report.notes.end(), p.notes.begin(), p.notes.end());
    report.crashed |= p.crashed;
  }
  print_table(opt, report);
  return report.crashed ? 1 : 0;
}
