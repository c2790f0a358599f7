// Stations whose registry is a primary and its synchronous standby, both
// listed in the connection string (target_session_attrs=read-write): the
// primary ends in the middle of a run (an immediate stop, a SIGKILL of its
// postmaster) and the standby is promoted; a standby not yet promoted, which
// answers but does not write; the owner's tools on the promoted server.
// Each test starts a pair of private servers of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "tests/sql_text.h"
#include "tests/support/audit_db.h"
#include "tests/support/child.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/standby_pair.h"
#include "tests/support/tickets.h"

namespace teevend {
namespace {

using testing::Child;
using testing::count;
using testing::eventually;
using testing::PostgresServer;
using testing::RunResult;
using testing::StandbyPair;
using testing::TempDir;

const char kPromptEnd[] = "e.g. 1 or 10 digits ==>";
const char kOffline[] = "ERROR: TICKET REGISTRY OFFLINE! NOTHING DISPENSED\r\n";
const char kDb[] = "range";
constexpr int kTimeoutS = 1;  // each station's registry.timeout
// What a scan may take beyond registry.timeout: the dispensing itself, on
// the virtual clock, and a loaded machine.
constexpr std::int64_t kSlackNs = 750'000'000;

std::string outbox_size(const TempDir& dir) {
  return testing::audit_query(dir.path(), test_sql::count_outbox);
}

// A registry on the pair's primary, with stations `names` added for the
// role station.
void make_range(StandbyPair& pair, const std::vector<std::string>& names) {
  pair.primary().make_registry(kDb, TEEVEND_REGISTRY_BIN);
  for (const std::string& name : names) {
    pair.primary().query(kDb, test_sql::add_pooled_station, {name}, PostgresServer::kOwner);
  }
  // A commit waits until the standby has it on disk, not until it has
  // applied it: the standby serves the role and the registry only then.
  const std::string lsn = pair.primary().value("postgres", test_sql::current_wal);
  if (!eventually([&] {
        return pair.standby().value_of("postgres", test_sql::replayed_up_to, {lsn}) == "t";
      })) {
    throw std::runtime_error("the standby does not apply what the primary wrote");
  }
}

void set_up_station(const TempDir& dir, const std::string& registry, const std::string& name,
                    bool refuse) {
  dir.write("TEEVEND.CFG",
            "port = sim\nclock = virtual\nsim.reload = 0\n"
            "sim.balls = 1000000 1000000 1000000 1000000\nregistry = " +
                registry + "\nstation = " + name + "\nregistry.timeout = " +
                std::to_string(kTimeoutS) + (refuse ? "\nregistry.offline = refuse\n" : "\n"));
}

// A station that scans tickets of a shared pool, in an order of its own,
// one after the other as a queue of customers does, until it is told to stop.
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
      testing::sleep_ms(5);
    }
  }
};

// How the primary fails: an immediate stop, a SIGKILL of its postmaster,
// or an immediate stop while its standby is away, so that every commit
// meanwhile waits for the standby in vain (the standby started again later,
// without what the primary committed alone).
enum class Failure { stop_immediate, kill_postmaster, standby_away };

const char* name_of(Failure f) {
  switch (f) {
    case Failure::stop_immediate:
      return "StopImmediate";
    case Failure::kill_postmaster:
      return "KillPostmaster";
    case Failure::standby_away:
      break;
  }
  return "StandbyAwayFirst";
}

void PrintTo(Failure f, std::ostream* os) {
  *os << name_of(f);
}

class Failover : public ::testing::TestWithParam<Failure> {};

