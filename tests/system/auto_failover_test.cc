// The range's pair under pg_auto_failover (tests/support/auto_failover.h):
// stations scan while the primary's machine dies (its service and its
// server killed at once); the engine promotes the standby; the old primary
// is started again as it was, while stations keep connecting afresh, and
// rejoins as the new primary's standby. Skipped when pg_autoctl is not
// installed.
#include "tests/support/auto_failover.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/pg.h"
#include "tests/sql_text.h"
#include "tests/support/audit_db.h"
#include "tests/support/child.h"
#include "tests/support/postgres.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/tickets.h"

namespace teevend {
namespace {

using testing::AutoFailover;
using testing::Child;
using testing::count;
using testing::eventually;
using testing::PostgresServer;
using testing::RunResult;
using testing::TempDir;

const char kPromptEnd[] = "e.g. 1 or 10 digits ==>";
const char kDb[] = "range";
const char kNoSyncStandby[] = "has no synchronous standby";
constexpr int kTimeoutS = 1;  // each station's registry.timeout
constexpr std::int64_t kSlackNs = 750'000'000;

std::string outbox_size(const TempDir& dir) {
  return testing::audit_query(dir.path(), test_sql::count_outbox);
}

void set_up_station(const TempDir& dir, const std::string& registry, const std::string& name,
                    bool refuse) {
  dir.write("TEEVEND.CFG",
            "port = sim\nclock = virtual\nsim.reload = 0\n"
            "sim.balls = 1000000 1000000 1000000 1000000\nregistry = " +
                registry + "\nstation = " + name + "\nregistry.timeout = " +
                std::to_string(kTimeoutS) + (refuse ? "\nregistry.offline = refuse\n" : "\n"));
}

// A station that scans tickets of a shared pool in an order of its own, one
// after the other, until it is told to stop.
struct Scanner {
  std::string name;
  bool refuse = false;
  TempDir dir;
  std::unique_ptr<Child> child;
  std::vector<std::string> order;
  std::int64_t longest_ns = 0;
  long scans = 0;
  bool stuck = false;
  std::thread thread;

