// Figure 6, the shared ticket registry: a ticket's cost from its Enter to
// the first port write with the registry, beside a bare durable append in
// the same folder; a ball card's draw beside a ticket's claim, the same round
// trip on the same connection; and the claims per second of eight stations claiming at
// once, each over its own connection, beside one station alone; against a
// private PostgreSQL server whose every commit is flushed to the disk.
#include "registry/registry.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench.h"
#include "bench/disk_station.h"
#include "bench/sql_text.h"
#include "platform/files.h"
#include "station/station.h"
#include "tests/support/postgres.h"
#include "tests/support/sim_station.h"
#include "tests/support/sql_places.h"

namespace teevend::bench {
namespace {

constexpr std::int64_t kAnswerNs = 10'000'000'000;

// The station's registry with each claim's own time kept.
class ClaimTimes final : public TicketRegistry {
 public:
  explicit ClaimTimes(TicketRegistry& inner) : inner_(inner) {}
  ClaimResult claim(const std::string& ticket, int balls, std::int64_t at_ms, bool issued_required,
                    std::int64_t deadline_ns, std::string* why) override {
    const std::int64_t start = monotonic_ns();
    ClaimResult r = inner_.claim(ticket, balls, at_ms, issued_required, deadline_ns, why);
    last_ns = static_cast<double>(monotonic_ns() - start);
    return r;
  }
  Status withdraw(const std::string& ticket, std::int64_t at_ms,
                  std::int64_t deadline_ns) override {
    return inner_.withdraw(ticket, at_ms, deadline_ns);
  }
  double last_ns = 0;

