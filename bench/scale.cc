// Figure 7, a range of many stations at once: 200 stations, each a thread
// with the real station (on the virtual clock, its record files and its
// audit database in a folder of its own), its registry connection and its
// registry worker (with the worker's own connection), scan new tickets and
// tickets another station used before, through a pooler in transaction mode
// in front of one PostgreSQL server whose every commit is flushed; then the
// same number of stations straight to the same server, whose connections
// past max_connections are refused. Each claim is timed at the station;
// the server's sessions are counted as the stations scan; after the scans
// the workers deliver what waits in the outboxes.
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audit/audit.h"
#include "audit/event_store.h"
#include "bench/bench.h"
#include "bench/disk_station.h"
#include "bench/sql_text.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/waker.h"
#include "registry/registry.h"
#include "registry/registry_worker.h"
#include "tests/support/audit_db.h"
#include "tests/support/pgbouncer.h"
#include "tests/support/postgres.h"
#include "tests/support/sim_station.h"
#include "tickets/audit_outbox.h"

namespace teevend::bench {
namespace {

constexpr int kStations = 200;
constexpr int kMaxConnections = 100;  // the server's, as Debian ships it
constexpr int kPoolSize = 20;         // the pooler's server sessions for the station role
constexpr int kTimeoutS = 2;          // registry.timeout, as a station has it by default
constexpr long kMostScans = 99'999;   // a station's tickets are numbered in five digits
constexpr int kPacedMost = 1000;      // the most stations of a paced run
constexpr double kPacedS = 15;        // a paced run's length timed (the full run's)
constexpr double kPacedWarmS = 10;    // its scans before (the full run's)
constexpr double kIdleS = 20;         // the idle stations' time measured
constexpr int kQuickProcesses = 20;   // the quick run's station processes

// The station's registry with each claim timed and its answer kept.
class TimedTickets final : public TicketRegistry {
 public:
  // Claims begun before `timed_from_ns` (monotonic) are counted, not timed.
  TimedTickets(TicketRegistry& inner, const std::int64_t& timed_from_ns)
      : inner_(inner), timed_from_ns_(timed_from_ns) {}
  ClaimResult claim(const std::string& ticket, int balls, std::int64_t at_ms, bool issued_required,
                    std::int64_t deadline_ns, std::string* why) override {
    std::int64_t start = monotonic_ns();
    ClaimResult r = inner_.claim(ticket, balls, at_ms, issued_required, deadline_ns, why);
    double ms = (monotonic_ns() - start) / 1e6;
    if (r == ClaimResult::offline) {
      ++offline;
      honoured.push_back(ticket);  // the offline rule (local): the station's log decides
    } else {
      if (start >= timed_from_ns_) answered_ms.push_back(ms);
      if (r == ClaimResult::claimed) honoured.push_back(ticket);
    }
    return r;
  }
  Status withdraw(const std::string& ticket, std::int64_t at_ms,
                  std::int64_t deadline_ns) override {
    return inner_.withdraw(ticket, at_ms, deadline_ns);
  }

  std::vector<double> answered_ms;    // the claims the registry answered
  long offline = 0;                   // the claims it did not answer in time
  std::vector<std::string> honoured;  // the tickets given here