  void run(const std::atomic<bool>& stop) {
    for (std::size_t i = 0; !stop && i < order.size(); ++i) {
      std::int64_t start = monotonic_ns();
      child->send(order[i] + "\n");
      if (!child->wait_for_next(kPromptEnd, 1, 10000)) {
        stuck = true;
        return;
      }
      longest_ns = std::max(longest_ns, monotonic_ns() - start);
      ++scans;
      testing::sleep_ms(20);
    }
  }
};

RunResult status_of(const std::string& conninfo) {
  return testing::run_program(TEEVEND_REGISTRY_BIN, TempDir().path(), "",
                              {.args = {"--registry", conninfo, "status"}});
}

// Three stations scan the same tickets, two on their log while the
// registry is away and one that refuses; a fourth starts afresh again and
// again, each time connecting anew, while the old primary comes back. No
// server but the range's primary ever takes a claim: the old primary,
// started again, never answers as one that writes; every ticket a station
// honoured is on the promoted server, held by a station that gave it, any
// other station that gave it a double use recorded there; every outbox is
// delivered; the old primary rejoins as the new one's synchronous standby.
// `teevend-registry status` warns while the promoted server has no
// synchronous standby, and not once it has one again. The station that
// starts afresh draws on a ball card too: every draw it was told of is on
// the promoted server.
TEST(AutoFailover, TheEnginePromotesTheStandbyFencesTheOldPrimaryAndLosesNoClaim) {
  if (!AutoFailover::installed()) {
    GTEST_SKIP() << "pg_autoctl is not installed (apt install postgresql-15-auto-failover; "
                    "scripts/deps installs it)";
  }
  const std::int64_t began = monotonic_ns();
  AutoFailover pair;
  const std::int64_t formed = monotonic_ns();
  testing::make_registry_with(
      [&](const std::string& db, const std::string& sql, const PgParams& params,
          const std::string& user) { return pair.query(0, db, sql, params, user); },
      pair.conninfo(kDb, PostgresServer::kOwner), kDb, TEEVEND_REGISTRY_BIN);
  const std::vector<std::string> names = {"log-1", "log-2", "refuse-1"};
  for (const std::string& name : names) {
    pair.query(0, kDb, test_sql::add_pooled_station, {name}, PostgresServer::kOwner);
  }
  pair.query(0, kDb, test_sql::add_pooled_station, {"fresh"}, PostgresServer::kOwner);
  // A member's ball card, drawn on by the station that starts afresh.
  const std::string card = "BCDFGHJKLNPRSTVX";
  pair.query(0, kDb, test_sql::issue_card, {card, "1", "1000", std::nullopt},
             PostgresServer::kOwner);
  pair.query(0, kDb, test_sql::card_issued_in_ledger, {card, "1000"}, PostgresServer::kOwner);
  const std::string registry = pair.conninfo(kDb, "station");
  const std::string owner = pair.conninfo(kDb, PostgresServer::kOwner);
  auto synchronous = [&](int node) {
    return pair.value(node, "postgres", test_sql::count_sync_standbys);
  };
  // The engine made node_b a synchronous standby of node_a.
  EXPECT_EQ(synchronous(0), "1");
  {
    RunResult whole = status_of(owner);
    EXPECT_EQ(whole.status, 0) << whole.err;
    EXPECT_EQ(count(whole.err, kNoSyncStandby), 0) << whole.err;
  }

  std::vector<std::string> pool;
  for (int i = 0; i < 3000; ++i) pool.push_back(testing::ticket(i, 'A'));
  std::vector<std::unique_ptr<Scanner>> stations;
  std::mt19937 rng(27);
  for (const std::string& name : names) {
    auto s = std::make_unique<Scanner>();
    s->name = name;
    s->refuse = name.rfind("refuse", 0) == 0;
    set_up_station(s->dir, registry, name, s->refuse);
    s->order = pool;
    std::shuffle(s->order.begin(), s->order.end(), rng);
    s->child = std::make_unique<Child>(TEEVEND_BIN, s->dir.path());
    ASSERT_TRUE(s->child->wait_for(kPromptEnd)) << s->child->output();
    stations.push_back(std::move(s));
  }
  std::atomic<bool> stop{false};
  for (auto& s : stations) s->thread = std::thread([&s, &stop] { s->run(stop); });
  auto stop_all = [&] {
    stop = true;
    for (auto& s : stations) {
      if (s->thread.joinable()) s->thread.join();
    }
  };
  struct JoinAll {
    decltype(stop_all)& then;
    ~JoinAll() { then(); }
  } join_all{stop_all};
  auto claims = [&](int node) { return std::stol(pair.value(node, kDb, test_sql::count_claims)); };

  TempDir fresh_dir;
  set_up_station(fresh_dir, registry, "fresh", false);
  // A draw, and its end delivered (the worker ends it once the balls are
  // given; what a stop leaves waits for the next start).
  auto draw_once = [&](Child& station) {
    station.send(card + "\n");
    return station.wait_for_next(kPromptEnd, 1) &&
           eventually([&] { return outbox_size(fresh_dir) == "0"; }, 5000);
  };
  {
    // A draw the station was told of, made on node_a before it dies.
    Child station(TEEVEND_BIN, fresh_dir.path());
    ASSERT_TRUE(station.wait_for_next(kPromptEnd)) << station.output();
    ASSERT_TRUE(draw_once(station)) << station.output();
    EXPECT_EQ(count(station.output(), "BALLS LEFT ON CARD: 999\r\n"), 1) << station.output();
    station.close_input();
    EXPECT_EQ(testing::exit_code(station.wait()), 0);
  }

  // The run is under way on node_a; then its machine dies.
  ASSERT_TRUE(eventually([&] { return claims(0) >= 60; }));
  const std::int64_t killed_at = monotonic_ns();
  pair.kill_node(0);
  ASSERT_TRUE(pair.wait_for({"", "wait_primary/wait_primary"}, 60000)) << pair.state(1) << "\n"
                                                                       << pair.logs();
  const std::int64_t promoted_at = monotonic_ns();
  // Every outbox delivered to node_b, every station told it answers again.
  EXPECT_TRUE(eventually([&] {
    for (auto& s : stations) {
      if (outbox_size(s->dir) != "0") return false;
      if (count(s->dir.read("stderr.txt"), "registry: it answers again") == 0) return false;
    }
    return true;
  }));
  const std::int64_t delivered_at = monotonic_ns();
  // node_b writes alone now: a claim answered is on one server only.
  {
    RunResult alone = status_of(owner);
    EXPECT_EQ(alone.status, 0) << alone.err;
    EXPECT_EQ(count(alone.err, kNoSyncStandby), 1) << alone.err;
  }

  // The old primary started again as it was, while a station connects
  // afresh again and again and a watch asks node_a, as a station's libpq
  // does, whether it takes writes.
  std::atomic<bool> back{false};
  std::atomic<long> writable{0}, asked{0};
  std::thread watch([&] {
    const std::string conninfo = pair.node_conninfo(0, kDb, "station") +
                                 " target_session_attrs=read-write connect_timeout=2";
    while (!back) {
      std::unique_ptr<PgConnection> conn;
      if (PgConnection::connect({conninfo, "teevend-test"}, monotonic_ns() + 2'000'000'000, &conn)
              .ok()) {
        ++writable;
      }
      ++asked;
      testing::sleep_ms(10);
    }
  });
  long fresh_runs = 0;
  std::thread fresh([&] {
    for (int i = 0; !back; ++i) {
      Child station(TEEVEND_BIN, fresh_dir.path());
      if (!station.wait_for(kPromptEnd)) break;
      const std::string ticket = testing::ticket(100000 + i, 'N');
      station.send(ticket + "\n");
      if (!station.wait_for_next(kPromptEnd, 2) || !draw_once(station)) break;
      station.close_input();
      station.wait();
      ++fresh_runs;
      testing::sleep_ms(100);
    }
  });
  const std::int64_t restarted_at = monotonic_ns();
  pair.start_node(0);
  const bool rejoined = pair.wait_for({"secondary/secondary", "primary/primary"}, 60000);
  const std::int64_t rejoined_at = monotonic_ns();
  back = true;
  watch.join();
  fresh.join();
  EXPECT_TRUE(rejoined) << pair.state(0) << ", " << pair.state(1) << "\n" << pair.logs();
  EXPECT_EQ(writable, 0) << "of " << asked << " connections to the old primary";
  EXPECT_GT(asked, 0);
  EXPECT_GT(fresh_runs, 0);
  EXPECT_EQ(pair.value(0, "postgres", test_sql::in_recovery), "t");
  // Synchronous again: node_b names node_a, and node_a streams.
  EXPECT_EQ(synchronous(1), "1");
  {
    RunResult whole = status_of(owner);
    EXPECT_EQ(whole.status, 0) << whole.err;
    EXPECT_EQ(count(whole.err, kNoSyncStandby), 0) << whole.err;
  }
  // The stations go on a little on the pair made whole again.
  const long before = claims(1);
  EXPECT_TRUE(eventually([&] { return claims(1) >= before + 30; }));
  stop_all();
  for (auto& s : stations) {
    s->child->close_input();
    EXPECT_EQ(testing::exit_code(s->child->wait()), 0) << s->name;
  }

  // node_b holds every claim; node_a, its standby, the same ones.
  std::map<std::string, std::string> holder;
  for (const auto& row : pair.query(1, kDb, test_sql::claims_rows)) {
    holder[row[0]] = row[1];
  }
  EXPECT_TRUE(eventually([&] { return claims(0) == static_cast<long>(holder.size()); }));
  std::map<std::string, std::set<std::string>> others;
  for (const auto& row : pair.query(1, kDb, test_sql::double_uses_rows)) {
    EXPECT_EQ(holder[row[0]], row[1]) << row[0];
    others[row[0]].insert(row[2]);
  }
  std::map<std::string, std::set<std::string>> given;
  long scans = 0, twice = 0;
  std::int64_t longest_ns = 0;
  for (auto& s : stations) {
    SCOPED_TRACE(s->name);
    EXPECT_FALSE(s->stuck) << s->child->output();
    EXPECT_LE(s->longest_ns, std::int64_t{kTimeoutS} * 1'000'000'000 + kSlackNs);
    longest_ns = std::max(longest_ns, s->longest_ns);
    scans += s->scans;
    EXPECT_EQ(outbox_size(s->dir), "0");
    for (const testing::AuditRow& r : testing::audit_rows(s->dir.path())) {
      if (r.kind != "ticket_honoured") continue;
      EXPECT_TRUE(given[r.token.value_or("")].insert(s->name).second) << *r.token;
    }
  }
  for (const testing::AuditRow& r : testing::audit_rows(fresh_dir.path())) {
    if (r.kind == "ticket_honoured") given[r.token.value_or("")].insert("fresh");
  }
  EXPECT_EQ(outbox_size(fresh_dir), "0");
  for (const auto& [ticket, at] : given) {
    SCOPED_TRACE(ticket);
    ASSERT_EQ(holder.count(ticket), 1u);
    EXPECT_EQ(at.count(holder[ticket]), 1u) << holder[ticket];
    std::set<std::string> rest = at;
    rest.erase(holder[ticket]);
    EXPECT_EQ(others[ticket], rest);
    // Only a station on its log, while the registry was away.
    for (const std::string& other : rest) EXPECT_EQ(other.rfind("log-", 0), 0u) << other;
    if (at.size() > 1) ++twice;
  }
  EXPECT_EQ(holder.size(), given.size());
  // Every draw the fresh station was told of is on node_b (and on node_a,
  // its standby), the card's balance the sum of its ledger there.
  long told = 0;
  for (const testing::AuditRow& r : testing::audit_rows(fresh_dir.path())) {
    if (r.kind == "ball_card_drawn") ++told;
  }
  EXPECT_GT(told, 1);
  auto drawn_rows = [&](int node) {
    return pair.value_of(node, kDb, test_sql::count_draws_of_card, {card});
  };
  EXPECT_GE(std::stol(drawn_rows(1)), told);
  EXPECT_TRUE(eventually([&] { return drawn_rows(0) == drawn_rows(1); }));
  EXPECT_EQ(pair.value_of(1, kDb, test_sql::card_balance_is_sum, {card}), "t");
  auto ms = [](std::int64_t ns) { return std::to_string(ns / 1'000'000) + " ms"; };
  std::cout << "[ figures  ] " << scans << " scans, " << holder.size() << " claims, " << twice
            << " double uses (offline), longest scan " << ms(longest_ns) << "; formed in "
            << ms(formed - began) << ", killed to promoted " << ms(promoted_at - killed_at)
            << ", promoted to every outbox delivered " << ms(delivered_at - promoted_at)
            << ", started again to a standby " << ms(rejoined_at - restarted_at) << " (" << asked
            << " connections to it, none that writes; " << fresh_runs << " fresh starts)\n";
}

}  // namespace
}  // namespace teevend
