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
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "audit/audit.h"
#include "audit/event_store.h"
#include "bench/bench.h"
#include "bench/disk_station.h"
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

// The station's registry with each claim timed and its answer kept.
class TimedTickets final : public TicketRegistry {
 public:
  explicit TimedTickets(TicketRegistry& inner) : inner_(inner) {}
  ClaimResult claim(const std::string& ticket, int balls, std::int64_t at_ms, bool issued_required,
                    std::int64_t deadline_ns, std::string* why) override {
    std::int64_t start = monotonic_ns();
    ClaimResult r = inner_.claim(ticket, balls, at_ms, issued_required, deadline_ns, why);
    double ms = (monotonic_ns() - start) / 1e6;
    if (r == ClaimResult::offline) {
      ++offline;
      honoured.push_back(ticket);  // the offline rule (local): the station's log decides
    } else {
      answered_ms.push_back(ms);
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
};

// What the stations of one run share with the benchmark's thread.
struct Run {
  std::string conninfo;
  // Through the pooler: each station's own pooler login ("scale-login-N").
  const testing::Pooler* pooler = nullptr;
  char side = 'P';
  int never_fd = -1;  // a cancel descriptor never written
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::atomic<bool> done{false};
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
  char t[16];
  std::snprintf(t, sizeof t, "%c%03d%05ld1", side, station, n);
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
      TimedTickets timed(tickets);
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
      for (long i = 0; i < kMostScans && monotonic_ns() < run.end_ns; ++i) {
        // Every fourth ticket is one the next station scanned three tickets
        // before: most often already claimed there.
        const std::string ticket = i % 4 == 3 ? ticket_of(run.side, (s + 1) % kStations, i - 3)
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
  int outbox_left = 0;  // stations whose outbox is not empty at the end
  double drain_s = 0;   // from the end of the scans until every outbox was empty
};

int station_sessions(PgConnection& conn) {
  PgRows rows;
  Status st = conn.query("sessions",
                         "SELECT count(*) FROM pg_stat_activity WHERE usename IN ('station', "
                         "'teevend_pool')",
                         {}, monotonic_ns() + 5'000'000'000, &rows);
  if (!st.ok() || rows.rows.empty() || !rows.rows[0][0]) return -1;
  return std::stoi(*rows.rows[0][0]);
}

int outboxes_left(const std::vector<StationResult>& results) {
  int left = 0;
  for (const StationResult& r : results) {
    if (testing::audit_query(r.dir, "SELECT count(*) FROM outbox") != "0") ++left;
  }
  return left;
}

Side scan(testing::PostgresServer& pg, const std::string& stations_dir, const std::string& conninfo,
          const testing::Pooler* pooler, char side, double seconds, double drain_limit_s) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  UniqueFd never(fds[0]), unused(fds[1]);
  Run run;
  run.conninfo = conninfo;
  run.pooler = pooler;
  run.side = side;
  run.never_fd = never.get();
  std::vector<StationResult> results(kStations);
  for (int s = 0; s < kStations; ++s) {
    results[s].dir = stations_dir + "/" + side + std::to_string(s);
    std::filesystem::create_directories(results[s].dir);
  }
  // The benchmark's own session, made first: the superuser's reserved
  // connections take it also when the stations hold every other.
  std::unique_ptr<PgConnection> watcher;
  check(PgConnection::connect({pg.conninfo("postgres"), "teevend-bench"},
                              monotonic_ns() + 10'000'000'000, &watcher));
  std::vector<std::thread> threads;
  for (int s = 0; s < kStations; ++s) {
    threads.emplace_back([&, s] { station(run, s, &results[s]); });
  }
  while (run.ready < kStations) testing::sleep_ms(20);
  std::int64_t start = monotonic_ns();
  run.end_ns = start + static_cast<std::int64_t>(seconds * 1e9);
  run.go = true;
  run.go.notify_all();
  Side out;
  while (monotonic_ns() < run.end_ns) {
    out.most_sessions = std::max(out.most_sessions, station_sessions(*watcher));
    testing::sleep_ms(100);
  }
  // The scans end; the workers deliver what waits.
  const std::int64_t scans_end = monotonic_ns();
  while (true) {
    testing::sleep_ms(250);
    out.outbox_left = outboxes_left(results);
    out.drain_s = (monotonic_ns() - scans_end) / 1e9;
    if (out.outbox_left == 0 || out.drain_s > drain_limit_s) break;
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

}  // namespace

void scale(const Options& opt, Report* report) {
  testing::PostgresServer pg(
      {.durable = true, .max_connections = kMaxConnections, .parent = opt.scratch});
  pg.make_registry("reg", opt.registry);
  // Through the pooler every station has a pooler login of its own, and
  // the pooler one role towards the server (teevend_pool); straight to the
  // server they share the login station. Each proves its name with its key.
  pg.query("postgres", "CREATE ROLE teevend_pool LOGIN IN ROLE station");
  pg.query("postgres", "ALTER ROLE teevend_pool SET statement_timeout = '6s'");
  pg.query("postgres", "ALTER ROLE teevend_pool SET client_connection_check_interval = '500ms'");
  std::vector<std::string> logins;
  for (int s = 0; s < kStations; ++s) {
    for (char side : {'P', 'D'}) {
      const std::string name = std::string("scale-") + side + "-" + std::to_string(s);
      pg.query("reg",
               "INSERT INTO teevend.stations (name, login, key_hash) VALUES ($1, $2, "
               "sha256($3::bytea))",
               {name, side == 'P' ? "teevend_pool" : "station", station_key(name)},
               testing::PostgresServer::kOwner);
    }
    logins.push_back("scale-login-" + std::to_string(s));
  }
  testing::Pooler pooler(pg, "reg", logins,
                         {.pool_size = kPoolSize,
                          .max_client_conn = 2 * kStations + 50,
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
