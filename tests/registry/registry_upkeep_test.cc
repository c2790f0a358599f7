// The registry's own retention, `teevend-registry prune`, against a real
// PostgreSQL server of the test program's own: old events removed, issued
// tickets expired long ago moved to the archive with their claims, a used
// ticket still used after the move, the station role kept out, and stations
// claiming in time while it runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/pg.h"
#include "platform/posix.h"
#include "registry/registry.h"
#include "registry/upkeep.h"
#include "tests/sql_text.h"
#include "tests/support/child.h"
#include "tests/support/postgres.h"
#include "tests/support/scratch_dir.h"

namespace teevend {
namespace {

using testing::PostgresServer;
using testing::RunResult;
using testing::TempDir;

constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kSecond = 1'000 * kMs;
constexpr std::int64_t kAt = 1'766'000'000'123;  // a claim's time, Unix ms

std::int64_t in(std::int64_t ns) {
  return monotonic_ns() + ns;
}

PostgresServer& server() {
  return PostgresServer::shared();
}

// A registry of its own on the shared server, with the stations range-1 to
// range-3 added for the role station.
class UpkeepTest : public ::testing::Test {
 protected:
  UpkeepTest() {
    static int n = 0;
    db = "upkeep" + std::to_string(++n) + "_" + std::to_string(getpid());
    server().make_registry(db, TEEVEND_REGISTRY_BIN);
    owner(test_sql::add_three_ranges);
  }

  std::vector<std::vector<std::string>> owner(const std::string& sql, const PgParams& params = {}) {
    return server().query(db, sql, params, PostgresServer::kOwner);
  }
  std::string owner_value(const std::string& sql, const PgParams& params = {}) {
    auto rows = owner(sql, params);
    return rows.empty() || rows[0].empty() ? "<none>" : rows[0][0];
  }
  std::unique_ptr<Registry> station(const std::string& name) {
    return std::make_unique<Registry>(server().conninfo(db, "station"), name);
  }
  RunResult registry(const std::string& user, std::vector<std::string> args) {
    TempDir here;
    args.insert(args.begin(), {"--registry", server().conninfo(db, user)});
    return testing::run_program(TEEVEND_REGISTRY_BIN, here.path(), "", {.args = args});
  }
  RunResult prune(std::vector<std::string> args) {
    args.insert(args.begin(), "prune");
    return registry(PostgresServer::kOwner, args);
  }