// Four stations scan the same tickets, two that follow their log while the
// registry is away and two that refuse; the primary fails in the middle and
// the standby is promoted. Afterwards the new primary holds every claim a
// station was told about and every claim queued meanwhile; a ticket given
// at more than one station is a double use it recorded, made only by
// stations that followed their log while it was away.
TEST_P(Failover, TheStandbyTakesOverAndNoTicketIsGivenTwiceUnrecorded) {
  StandbyPair pair;
  const std::vector<std::string> names = {"log-1", "log-2", "refuse-1", "refuse-2"};
  make_range(pair, names);
  const std::string registry = pair.conninfo(kDb, "station");
  // A ball card, and a station that draws on it before the failure.
  const std::string card = "BCDFGHJKLNPRSTVX";
  pair.primary().query(kDb, test_sql::issue_card, {card, "3", "40", std::nullopt},
                       PostgresServer::kOwner);
  pair.primary().query(kDb, test_sql::card_issued_in_ledger, {card, "40"}, PostgresServer::kOwner);
  pair.primary().query(kDb, test_sql::add_pooled_station, {"card-1"}, PostgresServer::kOwner);
  std::vector<std::string> pool;
  for (int i = 0; i < 1200; ++i) pool.push_back(testing::ticket(i, 'F'));
  std::vector<std::unique_ptr<Scanner>> stations;
  std::mt19937 rng(21);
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
  auto claims = [&](PostgresServer& server) {
    return std::stol(server.value(kDb, test_sql::count_claims));
  };
  auto stop_all = [&] {
    stop = true;
    for (auto& s : stations) {
      if (s->thread.joinable()) s->thread.join();
    }
  };
  // Also when a step fails and the test ends early.
  struct JoinAll {
    decltype(stop_all)& then;
    ~JoinAll() { then(); }
  } join_all{stop_all};

  // The run is well under way on the primary; a card's draw told to its station.
  ASSERT_TRUE(eventually([&] { return claims(pair.primary()) >= 60; }));
  TempDir card_station;
  set_up_station(card_station, registry, "card-1", true);
  {
    Child drawing(TEEVEND_BIN, card_station.path());
    ASSERT_TRUE(drawing.wait_for(kPromptEnd)) << drawing.output();
    drawing.send(card + "\n");
    ASSERT_TRUE(drawing.wait_for_next(kPromptEnd, 2)) << drawing.output();
    EXPECT_NE(drawing.output().find("BALLS LEFT ON CARD: 37\r\n"), std::string::npos)
        << drawing.output();
    drawing.close_input();
    EXPECT_EQ(testing::exit_code(drawing.wait()), 0);
  }
  // Meanwhile the stations go on: those on their log queue their claims,
  // those that refuse record each refusal (their own threads read what they
  // show).
  auto offline_twice = [&] {
    for (auto& s : stations) {
      const std::string n =
          s->refuse ? testing::audit_query(s->dir.path(), test_sql::count_offline_events)
                    : outbox_size(s->dir);
      if (std::stol(n) < 2) return false;
    }
    return true;
  };
  bool queued = true;
  if (GetParam() == Failure::standby_away) {
    pair.standby().stop();
    // Every commit now waits for the standby: no claim is answered in time.
    queued = eventually(offline_twice);
    std::cout << "[ figures  ] stations' sessions waiting on the primary: "
              << pair.primary().value("postgres", test_sql::station_sessions_active) << "\n";
  }
  const std::int64_t failed_at = monotonic_ns();
  if (GetParam() == Failure::kill_postmaster) {
    pair.primary().kill_postmaster();
  } else {
    pair.primary().stop_now();
  }
  if (GetParam() == Failure::standby_away) {
    pair.standby().start();
  } else {
    queued = eventually(offline_twice);
  }
  pair.standby().promote();
  const std::int64_t promoted_at = monotonic_ns();
  // Every outbox delivered, every station told the registry is back.
  bool delivered = eventually([&] {
    for (auto& s : stations) {
      if (outbox_size(s->dir) != "0") return false;
      if (count(s->dir.read("stderr.txt"), "registry: it answers again") == 0) return false;
    }
    return true;
  });
  const std::int64_t delivered_at = monotonic_ns();
  stop_all();
  EXPECT_TRUE(queued);
  EXPECT_TRUE(delivered);
  for (auto& s : stations) {
    s->child->close_input();
    EXPECT_EQ(testing::exit_code(s->child->wait()), 0) << s->name;
  }

  PostgresServer& now = pair.standby();
  // The draw the station was told of survived the failover.
  EXPECT_EQ(now.value(kDb, test_sql::card_draw_in_full), "37 card-1 -3");
  // Who holds each claim, and who else gave the ticket (a double use).
  std::map<std::string, std::string> holder;
  for (const auto& row : now.query(kDb, test_sql::claims_rows)) {
    holder[row[0]] = row[1];
  }
  std::map<std::string, std::set<std::string>> others;
  for (const auto& row : now.query(kDb, test_sql::double_uses_rows)) {
    EXPECT_EQ(holder[row[0]], row[1]) << row[0];
    others[row[0]].insert(row[2]);
  }
  std::map<std::string, std::set<std::string>> given;  // ticket: the stations that gave it
  long longest_ns = 0, scans = 0, honoured = 0;
  for (auto& s : stations) {
    SCOPED_TRACE(s->name);
    EXPECT_FALSE(s->stuck) << s->child->output();
    EXPECT_LE(s->longest_ns, std::int64_t{kTimeoutS} * 1'000'000'000 + kSlackNs);
    longest_ns = std::max<long>(longest_ns, s->longest_ns);
    scans += s->scans;
    // Every ticket it honoured, as its audit record tells (its log keeps
    // the last 1000 only).
    for (const testing::AuditRow& r : testing::audit_rows(s->dir.path())) {
      if (r.kind != "ticket_honoured") continue;
      ++honoured;
      EXPECT_TRUE(given[r.token.value_or("")].insert(s->name).second) << *r.token;
    }
    // Told that the registry is away at the scans and by the worker that
    // delivers the outbox, each once; and once, by either, that it answers
    // again.
    const std::string err = s->dir.read("stderr.txt");
    EXPECT_EQ(count(err, s->refuse ? "; tickets are refused until it answers"
                                   : "; the ticket log decides alone, claims wait in the outbox"),
              1)
        << err;
    EXPECT_EQ(count(err, "registry: it answers again"), 1) << err;
    EXPECT_LE(count(err, "; the outbox waits for it"), 1) << err;
    EXPECT_EQ(count(err, "answers again"), 1) << err;
  }
  long twice = 0;
  for (const auto& [ticket, at] : given) {
    SCOPED_TRACE(ticket);
    // On the new primary: held by one of the stations that gave it, the
    // others each a double use of it.
    ASSERT_EQ(holder.count(ticket), 1u);
    EXPECT_EQ(at.count(holder[ticket]), 1u) << holder[ticket];
    std::set<std::string> rest = at;
    rest.erase(holder[ticket]);
    EXPECT_EQ(others[ticket], rest);
    // Only a station that followed its log while the registry was away.
    for (const std::string& other : rest) EXPECT_EQ(other.rfind("log-", 0), 0u) << other;
    if (at.size() > 1) ++twice;
  }
  // Nothing else: a claim whose answer was lost at a station that refused
  // the ticket is taken back.
  EXPECT_EQ(holder.size(), given.size());
  std::cout << "[ figures  ] " << scans << " scans, " << honoured << " honoured, " << holder.size()
            << " claims, " << twice << " double uses (offline); longest scan "
            << longest_ns / 1'000'000 << " ms; primary down to promoted "
            << (promoted_at - failed_at) / 1'000'000 << " ms; promoted to every outbox delivered "
            << (delivered_at - promoted_at) / 1'000'000 << " ms\n";
}

INSTANTIATE_TEST_SUITE_P(Primary, Failover,
                         ::testing::Values(Failure::stop_immediate, Failure::kill_postmaster,
                                           Failure::standby_away),
                         [](const ::testing::TestParamInfo<Failure>& info) {
                           return std::string(name_of(info.param));
                         });

// One scan at a station of its own folder: what it showed, and how long
// the scan took.
struct Scan {
  std::string out, err;
  std::int64_t took_ns = 0;
};

Scan scan_once(const TempDir& dir, const std::string& ticket) {
  Scan r;
  Child station(TEEVEND_BIN, dir.path());
  EXPECT_TRUE(station.wait_for(kPromptEnd)) << station.output();
  std::int64_t start = monotonic_ns();
  station.send(ticket + "\n");
  EXPECT_TRUE(station.wait_for_next(kPromptEnd, 2)) << station.output();
  r.took_ns = monotonic_ns() - start;
  station.close_input();
  EXPECT_EQ(testing::exit_code(station.wait()), 0);
  r.out = station.output();
  r.err = dir.read("stderr.txt");
  return r;
}

RunResult registry_tool(const std::string& conninfo, std::vector<std::string> args) {
  args.insert(args.begin(), {"--registry", conninfo});
  return testing::run_program(TEEVEND_REGISTRY_BIN, TempDir().path(), "", {.args = args});
}

// Servers that answer but do not write (the primary read-only or gone, the
// standby not yet promoted): the station says so plainly and follows its
// offline rule at once; nothing is claimed. Once the standby is promoted,
// the owner's tools and the stations work on it with the same connection
// strings.
TEST(FailoverStandby, NoServerThatWritesIsOfflineAndThePromotedOneServesTheTools) {
  StandbyPair pair;
  make_range(pair, {"till", "stern"});
  const std::string both = pair.conninfo(kDb, "station");
  const std::string owner = pair.conninfo(kDb, PostgresServer::kOwner);
  TempDir till, stern;
  set_up_station(till, both, "till", false);
  set_up_station(stern, both, "stern", true);
  // A ball card issued on the primary, topped up on the promoted standby
  // below: its ledger went over whole.
  RunResult card_issued = registry_tool(owner, {"card", "issue", "--balance", "10", "--draw", "2"});
  ASSERT_EQ(card_issued.status, 0) << card_issued.err;
  const std::string card = testing::split_lines(card_issued.out).at(0);
  struct Case {
    const char* what;
    void (*before)(StandbyPair&);
    bool standby_alone;  // the standby's name only, without target_session_attrs
    const char* told;
  };
  const Case cases[] = {
      {"both answer, neither writes",
       [](StandbyPair& p) {
         p.primary().query("postgres", test_sql::server_read_only);
         p.primary().query("postgres", test_sql::reload_settings);
         ASSERT_TRUE(eventually(
             [&] { return p.primary().value("postgres", test_sql::show_read_only) == "on"; }));
       },
       false,
       "registry: connect: no server that answers takes writes (a standby not yet "
       "promoted?): "},
      {"the primary gone, the standby not promoted", [](StandbyPair& p) { p.primary().stop_now(); },
       false,
       "registry: connect: no server that answers takes writes (a standby not yet "
       "promoted?): "},
      {"the standby alone, read-only sessions taken", [](StandbyPair&) {}, true,
       "registry: claim: the server does not take writes (a standby?): cannot execute "},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.before(pair);
    for (const TempDir* dir : {&till, &stern}) {
      const bool refuse = dir == &stern;
      set_up_station(*dir, c.standby_alone ? pair.standby().conninfo(kDb, "station") : both,
                     refuse ? "stern" : "till", refuse);
      const std::string ticket = testing::ticket(10 * ++n + 1, 'R');
      dir->write("stderr.txt", "");
      Scan r = scan_once(*dir, ticket);
      EXPECT_LE(r.took_ns, std::int64_t{kTimeoutS} * 1'000'000'000 + kSlackNs);
      // At the scan, and by the worker that finds the outbox waiting.
      EXPECT_GE(count(r.err, c.told), 1) << r.err;
      EXPECT_EQ(count(r.err, refuse ? "; tickets are refused until it answers"
                                    : "; the ticket log decides alone, claims wait in the outbox"),
                1)
          << r.err;
      EXPECT_EQ(count(r.out, "Dispensing"), refuse ? 0 : 1) << r.out;
      EXPECT_EQ(count(r.out, kOffline), refuse ? 1 : 0) << r.out;
      EXPECT_EQ(pair.standby().value_of(kDb, test_sql::count_claims_of_ticket, {ticket}), "0");
    }
    EXPECT_EQ(outbox_size(till), std::to_string(n / 2));
    if (!c.standby_alone) {
      // The owner's tools say the same, and end.
      RunResult status = registry_tool(owner, {"status"});
      EXPECT_EQ(status.status, 1) << status.out;
      EXPECT_EQ(count(status.err, "no server that answers takes writes"), 1) << status.err;
    }
  }

  pair.standby().promote();
  set_up_station(till, both, "till", false);
  set_up_station(stern, both, "stern", true);
  RunResult init = registry_tool(owner, {"init"});
  EXPECT_EQ(init.status, 0) << init.err;
  RunResult issued = registry_tool(owner, {"issue", "--balls", "2", "--count", "2"});
  ASSERT_EQ(issued.status, 0) << issued.err;
  std::vector<std::string> fresh = testing::split_lines(issued.out);
  ASSERT_EQ(fresh.size(), 2u);
  EXPECT_EQ(pair.standby().value(kDb, test_sql::count_issued), "2");
  RunResult topped = registry_tool(owner, {"card", "top-up", card, "--balls", "5"});
  EXPECT_EQ(topped.status, 0) << topped.err;
  EXPECT_EQ(pair.standby().value(kDb, test_sql::ledger_rows), "issued 10, topped_up 5");
  EXPECT_EQ(pair.standby().value(kDb, test_sql::card_balance_only), "15");
  // The station on its log meanwhile delivers what it honoured; both claim.
  {
    Child at_till(TEEVEND_BIN, till.path());
    ASSERT_TRUE(at_till.wait_for(kPromptEnd)) << at_till.output();
    at_till.send(fresh[0] + "\n");
    ASSERT_TRUE(at_till.wait_for_next(kPromptEnd, 2)) << at_till.output();
    EXPECT_EQ(count(at_till.output(), "Dispensing all 2 ball(s) requested."), 1)
        << at_till.output();
    EXPECT_TRUE(eventually([&] { return outbox_size(till) == "0"; }));
    at_till.close_input();
    EXPECT_EQ(testing::exit_code(at_till.wait()), 0);
  }
  Scan at_stern = scan_once(stern, fresh[1]);
  EXPECT_EQ(count(at_stern.out, "Dispensing all 2 ball(s) requested."), 1) << at_stern.out;
  Scan again = scan_once(stern, fresh[0]);
  EXPECT_EQ(count(again.out, "ERROR: TICKET ALREADY SCANNED!\r\n"), 1) << again.out;
  EXPECT_EQ(pair.standby().value(kDb, test_sql::stations_of_all_claims),
            "stern till till till till");
  RunResult status = registry_tool(owner, {"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(count(status.out, "Stations: 2\n"), 1) << status.out;
  RunResult report = testing::run_program(
      TEEVEND_REPORT_BIN, TempDir().path(), "",
      {.args = {"--range", "--registry", owner, "--from", local_day(calendar_ms())}});
  EXPECT_EQ(report.status, 0) << report.err;
  EXPECT_EQ(count(report.out, "Station till\n"), 1) << report.out;
  EXPECT_EQ(count(report.out, "Station stern\n"), 1) << report.out;
}

// `teevend-registry status` warns on standard error, and still ends with
// 0, while the registry's primary answers claims no standby has, or has
// none to answer them with; not on a pair whose standby streams as
// synchronous, nor on a standby itself, nor where the login cannot see
// whether its standbys are synchronous.
TEST(FailoverStandby, StatusWarnsWhileThePrimaryHasNoSynchronousStandby) {
  StandbyPair pair;
  make_range(pair, {"till"});
  // The owner may see whether the standbys stream as synchronous, as
  // README has it; the station's login may not.
  pair.primary().query("postgres", testing::with_identifier(test_sql::grant_read_all_stats, "role",
                                                            PostgresServer::kOwner));
  PostgresServer single;
  single.make_registry(kDb, TEEVEND_REGISTRY_BIN);
  const std::string lacks =
      "teevend-registry: warning: the registry's primary has no synchronous standby";
  const std::string waits = "): every claim waits for one, and the stations work offline\n";
  auto reload = [&](const std::string& setting) {
    pair.primary().query("postgres", setting);
    pair.primary().query("postgres", test_sql::reload_settings);
  };
  auto sync_state = [&] { return pair.primary().value("postgres", test_sql::sync_states); };
  struct Case {
    const char* what;
    std::function<void()> before;
    std::string conninfo;
    std::string err;
  };
  const Case cases[] = {
      {"the pair whole, the owner", [] {}, pair.conninfo(kDb, PostgresServer::kOwner), ""},
      {"the pair whole, the station's login", [] {}, pair.conninfo(kDb, "station"), ""},
      {"the standby itself", [] {}, pair.standby().conninfo(kDb, PostgresServer::kOwner), ""},
      {"a server without a standby", [] {}, single.conninfo(kDb, PostgresServer::kOwner),
       lacks + " (synchronous_standby_names is empty): a claim answered now is on this server "
               "alone, and a failover may lose it\n"},
      {"commits that wait for no standby",
       [&] {
         reload(test_sql::commits_wait_for_no_standby);
         ASSERT_TRUE(eventually([&] {
           return pair.primary().value("postgres", test_sql::show_synchronous_commit) == "local";
         }));
       },
       pair.conninfo(kDb, PostgresServer::kOwner),
       lacks + " (synchronous_commit is local): a claim is answered before any standby has it, and "
               "a failover may lose it\n"},
      {"a standby that streams but is not the one named, the station's login, which cannot see it",
       [&] {
         reload(test_sql::commits_wait_for_standby);
         reload(testing::with_value(test_sql::name_synchronous_standby, "standby", "standby_b"));
         ASSERT_TRUE(eventually([&] { return sync_state() == "async"; })) << sync_state();
       },
       pair.conninfo(kDb, "station"), ""},
      {"the same, the owner, who may see it", [] {}, pair.conninfo(kDb, PostgresServer::kOwner),
       lacks +
           " streaming (synchronous_standby_names is 'standby_b', 1 connected, none of them "
           "synchronous" +
           waits},
      {"the standby away, the owner",
       [&] {
         reload(testing::with_value(test_sql::name_synchronous_standby, "standby",
                                    StandbyPair::kStandbyName));
         pair.standby().stop();
         ASSERT_TRUE(eventually([&] { return sync_state() == "<null>"; })) << sync_state();
       },
       pair.conninfo(kDb, PostgresServer::kOwner),
       lacks + " streaming (synchronous_standby_names is 'standby_a', no standby connected" +
           waits},
      {"the same, the station's login", [] {}, pair.conninfo(kDb, "station"),
       lacks + " streaming (synchronous_standby_names is 'standby_a', no standby connected" +
           waits},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.before();
    RunResult status = registry_tool(c.conninfo, {"status"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(status.err, c.err);
    EXPECT_EQ(count(status.out, "Double uses: 0\n"), 1) << status.out;
  }
}

}  // namespace
}  // namespace teevend