 private:
  TicketRegistry& inner_;
  const std::int64_t& timed_from_ns_;
};

// What the stations of one run share with the benchmark's thread.
struct Run {
  std::string conninfo;
  // Through the pooler: each station's own pooler login ("scale-login-N").
  const testing::Pooler* pooler = nullptr;
  char side = 'P';
  int stations = kStations;
  std::int64_t pace_ns = 0;  // between one station's scans; 0: one after another
  int never_fd = -1;         // a cancel descriptor never written
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::atomic<bool> done{false};
  std::int64_t start_ns = 0;
  std::int64_t timed_ns = 0;  // from when the claims are timed
  std::int64_t end_ns = 0;
};

struct StationResult {
  std::string dir;
  std::vector<double> answered_ms;
  std::vector<std::string> honoured;
  long offline = 0;
  std::string error;
};

// Each station's key: its own, as add-station would make it (made from its
// name here, so that the benchmark's two sides agree on it).
std::string station_key(const std::string& name) {
  static const std::string salt = new_station_key();
  std::string key = salt;
  for (std::size_t i = 0; i < name.size() && i < key.size(); ++i) {
    key[i] = "0123456789abcdef"[(static_cast<unsigned char>(name[i]) + i) % 16];
  }
  return key;
}

std::string ticket_of(char side, int station, long n) {
  char t[32];
  std::snprintf(t, sizeof t, "%c%03d%05ld1", side, station % 1000, n % 100000);
  return t;
}

// One station: its own working folder (this thread's alone, and its
// worker's), its station, its worker. It scans until the run's end, then
// stops scanning (its connection closed) and leaves its worker delivering
// until the benchmark is done.
void station(Run& run, int s, StationResult* out) {
  try {
    if (unshare(CLONE_FS) != 0) throw std::runtime_error("unshare(CLONE_FS)");
    enter(out->dir);
    const std::string name = std::string("scale-") + run.side + "-" + std::to_string(s);
    const std::string conninfo = run.pooler != nullptr
                                     ? run.pooler->conninfo("scale-login-" + std::to_string(s))
                                     : run.conninfo;
    const std::string key = station_key(name);
    std::unique_ptr<Files> files = make_posix_files();
    Audit audit(*files, out->dir + "/" + kAuditFile, kDefaultAuditDays, [](const std::string&) {});
    Waker waker;
    AuditOutbox outbox(audit, &waker);
    VirtualClock clock;
    const std::int64_t run_id = (run.side == 'P' ? 1000 : 2000) + s;
    std::unique_ptr<RegistryWorker> worker;
    {
      Registry registry(conninfo, name, run.never_fd);
      registry.set_run(run_id);
      registry.set_key(key);
      RegistryTickets tickets(registry);
      TimedTickets timed(tickets, run.timed_ns);
      auto rig = testing::SimStation()
                     .balls({1'000'000, 1'000'000, 1'000'000, 1'000'000})
                     .reload(0)
                     .clock(clock)
                     .files(*files)
                     .unrecorded()
                     .audit(audit)
                     .shared(SharedTickets{&timed, &outbox, kTimeoutS, false, false})
                     .build();
      rig->station.startup();
      audit.commit();
      worker = std::make_unique<RegistryWorker>(*files, clock, conninfo, name, kTimeoutS, run_id,
                                                waker, nullptr, key);
      // The station's connection made before the clock starts.
      (void)registry.touch(monotonic_ns() + 5'000'000'000);
      ++run.ready;
      run.go.wait(false);
      // Paced, the stations' scans are spread over each pace.
      const std::int64_t first_ns = run.start_ns + run.pace_ns * s / run.stations;
      for (long i = 0; i < kMostScans && monotonic_ns() < run.end_ns; ++i) {
        if (run.pace_ns > 0) {
          const std::int64_t due = first_ns + i * run.pace_ns;
          if (due >= run.end_ns) break;
          const std::int64_t wait_ns = due - monotonic_ns();
          if (wait_ns > 0) testing::sleep_ms(static_cast<int>(wait_ns / 1'000'000));
        }
        // Every fourth ticket is one the next station scanned three tickets
        // before: most often already claimed there.
        const std::string ticket = i % 4 == 3 ? ticket_of(run.side, (s + 1) % run.stations, i - 3)
                                              : ticket_of(run.side, s, i);
        rig->console.feed(ticket + "\n");
        rig->station.pass();
        rig->console.take_output();
      }
      out->answered_ms = std::move(timed.answered_ms);
      out->honoured = std::move(timed.honoured);
      out->offline = timed.offline;
    }
    run.done.wait(false);
    worker->stop();
  } catch (const std::exception& e) {
    out->error = e.what();
    ++run.ready;
  }
}

void sleep_until(std::int64_t ns) {
  const std::int64_t left_ns = ns - monotonic_ns();
  if (left_ns > 0) testing::sleep_ms(static_cast<int>((left_ns + 999'999) / 1'000'000));
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

struct Side {
  double claims_per_s = 0;  // answered by the registry
  std::vector<double> ms;
  long answered = 0;
  long offline = 0;
  long given_twice = 0;  // tickets given at two stations or more
  int most_sessions = 0;
  int outbox_left = 0;            // stations whose outbox is not empty at the end
  double server_cpu_s = 0;        // the server's CPU time while the stations scanned
  double pooler_cpu_s = 0;        // the pooler's
  double own_cpu_s = 0;           // this process's (its simulated stations), -1: not measured
  double scans_s = 0;             // how long they scanned
  double idle_cpu_share = 0;      // of one CPU, the stations idle afterwards
  double drain_s = 0;             // from the end of the scans until every outbox was empty
  long pooler_logins = 0;         // clients that logged in to the pooler while they scanned
  std::vector<double> prompt_ms;  // processes: from a scan's line to the next prompt
};

// The log-ins of the pooler's clients that its log tells from `from` (a
// length of it) on.
void read_pooler_log(const testing::Pooler& pooler, std::size_t from, Side* out) {
  const std::string log = pooler.log();
  for (std::size_t at = std::min(from, log.size()); at < log.size();) {
    std::size_t eol = log.find('\n', at);
    if (eol == std::string::npos) eol = log.size();
    const std::string_view line(log.data() + at, eol - at);
    if (line.find(" login attempt: ") != std::string_view::npos) ++out->pooler_logins;
    at = eol + 1;
  }
}

std::size_t pooler_log_size(const testing::Pooler* pooler) {
  return pooler != nullptr ? pooler->log().size() : 0;
}

int station_sessions(PgConnection& conn) {
  PgRows rows;
  Status st = conn.query("sessions", bench_sql::station_sessions, {},
                         monotonic_ns() + 5'000'000'000, &rows);
  if (!st.ok() || rows.rows.empty() || !rows.rows[0][0]) return -1;
  return std::stoi(*rows.rows[0][0]);
}

int outboxes_left(const std::vector<StationResult>& results) {
  int left = 0;
  for (const StationResult& r : results) {
    if (testing::audit_query(r.dir, bench_sql::outbox_count) != "0") ++left;
  }
  return left;
}

// A process's fields of /proc/PID/stat after its name (state, ppid, ...);
// none for a process that is gone.
std::vector<std::string> proc_stat(const std::string& pid) {
  const std::string stat = testing::read_file("/proc/" + pid + "/stat");
  const std::size_t end = stat.rfind(')');
  std::vector<std::string> f;
  if (end == std::string::npos) return f;
  for (std::size_t at = end + 2; at < stat.size() && f.size() < 15;) {
    std::size_t next = stat.find(' ', at);
    if (next == std::string::npos) next = stat.size();
    f.push_back(stat.substr(at, next - at));
    at = next + 1;
  }
  return f;
}

// CPU seconds of fields `from`..`to` (0-based after the name).
double cpu_of(const std::vector<std::string>& f, std::size_t from, std::size_t to) {
  double ticks = 0;
  for (std::size_t i = from; i <= to && i < f.size(); ++i) ticks += std::atof(f[i].c_str());
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The CPU time the server's processes have used so far, in seconds, as
// /proc tells it: the postmaster's own and that of its children, those
// running and those that ended (which the postmaster waited for).
double server_cpu_s(const testing::PostgresServer& pg) {
  const std::string pid_file = testing::read_file(pg.socket_dir() + "/data/postmaster.pid");
  const std::string postmaster = std::to_string(std::atol(pid_file.c_str()));
  double total = cpu_of(proc_stat(postmaster), 11, 14);  // utime, stime, cutime, cstime
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::vector<std::string> f = proc_stat(name);
    if (f.size() >= 13 && f[1] == postmaster) total += cpu_of(f, 11, 12);
  }
  return total;
}

// The CPUs this process may run on (fewer than the machine's under taskset).
unsigned usable_cpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

// This process's CPU time so far, in seconds: its threads, the simulated
// stations among them.
double own_cpu_s() {
  rusage use{};
  getrusage(RUSAGE_SELF, &use);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(use.ru_utime) + s(use.ru_stime);
}

// The pooler's CPU time so far, in seconds.
double pooler_cpu_s(const testing::Pooler& pooler) {
  return cpu_of(proc_stat(std::to_string(pooler.pid())), 11, 12);
}

Side scan(testing::PostgresServer& pg, const std::string& stations_dir, const std::string& conninfo,
          const testing::Pooler* pooler, char side, double seconds, double drain_limit_s,
          int stations = kStations, double pace_s = 0, double idle_s = 0, double warm_s = 0) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  UniqueFd never(fds[0]), unused(fds[1]);
  Run run;
  run.conninfo = conninfo;
  run.pooler = pooler;
  run.side = side;
  run.stations = stations;
  run.pace_ns = static_cast<std::int64_t>(pace_s * 1e9);
  run.never_fd = never.get();
  std::vector<StationResult> results(stations);
  for (int s = 0; s < stations; ++s) {
    results[s].dir = stations_dir + "/" + side + std::to_string(s);
    std::filesystem::create_directories(results[s].dir);
  }
  // The benchmark's own session, made first: the superuser's reserved
  // connections take it also when the stations hold every other.
  std::unique_ptr<PgConnection> watcher;
  check(PgConnection::connect({pg.conninfo("postgres"), "teevend-bench"},
                              monotonic_ns() + 10'000'000'000, &watcher));
  std::vector<std::thread> threads;
  for (int s = 0; s < stations; ++s) {
    threads.emplace_back([&, s] { station(run, s, &results[s]); });
  }
  while (run.ready < stations) testing::sleep_ms(20);
  // Paced, as a range scans: the workers' first rounds (the check of the
  // log, the start's events) are done before the first scan, as they are
  // long before most scans of stations started one by one.
  run.start_ns = monotonic_ns() + (pace_s > 0 ? 5'000'000'000 : 100'000'000);
  // Paced, the stations scan `warm_s` before their claims are timed: what
  // is measured is the range at work, not its start.
  const std::int64_t start = run.start_ns + static_cast<std::int64_t>(warm_s * 1e9);
  run.timed_ns = start;
  run.end_ns = start + static_cast<std::int64_t>(seconds * 1e9);
  run.go = true;
  run.go.notify_all();
  Side out;
  sleep_until(start);
  const double cpu_before = server_cpu_s(pg);
  const double pooler_before = pooler != nullptr ? pooler_cpu_s(*pooler) : 0;
  const double own_before = own_cpu_s();
  const std::size_t log_from = pooler_log_size(pooler);
  while (monotonic_ns() < run.end_ns) {
    out.most_sessions = std::max(out.most_sessions, station_sessions(*watcher));
    testing::sleep_ms(100);
  }
  // The scans end; the workers deliver what waits.
  const std::int64_t scans_end = monotonic_ns();
  out.server_cpu_s = server_cpu_s(pg) - cpu_before;
  out.own_cpu_s = own_cpu_s() - own_before;
  if (pooler != nullptr) {
    out.pooler_cpu_s = pooler_cpu_s(*pooler) - pooler_before;
    read_pooler_log(*pooler, log_from, &out);
  }
  out.scans_s = (scans_end - start) / 1e9;
  while (true) {
    testing::sleep_ms(250);
    out.outbox_left = outboxes_left(results);
    out.drain_s = (monotonic_ns() - scans_end) / 1e9;
    if (out.outbox_left == 0 || out.drain_s > drain_limit_s) break;
  }
  if (idle_s > 0) {
    // The stations wait at their prompts; their workers have nothing to do.
    testing::sleep_ms(static_cast<int>(idle_s * 500));  // past the first, shorter pauses
    const double idle_before = server_cpu_s(pg);
    const std::int64_t idle_start = monotonic_ns();
    testing::sleep_ms(static_cast<int>(idle_s * 1000));
    out.idle_cpu_share = (server_cpu_s(pg) - idle_before) / ((monotonic_ns() - idle_start) / 1e9);
  }
  run.done = true;
  run.done.notify_all();
  for (std::thread& t : threads) t.join();
  const double elapsed = (scans_end - start) / 1e9;
  std::map<std::string, int> given;
  for (const StationResult& r : results) {
    if (!r.error.empty()) throw std::runtime_error("a station failed: " + r.error);
    out.ms.insert(out.ms.end(), r.answered_ms.begin(), r.answered_ms.end());
    out.offline += r.offline;
    for (const std::string& t : r.honoured) ++given[t];
  }
  out.answered = static_cast<long>(out.ms.size());
  out.claims_per_s = out.answered / elapsed;
  for (const auto& [ticket, n] : given) out.given_twice += n > 1;
  return out;
}

// The floor of a paced run: as many clients as stations, each through the
// pooler with a station's pooler login, one plain INSERT ... ON CONFLICT DO
// NOTHING a pace, spread as the stations' scans are; each insert timed.
// Each run's rows are its own (`side` begins its tickets): a row an earlier
// run inserted would make its insert one that writes nothing.
std::vector<double> floor_paced(const testing::Pooler& pooler, char side, int clients,
                                double seconds, double pace_s) {
  std::vector<std::vector<double>> ms(static_cast<std::size_t>(clients));
  std::atomic<int> ready{0};
  std::atomic<bool> failed{false};
  std::string why;  // the first failure's
  std::mutex why_lock;
  std::int64_t start = 0;
  std::atomic<bool> go{false};
  const std::int64_t pace_ns = static_cast<std::int64_t>(pace_s * 1e9);
  const std::int64_t span_ns = static_cast<std::int64_t>(seconds * 1e9);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      std::unique_ptr<PgConnection> conn;
      // All at once, the pooler's listen queue is full for some: again.
      Status st;
      for (int tries = 0; tries < 100; ++tries) {
        st = PgConnection::connect(
            {pooler.conninfo("scale-login-" + std::to_string(c)), "teevend-bench"},
            monotonic_ns() + 30'000'000'000, &conn);
        if (st.ok()) break;
        testing::sleep_ms(50 + c % 50);
      }
      auto fail = [&](const Status& failure) {
        std::lock_guard<std::mutex> hold(why_lock);
        if (!failed.exchange(true)) why = failure.what;
      };
      ++ready;
      if (!st.ok()) return fail(st);
      go.wait(false);
      const std::int64_t first = start + pace_ns * c / clients;
      char ticket[32];
      for (long i = 0;; ++i) {
        const std::int64_t due = first + i * pace_ns;
        if (due >= start + span_ns) break;
        const std::int64_t wait_ns = due - monotonic_ns();
        if (wait_ns > 0) testing::sleep_ms(static_cast<int>(wait_ns / 1'000'000));
        std::snprintf(ticket, sizeof ticket, "%c%04d%04ld1", side, c % 10000, i % 10000);
        const std::int64_t t0 = monotonic_ns();
        st = conn->query("floor", bench_sql::floor_insert, {std::string(ticket)},
                         t0 + 10'000'000'000);
        if (!st.ok()) return fail(st);
        ms[static_cast<std::size_t>(c)].push_back((monotonic_ns() - t0) / 1e6);
      }
    });
  }
  while (ready < clients) testing::sleep_ms(20);
  start = monotonic_ns() + 100'000'000;
  go = true;
  go.notify_all();
  for (std::thread& t : threads) t.join();
  if (failed) throw std::runtime_error("a plain insert of the floor failed: " + why);
  std::vector<double> all;
  for (const auto& m : ms) all.insert(all.end(), m.begin(), m.end());
  return all;
}

// A folder in memory for the stations' own files when the machine has one:
// each station of a range has its own disk, which 200 stations on this
// machine's one disk would not be.
testing::TempDir stations_folder(const Options& opt) {
  std::error_code ec;
  if (std::filesystem::is_directory("/dev/shm", ec))
    return testing::TempDir("/dev/shm", "teevend-scale");
  return scratch_dir(opt, "scale");
}

// The stations' lines on standard error (a registry away, and back) go to a
// file while the figure runs: the table says once what they did.
class ErrorsToFile {
 public:
  explicit ErrorsToFile(const std::string& path) : saved_(dup(2)) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd.get() < 0 || saved_.get() < 0 || dup2(fd.get(), 2) < 0) {
      throw std::runtime_error("cannot write " + path);
    }
  }
  ~ErrorsToFile() { dup2(saved_.get(), 2); }
  ErrorsToFile(const ErrorsToFile&) = delete;
  ErrorsToFile& operator=(const ErrorsToFile&) = delete;

 private:
  UniqueFd saved_;
};

std::string of_stations(int n) {
  return std::to_string(n) + " of " + std::to_string(kStations);
}

const char kPromptEnd[] = "e.g. 1 or 10 digits ==>";

// `stations` stations as the station program itself, each a process of its
// own (on the simulated port and the virtual clock, its folder in memory,
// its pooler login and key), one scan a second each through the pool: each
// scan timed from its line sent to the station's answer (the line after its
// confirmation line: the first of the balls' lines, or the refusal), and to
// its next prompt (the balls given and the scan recorded).
Side processes(const Options& opt, testing::PostgresServer& pg, const testing::Pooler& pooler,
               const std::string& root, int stations, double seconds, double warm_s) {
  std::vector<std::string> dirs;
  for (int s = 0; s < stations; ++s) {
    const std::string name = "scale-S-" + std::to_string(s);
    dirs.push_back(root + "/S" + std::to_string(s));
    std::filesystem::create_directories(dirs.back());
    const std::string cfg = dirs.back() + "/TEEVEND.CFG";
    {
      std::ofstream out(cfg);
      out << "port = sim\nclock = virtual\nsim.reload = 0\n"
             "sim.balls = 1000000 1000000 1000000 1000000\nregistry = "
          << pooler.conninfo("scale-login-" + std::to_string(s)) << "\nstation = " << name
          << "\nregistry.key = " << station_key(name) << "\nregistry.timeout = " << kTimeoutS
          << "\n";
    }
    chmod(cfg.c_str(), 0600);  // it holds the station's key
  }
  // Started a few at a time, as a range's stations start: all at once, the
  // pooler's listen queue would turn some away.
  std::vector<std::unique_ptr<StationProcess>> procs;
  for (int s = 0; s < stations; ++s) {
    procs.push_back(std::make_unique<StationProcess>(opt.teevend, dirs[s]));
    if (s % 20 == 19 || s == stations - 1) {
      for (int w = s - s % 20; w <= s; ++w) {
        try {
          procs[w]->wait_for(kPromptEnd, 1, 60);
        } catch (const std::exception& e) {
          throw std::runtime_error(std::string(e.what()) + "; its output: " + procs[w]->output());
        }
      }
    }
  }
  testing::sleep_ms(5000);  // the workers' first rounds done (see scan)
  const std::int64_t pace_ns = 1'000'000'000;
  // The stations scan `warm_s` before their scans are timed (see scan).
  const std::int64_t first_scan = monotonic_ns() + 100'000'000;
  const std::int64_t start = first_scan + static_cast<std::int64_t>(warm_s * 1e9);
  const std::int64_t end = start + static_cast<std::int64_t>(seconds * 1e9);
  std::vector<std::vector<double>> ms(static_cast<std::size_t>(stations));
  std::vector<std::vector<double>> prompt_ms(static_cast<std::size_t>(stations));
  std::vector<std::string> errors(static_cast<std::size_t>(stations));
  std::unique_ptr<PgConnection> watcher;
  check(PgConnection::connect({pg.conninfo("postgres"), "teevend-bench"},
                              monotonic_ns() + 10'000'000'000, &watcher));
  Side out;
  std::vector<std::thread> threads;
  for (int s = 0; s < stations; ++s) {
    threads.emplace_back([&, s] {
      try {
        const std::int64_t first = first_scan + pace_ns * s / stations;
        for (long i = 0;; ++i) {
          const std::int64_t due = first + i * pace_ns;
          if (due >= end) break;
          const std::int64_t wait_ns = due - monotonic_ns();
          if (wait_ns > 0) testing::sleep_ms(static_cast<int>(wait_ns / 1'000'000));
          const std::string ticket =
              i % 4 == 3 ? ticket_of('S', (s + 1) % stations, i - 3) : ticket_of('S', s, i);
          const std::int64_t t0 = monotonic_ns();
          procs[s]->send(ticket + "\n");
          procs[s]->wait_for("\r\n", 2, 30);  // its confirmation line, then its answer
          const std::int64_t answered = monotonic_ns();
          procs[s]->wait_for(kPromptEnd, 1, 30);
          if (t0 >= start) {
            ms[static_cast<std::size_t>(s)].push_back((answered - t0) / 1e6);
            prompt_ms[static_cast<std::size_t>(s)].push_back((monotonic_ns() - t0) / 1e6);
          }
        }
      } catch (const std::exception& e) {
        errors[static_cast<std::size_t>(s)] = e.what();
      }
    });
  }
  sleep_until(start);
  const double cpu_before = server_cpu_s(pg);
  const double pooler_before = pooler_cpu_s(pooler);
  const std::size_t log_from = pooler_log_size(&pooler);
  while (monotonic_ns() < end) {
    out.most_sessions = std::max(out.most_sessions, station_sessions(*watcher));
    testing::sleep_ms(100);
  }
  for (std::thread& t : threads) t.join();
  const std::int64_t scans_end = monotonic_ns();
  out.server_cpu_s = server_cpu_s(pg) - cpu_before;
  out.pooler_cpu_s = pooler_cpu_s(pooler) - pooler_before;
  out.own_cpu_s = -1;  // the stations are processes of their own
  read_pooler_log(pooler, log_from, &out);
  out.scans_s = (scans_end - start) / 1e9;
  for (int s = 0; s < stations; ++s) {
    if (!errors[s].empty())
      throw std::runtime_error("station S" + std::to_string(s) + ": " + errors[s]);
  }
  while (true) {
    testing::sleep_ms(250);
    out.outbox_left = 0;
    for (const std::string& d : dirs) {
      if (testing::audit_query(d, bench_sql::outbox_count) != "0") ++out.outbox_left;
    }
    out.drain_s = (monotonic_ns() - scans_end) / 1e9;
    if (out.outbox_left == 0 || out.drain_s > 30) break;
  }
  for (auto& p : procs) p->finish();
  // What each gave is in its ticket log; a scan the registry did not
  // answer in time is told on its standard error.
  std::map<std::string, int> given;
  for (int s = 0; s < stations; ++s) {
    out.ms.insert(out.ms.end(), ms[s].begin(), ms[s].end());
    out.prompt_ms.insert(out.prompt_ms.end(), prompt_ms[s].begin(), prompt_ms[s].end());
    const std::string log = testing::read_file(dirs[s] + "/TEEVEND.TXT");
    for (std::size_t at = 0; at < log.size();) {
      std::size_t eol = log.find("\r\n", at);
      if (eol == std::string::npos) eol = log.size();
      const std::string line = log.substr(at, eol - at);
      if (line.size() == 10 && line[0] == 'S') ++given[line];
      at = eol + 2;
    }
    const std::string err = testing::read_file(dirs[s] + "/stderr.txt");
    if (err.find("decides alone") != std::string::npos) ++out.offline;
  }
  for (const auto& [ticket, n] : given) out.given_twice += n > 1;
  out.answered = static_cast<long>(out.ms.size());
  return out;
}

// One scan a second a station, as a range scans: 200 stations, then 1,000
// (each its own name and key, all through the one pool), beside the floor
// of as many clients inserting a plain row at the same pace through the
// same pooler; the server's CPU for each claim, and for the 1,000
// stations idle afterwards. What is timed is the range at work: the scans
// after the stations' first seconds of scanning.
void paced(const Options& opt, testing::PostgresServer& pg, const testing::Pooler& pooler,
           const std::string& dir, const std::string& errors, Report* report) {
  const double seconds = opt.quick ? 3 : kPacedS;
  const double warm = opt.quick ? 1 : kPacedWarmS;
  for (int stations : {opt.quick ? kQuickProcesses : kStations, kPacedMost}) {
    if (opt.quick && stations == kPacedMost) break;
    const bool last = stations == kPacedMost;
    // A server at work has had a checkpoint within its last few minutes,
    // which leaves it WAL files to use again: a fresh one writes each new
    // file full of zeros and flushes it while the commits behind it wait.
    pg.query("postgres", bench_sql::checkpoint);
    Side side;
    if (!last) {
      side = processes(opt, pg, pooler, dir, stations, seconds, warm);
    } else {
      ErrorsToFile quiet(errors);
      side = scan(pg, dir, "", &pooler, 'R', seconds, 30, stations, 1.0, kIdleS, warm);
    }
    const std::vector<double> floor = floor_paced(pooler, last ? 'G' : 'F', stations, seconds, 1.0);
    const std::string n = std::to_string(stations);
    const double p99 = percentile(side.ms, 0.99), floor_p99 = percentile(floor, 0.99);
    report->row("7 paced: " + n + (last ? " simulated stations" : " station processes") +
                    " at 1 scan/s, p99 scan to answer",
                fixed(p99, 2) + " ms", "<= 5 ms", p99 <= 5);
    report->row("7   p99 against the floor's (" + fixed(floor_p99, 2) + " ms, plain inserts)",
                fixed(p99 / floor_p99, 2) + "x", "<= 2x", p99 <= 2 * floor_p99);
    report->row("7   claims offline; tickets given twice",
                std::to_string(side.offline) + "; " + std::to_string(side.given_twice), "0; 0",
                side.offline == 0 && side.given_twice == 0);
    report->row("7   stations whose outbox is not empty at the end",
                std::to_string(side.outbox_left) + " of " + n, "0", side.outbox_left == 0);
    report->info("7   a claim's time (median, p90, most); the floor's (median)",
                 fixed(percentile(side.ms, 0.5), 2) + ", " + fixed(percentile(side.ms, 0.9), 2) +
                     ", " + fixed(percentile(side.ms, 1.0), 2) + " ms; " +
                     fixed(percentile(floor, 0.5), 2) + " ms");
    if (!side.prompt_ms.empty()) {
      report->info("7   a scan to the next prompt, balls given (median, p99)",
                   fixed(percentile(side.prompt_ms, 0.5), 2) + ", " +
                       fixed(percentile(side.prompt_ms, 0.99), 2) + " ms");
    }
    report->info(
        "7   server CPU per claim (its processes, from /proc)",
        side.answered > 0 ? fixed(side.server_cpu_s * 1e3 / side.answered, 3) + " ms" : "-");
    report->info("7   the server's and the pooler's CPU while they scanned",
                 fixed(side.server_cpu_s * 100 / side.scans_s, 0) + "%, " +
                     fixed(side.pooler_cpu_s * 100 / side.scans_s, 0) + "% of one CPU");
    if (side.own_cpu_s >= 0) {
      report->info("7   the benchmark's own CPU (its stations) while they scanned",
                   fixed(side.own_cpu_s * 100 / side.scans_s, 0) + "% of one CPU, of " +
                       std::to_string(usable_cpus()) + " it may use");
    }
    report->info("7   server sessions of the stations, most at once",
                 std::to_string(side.most_sessions) + " of " + std::to_string(kMaxConnections));
    report->info("7   log-ins to the pooler while they scanned",
                 std::to_string(side.pooler_logins));
    if (last) {
      report->row("7   " + n + " idle stations: the server's CPU",
                  fixed(side.idle_cpu_share * 100, 1) + "% of one CPU", "< 10%",
                  side.idle_cpu_share < 0.10);
    }
  }
  report->note(
      "7 paced: " + std::to_string(opt.quick ? kQuickProcesses : kStations) +
      " stations as processes of the station program (port = sim, clock = virtual, each its "
      "own folder in memory, pooler login and key; a scan timed from its line to the answer, "
      "the line after its confirmation line)" +
      (opt.quick ? std::string()
                 : ", then " + std::to_string(kPacedMost) +
                       " in the benchmark's form (each a thread with the station on the virtual "
                       "clock and its worker; a scan timed as its claim)") +
      ", one scan a second each, after a checkpoint, for " + fixed(warm, 0) + " s and then " +
      fixed(seconds, 0) +
      " s timed (every fourth ticket one the next station scanned before; offline, given "
      "twice and outboxes count the whole run), all through one "
      "PgBouncer pool of " +
      std::to_string(kPoolSize) + " server sessions (max_connections " +
      std::to_string(kMaxConnections) +
      "); the floor, as many clients through the same pooler each inserting one plain "
      "row a second; the server's CPU is its processes' user and system time over the "
      "scans (the workers' rounds included), over the claims" +
      (opt.quick ? std::string()
                 : ", and, for the 1,000 stations idle at their prompts afterwards, "
                   "over " +
                       fixed(kIdleS, 0) + " s from " + fixed(kIdleS / 2, 0) +
                       " s after their outboxes emptied"));
}

}  // namespace

void scale(const Options& opt, Report* report) {
  testing::PostgresServer pg(
      {.durable = true, .max_connections = kMaxConnections, .parent = opt.scratch});
  pg.make_registry("reg", opt.registry);
  // Through the pooler every station has a pooler login of its own, and
  // the pooler one role towards the server (teevend_pool); straight to the
  // server they share the login station. Each proves its name with its key.
  make_station_login(pg, "teevend_pool");
  std::vector<std::string> logins;
  for (int s = 0; s < kStations; ++s) {
    for (char side : {'P', 'D'}) {
      const std::string name = std::string("scale-") + side + "-" + std::to_string(s);
      pg.query("reg", bench_sql::add_keyed_station,
               {name, side == 'P' ? "teevend_pool" : "station", station_key(name)},
               testing::PostgresServer::kOwner);
    }
  }
  // The paced runs: 200 stations (Q) and 1,000 (R), each its own name and key.
  const int most = opt.quick ? kStations : kPacedMost;
  for (char side : {'S', 'R'}) {
    if (side == 'R' && opt.quick) break;
    pg.query("reg", bench_sql::add_pooled_stations,
             {std::string(1, side), std::to_string(side == 'S' ? kStations : kPacedMost)},
             testing::PostgresServer::kOwner);
  }
  for (int s = 0; s < most; ++s) {
    for (char side : {'S', 'R'}) {
      if (side == 'S' && s >= kStations) continue;
      const std::string name = std::string("scale-") + side + "-" + std::to_string(s);
      pg.query("reg", bench_sql::set_station_key, {name, station_key(name)},
               testing::PostgresServer::kOwner);
    }
    logins.push_back("scale-login-" + std::to_string(s));
  }
  pg.query("reg", bench_sql::make_floor);
  pg.query("reg", bench_sql::floor_for_the_pool);
  testing::Pooler pooler(pg, "reg", logins,
                         {.pool_size = kPoolSize,
                          .max_client_conn = 2 * most + 50,
                          .parent = opt.scratch,
                          .pool_user = "teevend_pool"});
  testing::TempDir stations = stations_folder(opt);
  const double seconds = opt.quick ? 2 : 4;
  const std::string errors = opt.scratch + "/scale-stderr.txt";
  Side pooled, direct;
  {
    ErrorsToFile quiet(errors);
    pooled = scan(pg, stations.path(), "", &pooler, 'P', seconds, 30);
    direct = scan(pg, stations.path(), pg.conninfo("reg", "station"), nullptr, 'D', seconds,
                  opt.quick ? 3 : 5);
  }
  const std::string n = std::to_string(kStations);
  // The same rows for each way to the server.
  auto side_rows = [&](const Side& side, const std::string& way) {
    report->info("7 scale: " + n + " stations " + way + ", claims/s",
                 fixed(side.claims_per_s, 0) + " claims/s");
    report->info(
        "7   a claim's time " + way + " (median, p99)",
        fixed(percentile(side.ms, 0.5), 2) + " ms, " + fixed(percentile(side.ms, 0.99), 2) + " ms");
    report->info("7   server sessions of the stations, most at once",
                 std::to_string(side.most_sessions) + " of " + std::to_string(kMaxConnections));
    report->info("7   claims offline; tickets given twice",
                 std::to_string(side.offline) + "; " + std::to_string(side.given_twice));
    report->info("7   stations whose outbox is not empty at the end",
                 of_stations(side.outbox_left));
  };
  side_rows(pooled, "through the pooler");
  side_rows(direct, "straight to the server");
  paced(opt, pg, pooler, stations.path(), errors, report);
  report->note(
      "7: " + n +
      " stations, each a thread with the station on the virtual clock (its files in "
      "memory), its connection and its worker's, scan for " +
      fixed(seconds, 0) +
      " s (every fourth ticket one the next station scanned before) against one server "
      "(fsync on, max_connections " +
      std::to_string(kMaxConnections) +
      "), each station proving its name with its own key; through PgBouncer in transaction "
      "mode, each station with a pooler login of its own and the pooler one role towards the "
      "server (" +
      std::to_string(kPoolSize) + " server sessions) " + std::to_string(pooled.answered) +
      " claims answered, every outbox empty " + fixed(pooled.drain_s, 1) +
      " s after the scans (with every station scanning without a pause, a claim's time is "
      "mostly its wait for one of the pooler's server sessions); straight to the server, " +
      std::to_string(direct.answered) + " answered and " + std::to_string(direct.offline) +
      " offline: past max_connections the server refuses a connection, and a station without "
      "one follows the offline rule (registry.offline = local: its log decides, the claim waits "
      "in its outbox, a ticket another station holds becomes a double use); " +
      std::to_string(direct.outbox_left) + " outboxes still wait " + fixed(direct.drain_s, 0) +
      " s after the scans, their workers without a session (the stations' lines on standard "
      "error are in " +
      errors + ")");
}

}  // namespace teevend::bench