  std::string db;
};

// The parameters of test_sql::add_events_aged: `count` events of range-1
// (ids from `first_id`), `age` before the registry's now (an SQL interval).
PgParams events_aged(const std::string& age, int first_id, int count) {
  return {age, std::to_string(first_id), std::to_string(first_id + count - 1)};
}

TEST_F(UpkeepTest, PruneRemovesTheEventsOlderThanNDaysAndNothingYounger) {
  struct Case {
    const char* age;
    int count;
    bool removed;
  };
  // More old events than one batch holds, so that it takes several.
  const Case cases[] = {
      {"400 days", 2 * kEventsPerBatch + 7, true},
      {"30 days 1 minute", 3, true},
      {"29 days 23 hours 59 minutes", 4, false},
      {"1 hour", 5, false},
      {"-1 minute", 1, false},  // a station's clock a little ahead
  };
  int id = 1;
  int young = 0, old = 0;
  for (const Case& c : cases) {
    owner(test_sql::add_events_aged, events_aged(c.age, id, c.count));
    id += c.count;
    (c.removed ? old : young) += c.count;
  }
  RunResult r = prune({"--events-days", "30"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "Events older than 30 days removed: " + std::to_string(old) + "\n");
  EXPECT_EQ(owner_value(test_sql::count_events), std::to_string(young));
  EXPECT_EQ(owner_value(test_sql::count_events_older_than_30_days), "0");
  // Nothing is left to remove; the tickets are not touched without their option.
  owner(test_sql::issue_expired_5_years_ago);
  RunResult again = prune({"--events-days", "30"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "Events older than 30 days removed: 0\n");
  EXPECT_EQ(owner_value(test_sql::count_issued), "1");
}

// The tickets of the archive's test, their claims, and what a station is
// told of each after the move.
TEST_F(UpkeepTest, TicketsExpiredLongAgoMoveWithTheirClaimsAndAUsedTicketStaysUsed) {
  owner(test_sql::issue_old_and_recent);  // not expired
  owner(test_sql::claims_old_and_recent, {std::to_string(kAt)});
  RunResult r = prune({"--issued-expired-days", "30"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "Issued tickets expired more than 30 days ago moved to the archive: 3 (2 of them "
            "claimed)\n");
  EXPECT_EQ(owner_value(test_sql::claimed_tickets), "ANYTICKET1 USEDRECNT1 USEDVALID1");
  EXPECT_EQ(owner_value(test_sql::issued_tickets), "USEDRECNT1 USEDVALID1");
  EXPECT_EQ(owner_value(test_sql::archive_in_full),
            "LOSTOLDTK1:range-2:" + owner_value(test_sql::archived_claim_time, {"LOSTOLDTK1"}) +
                ":not_dispensed UNUSEDOLD1:-:-:- USEDOLDTK1:range-1:" + std::to_string(kAt) +
                ":dispensed");
  // A claim never dispensed is still to be made good, as status shows it.
  EXPECT_EQ(server().value(db, test_sql::not_dispensed_claims, "station"), "range-2:LOSTOLDTK1:1");

  // Each claim function, at each setting, after the move.
  auto r1 = station("range-1");
  auto r2 = station("range-2");
  struct Case {
    const char* what;
    Registry* who;
    const char* ticket;
    bool issued_required;
    std::int64_t at;
    ClaimResult expected;
  };
  const Case cases[] = {
      {"a used ticket, any ticket taken", r2.get(), "USEDOLDTK1", false, kAt + 1,
       ClaimResult::already_claimed},
      {"a used ticket, issued required", r2.get(), "USEDOLDTK1", true, kAt + 2,
       ClaimResult::already_claimed},
      {"its holder's own claim made again", r1.get(), "USEDOLDTK1", false, kAt,
       ClaimResult::claimed},
      {"an unused ticket, issued required", r2.get(), "UNUSEDOLD1", true, kAt + 3,
       ClaimResult::expired},
      {"an unused ticket, any ticket taken: as before the move", r2.get(), "UNUSEDOLD1", false,
       kAt + 4, ClaimResult::claimed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string why;
    ClaimOwner holder;
    EXPECT_EQ(c.who->claim(c.ticket, 1, c.at, c.issued_required, in(5 * kSecond), &why, &holder),
              c.expected)
        << why;
    if (c.expected == ClaimResult::already_claimed) {
      EXPECT_EQ(holder.station, "range-1");
      EXPECT_EQ(holder.at_ms, kAt);
    }
  }
  // A claim made offline and delivered later is a double use, recorded.
  std::string why;
  ClaimOwner holder;
  EXPECT_EQ(r2->deliver_claim("USEDOLDTK1", 1, kAt + 5, in(5 * kSecond), &why, &holder),
            ClaimResult::already_claimed)
      << why;
  EXPECT_EQ(holder.station, "range-1");
  // A log that holds it, checked: the double use of a third station.
  auto r3 = station("range-3");
  std::vector<Reconciled> found;
  ASSERT_TRUE(r3->reconcile({"USEDOLDTK1"}, kAt + 6, &found, in(5 * kSecond)).ok());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].kind, Reconciled::double_use);
  EXPECT_EQ(found[0].holder, "range-1");
  // Its holder's log holding it is nothing new; one that holds a claim
  // never dispensed tells that it was dispensed after all.
  r1->set_run(8);
  ASSERT_TRUE(r1->reconcile({"USEDOLDTK1"}, kAt + 7, &found, in(5 * kSecond)).ok());
  EXPECT_TRUE(found.empty());
  r2->set_run(8);
  ASSERT_TRUE(r2->reconcile({"LOSTOLDTK1", "UNUSEDOLD1"}, kAt + 7, &found, in(5 * kSecond)).ok());
  EXPECT_TRUE(found.empty());
  EXPECT_EQ(owner_value(test_sql::archived_state, {"LOSTOLDTK1"}), "dispensed");
  EXPECT_EQ(owner_value(test_sql::count_not_dispensed), "0");
  EXPECT_EQ(owner_value(test_sql::double_uses_of_usedoldtk1), "range-1/range-2 range-1/range-3");
  EXPECT_EQ(owner_value(test_sql::claims_of_moved_tickets), "UNUSEDOLD1:range-2");
  // Each station's claims held, in claims and the archive (those written
  // above among them).
  EXPECT_EQ(owner_value(test_sql::claims_of_stations_by_colon), "range-1:4 range-2:2 range-3:0");
  // A ticket of the archive is never issued again: the issuer draws anew.
  EXPECT_TRUE(owner(test_sql::issue_usedoldtk1_again).empty());
  // Run again, nothing more moves.
  RunResult again = prune({"--issued-expired-days", "30", "--events-days", "30"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out,
            "Events older than 30 days removed: 0\n"
            "Issued tickets expired more than 30 days ago moved to the archive: 0 (0 of them "
            "claimed)\n");
}

// A claim still open when its ticket moves to the archive (the station
// stopped between the claim and the log line, and prune ran before its next
// start): the check of the log at the next start finds it never dispensed,
// and a ticket the station's events tell it honoured counts as dispensed.
TEST_F(UpkeepTest, AnOpenClaimThatMovedToTheArchiveIsStillFoundAtTheNextStart) {
  owner(test_sql::issue_open_old);
  owner(test_sql::claims_open_old, {std::to_string(kAt)});
  RunResult r = prune({"--issued-expired-days", "30"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(owner_value(test_sql::count_claims), "0");

  auto r1 = station("range-1");
  r1->set_run(8);
  r1->set_record(1);
  RegistryEvent honoured;
  honoured.id = 1;
  honoured.at_ms = kAt + 1;
  honoured.day = "2025-12-17";
  honoured.kind = "ticket_honoured";
  honoured.token = "OPENGIVEN1";
  honoured.asked = 1;
  honoured.released = 1;
  honoured.hopper1 = 1;
  honoured.outcome = "complete";
  Status st = r1->add_events({honoured}, in(5 * kSecond));
  ASSERT_TRUE(st.ok()) << st.what;
  EXPECT_EQ(owner_value(test_sql::archived_state, {"OPENGIVEN1"}), "dispensed");

  std::vector<Reconciled> found;
  st = r1->reconcile({}, kAt + 10, &found, in(5 * kSecond));
  ASSERT_TRUE(st.ok()) << st.what;
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].ticket, "OPENLOST02");
  EXPECT_EQ(found[0].kind, Reconciled::not_dispensed);
  EXPECT_EQ(found[0].at_ms, kAt);
  EXPECT_EQ(owner_value(test_sql::archived_states),
            "OPENGIVEN1:dispensed OPENLOST02:not_dispensed OPENNOW001:open");
  // What status shows, as the station role reads it; found once.
  EXPECT_EQ(server().value(db, test_sql::not_dispensed_claims, "station"), "range-1:OPENLOST02:2");
  ASSERT_TRUE(r1->reconcile({}, kAt + 11, &found, in(5 * kSecond)).ok());
  EXPECT_TRUE(found.empty());
}

TEST_F(UpkeepTest, TheStationRoleCanRunNeither) {
  owner(test_sql::add_events_aged, events_aged("100 days", 1, 3));
  owner(test_sql::issue_expired_100_days_ago);
  for (const char* option : {"--events-days", "--issued-expired-days"}) {
    SCOPED_TRACE(option);
    RunResult r = registry("station", {"prune", option, "30"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("teevend-registry: registry: prune: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("permission denied"), std::string::npos) << r.err;
  }
  const char* refused[] = {
      test_sql::attacker_deletes_events,
      test_sql::delete_issued,
      test_sql::count_archive,
      test_sql::attacker_archives_ticket,
      test_sql::attacker_deletes_archive,
  };
  for (const char* sql : refused) {
    SCOPED_TRACE(sql);
    EXPECT_THROW(server().query(db, sql, {}, "station"), std::runtime_error);
  }
  EXPECT_EQ(owner_value(test_sql::count_events), "3");
  EXPECT_EQ(owner_value(test_sql::count_issued), "1");
}

TEST_F(UpkeepTest, InitUpgradesARegistryOfVersionThreeThatPruneRefusedBefore) {
  for (const std::string& sql : sql_statements(test_sql::back_to_version_three)) owner(sql);
  owner(test_sql::add_events_aged, events_aged("100 days", 1, 3));
  owner(test_sql::issue_expired_100_days_ago);
  owner(test_sql::claim_120_days_ago);
  RunResult early = prune({"--events-days", "30"});
  EXPECT_EQ(early.status, 1);
  EXPECT_EQ(early.out, "");
  EXPECT_NE(early.err.find("registry: prune: the schema is version 3, older than this "
                           "program's (" +
                           std::to_string(kRegistrySchemaVersion) +
                           "); upgrade it first with teevend-registry init"),
            std::string::npos)
      << early.err;
  EXPECT_EQ(owner_value(test_sql::count_events), "3");

  RunResult up = registry(PostgresServer::kOwner, {"init"});
  ASSERT_EQ(up.status, 0) << up.err;
  EXPECT_EQ(up.err, "teevend-registry: schema upgraded from version 3 to " +
                        std::to_string(kRegistrySchemaVersion) +
                        "\n"
                        "teevend-registry: the role station has what a station needs\n");
  EXPECT_EQ(up.out, "");
  EXPECT_EQ(owner_value(test_sql::schema_versions), std::to_string(kRegistrySchemaVersion));
  RunResult r = prune({"--events-days", "30", "--issued-expired-days", "30"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Events older than 30 days removed: 3\n"
            "Issued tickets expired more than 30 days ago moved to the archive: 1 (1 of them "
            "claimed)\n");
  std::string why;
  EXPECT_EQ(station("range-2")->claim("OLDISSUED1", 1, kAt, false, in(5 * kSecond), &why),
            ClaimResult::already_claimed)
      << why;
  // A schema newer than the program's is left alone.
  const std::string next = std::to_string(kRegistrySchemaVersion + 1);
  owner(test_sql::change_schema_version, {next});
  RunResult newer = prune({"--events-days", "30"});
  EXPECT_EQ(newer.status, 1);
  EXPECT_NE(
      newer.err.find("the schema is version " + next + ", newer than this program's (" +
                     std::to_string(kRegistrySchemaVersion) + "); use a newer teevend-registry"),
      std::string::npos)
      << newer.err;
}

// Stations claim on threads of their own, fresh tickets and old used ones
// that prune is moving, while prune removes and moves many rows: no claim
// waits near its time-out, each gets the answer it would get without prune.
TEST_F(UpkeepTest, StationsClaimingWhilePruneRunsAreAnsweredInTime) {
  constexpr int kOldUsed = 5000;
  owner(test_sql::add_events_aged, events_aged("90 days", 1, 100'000));
  owner(test_sql::add_events_aged, events_aged("1 day", 100'001, 1000));
  owner(test_sql::issue_old_used, {std::to_string(kOldUsed - 1)});
  owner(test_sql::claim_every_issued_long_ago);
  constexpr std::int64_t kTimeout = 2 * kSecond;  // registry.timeout's default
  struct Tally {
    int fresh = 0, old = 0, wrong = 0;
    std::int64_t slowest_ns = 0;
    std::string first_wrong;
  };
  const int kStations = 2;
  std::vector<Tally> tallies(kStations);
  std::atomic<bool> done{false};
  std::atomic<int> claims{0};
  std::vector<std::thread> stations;
  for (int s = 0; s < kStations; ++s) {
    stations.emplace_back([&, s] {
      auto me = station("range-" + std::to_string(s + 1));
      Tally& t = tallies[s];
      for (int i = 0; !done.load(); ++i) {
        const bool old = i % 2 == 1;
        char ticket[16];
        if (old) {
          std::snprintf(ticket, sizeof ticket, "OLDU%05d1", (i * 7 + s) % kOldUsed);
        } else {
          std::snprintf(ticket, sizeof ticket, "FRS%d%05d1", s, i % 100000);
        }
        std::string why;
        const std::int64_t start = monotonic_ns();
        ClaimResult got = me->claim(ticket, 1, kAt + i, false, start + kTimeout, &why);
        t.slowest_ns = std::max(t.slowest_ns, monotonic_ns() - start);
        const ClaimResult want = old ? ClaimResult::already_claimed : ClaimResult::claimed;
        if (got != want && t.first_wrong.empty()) t.first_wrong = std::string(ticket) + ": " + why;
        (got == want ? (old ? t.old : t.fresh) : t.wrong)++;
        claims.fetch_add(1);
      }
    });
  }
  while (claims.load() < 20) testing::sleep_ms(5);
  const int before = claims.load();
  const std::int64_t start = monotonic_ns();
  RunResult r = prune({"--events-days", "30", "--issued-expired-days", "30"});
  const std::int64_t took = monotonic_ns() - start;
  const int during = claims.load() - before;
  done = true;
  for (std::thread& t : stations) t.join();
  ASSERT_EQ(r.status, 0) << r.err;
  // A ticket whose issued row a claim holds at that moment (a claim holds
  // it until it ends, so that a void waits for it) is left for the next
  // run: at most one a station; the next run moves it.
  int moved = -1, claimed = -1;
  const char* kMoved = "Issued tickets expired more than 30 days ago moved to the archive: ";
  const std::size_t at = r.out.find(kMoved);
  ASSERT_NE(at, std::string::npos) << r.out;
  ASSERT_EQ(std::sscanf(r.out.c_str() + at + std::strlen(kMoved), "%d (%d of them claimed)", &moved,
                        &claimed),
            2)
      << r.out;
  EXPECT_EQ(r.out.substr(0, at), "Events older than 30 days removed: 100000\n");
  EXPECT_EQ(moved, claimed);
  EXPECT_GE(moved, kOldUsed - kStations);
  EXPECT_LE(moved, kOldUsed);
  if (moved < kOldUsed) {
    RunResult rest = prune({"--issued-expired-days", "30"});
    ASSERT_EQ(rest.status, 0) << rest.err;
    const std::string left = std::to_string(kOldUsed - moved);
    EXPECT_EQ(rest.out, std::string(kMoved) + left + " (" + left + " of them claimed)\n");
  }
  std::int64_t slowest = 0;
  for (const Tally& t : tallies) {
    EXPECT_EQ(t.wrong, 0) << t.first_wrong;
    EXPECT_GT(t.old, 0);
    slowest = std::max(slowest, t.slowest_ns);
  }
  EXPECT_LT(slowest, kTimeout);
  EXPECT_GT(during, 10);
  std::printf("prune took %lld ms; %d claims meanwhile, the slowest %lld ms\n",
              static_cast<long long>(took / kMs), during, static_cast<long long>(slowest / kMs));
  EXPECT_EQ(owner_value(test_sql::count_events), "1000");
  EXPECT_EQ(owner_value(test_sql::count_claims_of_old_used), "0");
}

}  // namespace
}  // namespace teevend