 private:
  TicketRegistry& inner_;
};

struct Run {
  double claims_per_s = 0;
  std::vector<double> latency_ms;  // of every claim
};

// `stations` stations claim new tickets for `seconds`, all at once.
Run claim_for(testing::PostgresServer& pg, int stations, double seconds, int round) {
  std::string conninfo = pg.conninfo("reg", "station");
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  UniqueFd never(fds[0]), unused(fds[1]);  // the workers' cancel descriptor, never written
  std::atomic<bool> go{false};
  std::atomic<bool> failed{false};
  std::vector<std::vector<double>> latency(static_cast<std::size_t>(stations));
  std::vector<long> claims(static_cast<std::size_t>(stations));
  std::int64_t end_ns = 0;
  std::vector<std::thread> threads;
  for (int s = 0; s < stations; ++s) {
    threads.emplace_back([&, s] {
      std::string name = "bench-" + std::to_string(round) + "-" + std::to_string(s);
      Registry r(conninfo, name, never.get());
      std::string why;
      // The connection is made before the clock starts.
      if (!r.touch(monotonic_ns() + kAnswerNs).ok()) failed = true;
      go.wait(false);
      char ticket[32];
      for (long i = 0; monotonic_ns() < end_ns; ++i) {
        std::snprintf(ticket, sizeof ticket, "%c%c%07ld1", 'A' + round, 'A' + s, i);
        std::int64_t t0 = monotonic_ns();
        ClaimResult c = r.claim(ticket, 1, 1'766'000'000'000 + i, false, t0 + kAnswerNs, &why);
        latency[static_cast<std::size_t>(s)].push_back((monotonic_ns() - t0) / 1e6);
        if (c != ClaimResult::claimed) {
          failed = true;
          return;
        }
        ++claims[static_cast<std::size_t>(s)];
      }
    });
  }
  testing::sleep_ms(300);  // every connection made
  std::int64_t start = monotonic_ns();
  end_ns = start + static_cast<std::int64_t>(seconds * 1e9);
  go = true;
  go.notify_all();
  for (std::thread& t : threads) t.join();
  if (failed) throw std::runtime_error("a claim failed");
  double elapsed = (monotonic_ns() - start) / 1e9;
  Run run;
  long total = 0;
  for (long c : claims) total += c;
  run.claims_per_s = total / elapsed;
  for (const auto& l : latency) run.latency_ms.insert(run.latency_ms.end(), l.begin(), l.end());
  return run;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

void make_station_login(testing::PostgresServer& pg, const std::string& role) {
  pg.query("postgres", testing::with_identifier(bench_sql::make_station_login, "role", role));
  const std::string limits =
      testing::with_identifier(bench_sql::station_login_limits, "role", role);
  for (const std::string& statement : sql_statements(limits)) pg.query("postgres", statement);
}

void registry(const Options& opt, Report* report) {
  testing::PostgresServer pg({.durable = true, .max_connections = 40, .parent = opt.scratch});
  pg.make_registry("reg", opt.registry);
  // The benchmark's stations, added by the owner as a range's would be: the
  // one alone with a login of its own, its limits set on it.
  make_station_login(pg, "bench_station");
  pg.query("reg", bench_sql::add_bench_stations, {}, testing::PostgresServer::kOwner);
  const double seconds = opt.quick ? 2 : 8;
  {
    std::string old_cwd = std::filesystem::current_path().string();
    testing::TempDir dir = scratch_dir(opt, "registry-station");
    Registry registry(pg.conninfo("reg", "bench_station"), "bench-station");
    RegistryTickets tickets(registry);
    ClaimTimes timed(tickets);
    DiskStation station(dir.path(), false, SharedTickets{&timed, nullptr, 5, false, false});
    write_flushed(*station.files, "BARE.TXT", OpenMode::truncate, "---\r\n");
    check(registry.touch(monotonic_ns() + kAnswerNs));  // the connection made beforehand
    // The station's draws on a connection of their own (as its worker has
    // one): each of the three statements timed below is then the one
    // statement a round of its server session, none of them always just
    // after another on the same session.
    Registry drawer(pg.conninfo("reg", "bench_station"), "bench-station");
    check(drawer.touch(monotonic_ns() + kAnswerNs));
    // The floor: the least a program can do for a claim, one committed
    // unique-key insert on the same server, then the log's durable append.
    pg.query("reg", bench_sql::make_floor);
    std::unique_ptr<PgConnection> plain;
    check(PgConnection::connect({pg.conninfo("reg"), "teevend-bench"}, monotonic_ns() + kAnswerNs,
                                &plain));
    std::vector<double> bare, ticket, floor, claim, insert, draw;
    // A ball card that no draw here runs dry, drawn once a round.
    const std::string card = "BCDFGHJKLNPRSTVX";
    pg.query("reg", bench_sql::add_card, {card}, testing::PostgresServer::kOwner);
    const int rounds = opt.quick ? 31 : 201;
    char token[16];
    for (int i = 0; i < 5 + rounds; ++i) {
      std::snprintf(token, sizeof token, "Q%08d1", i);
      double b = 0, t = 0;
      if (i % 2) b = station.bare_line();
      t = station.ticket(token);
      if (i % 2 == 0) b = station.bare_line();
      std::int64_t f0 = monotonic_ns();
      check(plain->query("floor", bench_sql::floor_insert, {std::string(token)},
                         monotonic_ns() + kAnswerNs));
      const double in = static_cast<double>(monotonic_ns() - f0);
      const double f = in + station.bare_line();
      std::string why;
      const std::int64_t d0 = monotonic_ns();
      const DrawAnswer drawn = drawer.draw(card, 1'766'000'000'000 + i, "1-" + std::to_string(i),
                                           monotonic_ns() + kAnswerNs, &why);
      const double d = static_cast<double>(monotonic_ns() - d0);
      if (drawn.result != DrawResult::drawn) throw std::runtime_error("a draw failed: " + why);
      if (i >= 5) {
        bare.push_back(b), ticket.push_back(t), floor.push_back(f);
        claim.push_back(timed.last_ns), insert.push_back(in), draw.push_back(d);
      }
    }
    enter(old_cwd);
    double bm = median(bare), tm = median(ticket), fm = median(floor);
    const double dm = median(draw), cm = median(claim);
    report->row("6 a card's draw beside a ticket's claim (the same round trip)",
                fixed(dm / cm, 2) + "x", "<= 1.2x", dm / cm <= 1.2);
    report->note("6: medians of " + std::to_string(rounds) + " interleaved rounds: a ball card's " +
                 "draw " + fixed(dm / 1e6, 3) + " ms, a ticket's claim " + fixed(cm / 1e6, 3) +
                 " ms, each one statement a round on a connection of the station's");
    report->info("6 ticket cost with the registry, to the first port write",
                 fixed(tm / bm, 2) + "x");
    report->row("6 ticket cost with the registry against the floor (insert, then the line)",
                fixed(tm / fm, 2) + "x", "<= 1.2x", tm / fm <= 1.2);
    report->note(
        "6: the floor, a committed INSERT ... ON CONFLICT DO NOTHING on the same server "
        "and then the durable line: " +
        fixed(fm / 1e6, 3) + " ms (median)");
    report->note("6: medians of " + std::to_string(rounds) +
                 " interleaved rounds: a ticket with the registry (its claim, then its log "
                 "line) " +
                 fixed(tm / 1e6, 3) + " ms to the first port write; a bare line " +
                 fixed(bm / 1e6, 3) + " ms; of those the claim alone " +
                 fixed(median(claim) / 1e6, 3) + " ms, the floor's insert alone " +
                 fixed(median(insert) / 1e6, 3) + " ms");
  }
  Run alone = claim_for(pg, 1, seconds, 0);
  Run eight = claim_for(pg, 8, seconds, 1);
  report->info("6 registry: claims/s of eight stations at once",
               fixed(eight.claims_per_s, 0) + " claims/s");
  report->info("6 registry: claims/s of one station alone",
               fixed(alone.claims_per_s, 0) + " claims/s");
  report->info("6 registry: a claim's time, eight at once (median, p99)",
               fixed(percentile(eight.latency_ms, 0.5), 2) + " ms, " +
                   fixed(percentile(eight.latency_ms, 0.99), 2) + " ms");
  report->note(
      "6: a private PostgreSQL server on this machine's disk (fsync on, "
      "synchronous_commit on), Unix socket; each station a thread with its own "
      "connection claiming new tickets one after another for " +
      fixed(seconds, 0) + " s");
}

}  // namespace teevend::bench
