// The shared ticket registry against a real PostgreSQL server of the test's
// own (tests/support/postgres.h), with the client connected as a station's
// role that has exactly the GRANTs `teevend-registry init` gave it.
#include "registry/registry.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <latch>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audit/audit.h"
#include "platform/pg.h"
#include "platform/posix.h"
#include "platform/sqlite.h"
#include "platform/stop.h"
#include "registry/sql_text.h"
#include "tests/sql_text.h"
#include "tests/support/child.h"
#include "tests/support/postgres.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/tickets.h"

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

// A server with one registry "reg", used by the role "station".
class RegistryTest : public ::testing::Test {
 protected:
  RegistryTest() { pg.make_registry("reg", TEEVEND_REGISTRY_BIN); }

  std::string station_conninfo() const { return pg.conninfo("reg", "station"); }
  std::string owner_conninfo() const { return pg.conninfo("reg", PostgresServer::kOwner); }
  // A station the owner added for the role "station" (once), and its client.
  std::unique_ptr<Registry> station(const std::string& name, int cancel_fd = -1) {
    add(name, "station");
    return std::make_unique<Registry>(station_conninfo(), name, cancel_fd);
  }
  void add(const std::string& name, const std::string& login) {
    pg.query("reg", test_sql::add_station_for_login, {name, login}, PostgresServer::kOwner);
  }
  std::string owner_value(const std::string& sql, const PgParams& params = {}) {
    auto rows = pg.query("reg", sql, params, PostgresServer::kOwner);
    return rows.empty() || rows[0].empty() ? "<none>" : rows[0][0];
  }
  // A session of the server's superuser in a transaction that looks for a
  // deadlock only after 10 s: the other side of one is the one undone.
  std::unique_ptr<PgConnection> late_deadlock_session() {
    std::unique_ptr<PgConnection> conn;
    Status st = PgConnection::connect({pg.conninfo("reg"), "other"}, in(10 * kSecond), &conn);
    for (const char* sql : {test_sql::begin, test_sql::look_for_deadlocks_late}) {
      if (st.ok()) st = conn->query("other", sql, {}, in(10 * kSecond));
    }
    EXPECT_TRUE(st.ok()) << st.what;
    return conn;
  }
  // True once a session of the login station waits for a lock.
  bool a_station_waits_for_a_lock() {
    return testing::eventually(
        [&] { return pg.value("reg", test_sql::count_station_sessions_waiting_lock) == "1"; },
        5000);
  }
  RunResult registry(const std::string& dir, std::vector<std::string> args) {
    args.insert(args.begin(), {"--registry", owner_conninfo()});
    return testing::run_program(TEEVEND_REGISTRY_BIN, dir, "", {.args = args});
  }

  PostgresServer pg;
};

// An owner's session that holds the claims table locked until it ends.
class TableLock {
 public:
  explicit TableLock(const std::string& conninfo) {
    Status st = PgConnection::connect({conninfo, "lock-holder"}, in(10 * kSecond), &conn_);
    if (st.ok()) st = conn_->query("lock", test_sql::begin, {}, in(10 * kSecond));
    if (st.ok()) {
      st = conn_->query("lock", test_sql::lock_claims, {}, in(10 * kSecond));
    }
    EXPECT_TRUE(st.ok()) << st.what;
  }
  void release() {
    if (!conn_) return;
    Status st = conn_->query("lock", test_sql::rollback, {}, in(10 * kSecond));
    EXPECT_TRUE(st.ok()) << st.what;
    conn_.reset();
  }
  ~TableLock() { release(); }

 private:
  std::unique_ptr<PgConnection> conn_;
};

TEST_F(RegistryTest, ATicketIsClaimedOnceUntilItsClaimIsTakenBack) {
  auto a = station("range-1");
  auto b = station("range-2");
  std::string why;
  ClaimOwner owner;
  EXPECT_EQ(a->claim("ABCDEFGHI3", 3, kAt, false, in(5 * kSecond), &why), ClaimResult::claimed)
      << why;
  EXPECT_EQ(owner_value(test_sql::claim_of_ticket, {"ABCDEFGHI3"}),
            "range-1 3 " + std::to_string(kAt));
  // The same claim made again (its answer lost) is still this station's.
  EXPECT_EQ(a->claim("ABCDEFGHI3", 3, kAt, false, in(5 * kSecond), &why), ClaimResult::claimed);
  // A scan later, at this station or another: refused, the holder told.
  EXPECT_EQ(a->claim("ABCDEFGHI3", 3, kAt + 5, false, in(5 * kSecond), &why, &owner),
            ClaimResult::already_claimed);
  EXPECT_EQ(b->claim("ABCDEFGHI3", 3, kAt + 9, false, in(5 * kSecond), &why, &owner),
            ClaimResult::already_claimed);
  EXPECT_EQ(owner.station, "range-1");
  EXPECT_EQ(owner.at_ms, kAt);
  // Only the holder takes its claim back.
  EXPECT_TRUE(b->withdraw("ABCDEFGHI3", kAt, in(5 * kSecond)).ok());
  EXPECT_EQ(owner_value(test_sql::station_of_claim, {"ABCDEFGHI3"}), "range-1");
  EXPECT_TRUE(a->withdraw("ABCDEFGHI3", kAt, in(5 * kSecond)).ok());
  EXPECT_EQ(b->claim("ABCDEFGHI3", 3, kAt + 20, false, in(5 * kSecond), &why),
            ClaimResult::claimed);
  EXPECT_EQ(owner_value(test_sql::stations_heard_lately), "range-1:0 range-2:1");
}

// A station's name belongs to the login the owner added it for: another
// login, with the same rights, can neither claim in its name nor take its
// claims back nor add to its record, and is refused (not offline).
TEST_F(RegistryTest, AStationNameBelongsToTheLoginItWasAddedFor) {
  pg.query("reg", test_sql::make_north_login);
  pg.query("reg", test_sql::make_intruder_login);
  add("north", "north_login");
  Registry north(pg.conninfo("reg", "north_login"), "north");
  Registry fake(pg.conninfo("reg", "intruder"), "north");
  std::string why;
  ASSERT_EQ(north.claim("NORTH00011", 1, kAt, false, in(5 * kSecond), &why), ClaimResult::claimed)
      << why;
  EXPECT_EQ(fake.claim("NORTH00021", 1, kAt, false, in(5 * kSecond), &why), ClaimResult::refused);
  EXPECT_NE(why.find("the station name north belongs to the login north_login, not to intruder"),
            std::string::npos)
      << why;
  EXPECT_FALSE(fake.withdraw("NORTH00011", kAt, in(5 * kSecond)).ok());
  RegistryEvent e;
  e.id = 1;
  e.at_ms = kAt;
  e.day = "2025-12-17";
  e.kind = "start";
  EXPECT_FALSE(fake.add_events({e}, in(5 * kSecond)).ok());
  EXPECT_EQ(owner_value(test_sql::station_of_claim, {"NORTH00011"}), "north");
  EXPECT_EQ(owner_value(test_sql::count_claims_of_ticket, {"NORTH00021"}), "0");
  EXPECT_EQ(owner_value(test_sql::count_events), "0");
}

// Stations that share one login (as behind a pooler's one role towards the
// server) each prove their name with a key of their own: a station with no
// key, a wrong one or another station's can do nothing in its name, by any
// call; the key given with one call stays with that call alone, not with
// the server session that the next call (another station's) may run on.
TEST_F(RegistryTest, StationsSharingALoginEachProveTheirNameWithTheirOwnKey) {
  const std::string north_key = new_station_key(), south_key = new_station_key();
  for (const auto& [name, key] : {std::pair{"north", north_key}, std::pair{"south", south_key}}) {
    pg.query("reg", test_sql::add_station_with_key, {name, key}, PostgresServer::kOwner);
  }
  Registry north(station_conninfo(), "north");
  north.set_key(north_key);
  std::string why;
  ASSERT_EQ(north.claim("NORTHKEY01", 1, kAt, false, in(5 * kSecond), &why), ClaimResult::claimed)
      << why;
  Registry south(station_conninfo(), "south");
  south.set_key(south_key);
  ASSERT_EQ(south.claim("SOUTHKEY01", 1, kAt, false, in(5 * kSecond), &why), ClaimResult::claimed)
      << why;
  RegistryEvent e;
  e.id = 1;
  e.at_ms = kAt;
  e.day = "2025-12-17";
  e.kind = "start";
  struct Case {
    const char* what;
    std::string key;
  };
  const Case cases[] = {
      {"no key", ""},
      {"another station's key", south_key},
      {"a wrong key", new_station_key()},
      {"the key's hash", owner_value(test_sql::key_hash_of_north)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Registry fake(station_conninfo(), "north");
    fake.set_key(c.key);
    fake.set_record(5);
    EXPECT_EQ(fake.claim("NORTHKEY02", 1, kAt, false, in(5 * kSecond), &why), ClaimResult::refused);
    EXPECT_NE(why.find("the station north did not prove its name"), std::string::npos) << why;
    EXPECT_EQ(fake.deliver_claim("NORTHKEY03", 1, kAt, in(5 * kSecond), &why),
              ClaimResult::refused);
    EXPECT_EQ(fake.withdraw("NORTHKEY01", kAt, in(5 * kSecond)).code, EACCES);
    EXPECT_EQ(fake.add_events({e}, in(5 * kSecond)).code, EACCES);
    EXPECT_EQ(fake.set_aside("event", "an item", "a reason", in(5 * kSecond)).code, EACCES);
    std::vector<Reconciled> found;
    EXPECT_EQ(fake.reconcile({"NORTHKEY04"}, kAt, &found, in(5 * kSecond)).code, EACCES);
    std::vector<DoubleUseSeen> uses;
    EXPECT_EQ(fake.double_uses_untold(&uses, in(5 * kSecond)).code, EACCES);
    EXPECT_EQ(fake.touch(in(5 * kSecond)).code, EACCES);
  }
  EXPECT_EQ(owner_value(test_sql::claims_by_ticket), "NORTHKEY01 north, SOUTHKEY01 south");
  EXPECT_EQ(owner_value(test_sql::count_events), "0");
  EXPECT_EQ(owner_value(test_sql::count_set_aside), "0");
  // On one session: a call with north's key, then one without: refused,
  // and nothing of the key is left in the session.
  std::unique_ptr<PgConnection> conn;
  ASSERT_TRUE(PgConnection::connect({station_conninfo(), "test"}, in(5 * kSecond), &conn).ok());
  ASSERT_TRUE(
      conn->query("touch", test_sql::touch_with_key, {"north", north_key}, in(5 * kSecond)).ok());
  PgRows rows;
  ASSERT_TRUE(conn->query("left", test_sql::key_left_in_session, {}, in(5 * kSecond), &rows).ok());
  EXPECT_EQ(rows.rows.at(0).at(0).value_or("?"), "");
  EXPECT_EQ(conn->query("touch", test_sql::touch_without_key, {}, in(5 * kSecond)).code, EACCES);
}

// What one station's login can add is bounded: its items set aside, and
// the records its events belong to.
TEST_F(RegistryTest, ItemsSetAsideAndRecordsOfOneStationAreBounded) {
  auto west = station("west");
  auto east = station("east");
  pg.query("reg", test_sql::set_aside_999_of_west, {}, PostgresServer::kOwner);
  EXPECT_TRUE(west->set_aside("event", "the last one", "a reason", in(5 * kSecond)).ok());
  Status full = west->set_aside("event", "one more", "a reason", in(5 * kSecond));
  EXPECT_EQ(full.code, EINVAL) << full.what;
  EXPECT_NE(full.what.find("1000 items set aside"), std::string::npos) << full.what;
  EXPECT_TRUE(east->set_aside("event", "east's own", "a reason", in(5 * kSecond)).ok());
  EXPECT_EQ(owner_value(test_sql::count_set_aside_of_station, {"west"}), "1000");

  RegistryEvent e;
  e.id = 1;
  e.at_ms = kAt;
  e.day = "2025-12-17";
  e.kind = "start";
  pg.query("reg", test_sql::records_999_of_west, {}, PostgresServer::kOwner);
  struct Case {
    std::int64_t record;
    int code;
  };
  const Case cases[] = {
      {-1, EINVAL},    // no record has such an id
      {500, 0},        // a record it has
      {5000, 0},       // its 1000th
      {5001, EINVAL},  // one more
      {5000, 0},       // the 1000th again
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    west->set_record(c.record);
    EXPECT_EQ(west->add_events({e}, in(5 * kSecond)).code, c.code);
  }
  EXPECT_EQ(owner_value(test_sql::count_records_of_station, {"west"}), "1000");
  EXPECT_EQ(owner_value(test_sql::records_of_west_events), "500,5000");
  east->set_record(5001);
  EXPECT_TRUE(east->add_events({e}, in(5 * kSecond)).ok());
}

TEST_F(RegistryTest, WithIssuedRequiredOnlyAnIssuedUnexpiredUnclaimedTicketIsClaimed) {
  pg.query("reg", test_sql::issue_tickets_old_and_good, {}, PostgresServer::kOwner);
  pg.query("reg", test_sql::claim_used_tickets, {}, PostgresServer::kOwner);
  struct Case {
    const char* ticket;
    bool issued_required;
    ClaimResult expected;
  };
  const Case cases[] = {
      {"NOTISSUED2", true, ClaimResult::not_issued},
      {"OLDTICKET2", true, ClaimResult::expired},
      {"USEDTICKT2", true, ClaimResult::already_claimed},
      {"OLDUSEDTK2", true, ClaimResult::already_claimed},  // used tells more than expired
      {"GOODTICKT2", true, ClaimResult::claimed},
      {"GOODTICKT2", true, ClaimResult::already_claimed},
      {"NOTISSUED2", false, ClaimResult::claimed},  // without the requirement any ticket
  };
  auto a = station("range-1");
  std::int64_t at = kAt;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ticket);
    std::string why;
    EXPECT_EQ(a->claim(c.ticket, 2, ++at, c.issued_required, in(5 * kSecond), &why), c.expected)
        << why;
  }
  EXPECT_EQ(owner_value(test_sql::tickets_claimed_by_range_1), "GOODTICKT2 NOTISSUED2");
}

TEST_F(RegistryTest, TokensWithQuotesAndSqlInThemAreOnlyEverValues) {
  const std::string tokens[] = {
      "x';DROP--1",
      "');DROP-;1",
      "a\"b\\c$1%_1",
      "R');sleep1",
  };
  auto a = station("range-1");
  auto b = station("range-2");
  std::vector<RegistryEvent> events;
  std::vector<std::string> codes;
  for (const std::string& t : tokens) {
    SCOPED_TRACE(t);
    std::string why;
    EXPECT_EQ(a->claim(t, 1, kAt, false, in(5 * kSecond), &why), ClaimResult::claimed) << why;
    EXPECT_EQ(a->claim(t, 1, kAt, true, in(5 * kSecond), &why), ClaimResult::not_issued);
    EXPECT_EQ(b->deliver_claim(t, 1, kAt + 1, in(5 * kSecond), &why), ClaimResult::already_claimed);
    EXPECT_EQ(owner_value(test_sql::ticket_if_claimed, {ticket_code(t)}), ticket_code(t));
    codes.push_back(ticket_code(t));
    RegistryEvent e;
    e.id = static_cast<std::int64_t>(events.size()) + 1;
    e.at_ms = kAt;
    e.day = "2025-12-17";
    e.kind = "ticket_honoured";
    e.token = t;
    e.detail = t;
    events.push_back(e);
  }
  ASSERT_TRUE(a->add_events(events, in(5 * kSecond)).ok());
  // Every table is still there, the double uses recorded byte for byte.
  std::sort(codes.begin(), codes.end());
  std::string all, held;
  for (const std::string& c : codes) {
    all += (all.empty() ? "" : "|") + c;
    held += (held.empty() ? "" : "|") + c + " range-2";
  }
  EXPECT_EQ(owner_value(test_sql::double_used_tickets), all);
  for (const std::string& t : tokens) {
    EXPECT_TRUE(a->withdraw(t, kAt, in(5 * kSecond)).ok());
    EXPECT_EQ(owner_value(test_sql::count_events_of_token, {ticket_code(t), t}), "1");
  }
  // Each claim taken back hands its ticket, byte for byte, to the claim
  // delivered after it.
  EXPECT_EQ(owner_value(test_sql::claims_by_ticket_bytes), held);
  // Their double uses are void, byte for byte.
  EXPECT_EQ(owner_value(test_sql::count_double_uses_standing), "0");
  EXPECT_EQ(owner_value(test_sql::voided_double_uses), all);
}

TEST_F(RegistryTest, AClaimDeliveredLateThatFindsAnotherHolderIsADoubleUseRecordedOnce) {
  auto a = station("range-1");
  auto b = station("range-2");
  std::string why;
  ClaimOwner owner;
  ASSERT_EQ(a->claim("TWICEUSED4", 4, kAt, false, in(5 * kSecond), &why), ClaimResult::claimed);
  for (int delivery = 0; delivery < 2; ++delivery) {
    EXPECT_EQ(b->deliver_claim("TWICEUSED4", 4, kAt + 60'000, in(5 * kSecond), &why, &owner),
              ClaimResult::already_claimed);
    EXPECT_EQ(owner.station, "range-1");
    EXPECT_EQ(owner.at_ms, kAt);
  }
  EXPECT_EQ(
      owner_value(test_sql::double_use_in_full),
      "TWICEUSED4 range-1 " + std::to_string(kAt) + " range-2 " + std::to_string(kAt + 60'000));
  EXPECT_EQ(owner_value(test_sql::count_double_uses), "1");
  // A station's own claim delivered again (a crash before its outbox row
  // went) is no double use, and neither is its delivery of a new ticket, twice.
  EXPECT_EQ(a->deliver_claim("TWICEUSED4", 4, kAt, in(5 * kSecond), &why), ClaimResult::claimed);
  EXPECT_EQ(b->deliver_claim("OFFLINE001", 1, kAt, in(5 * kSecond), &why), ClaimResult::claimed);
  EXPECT_EQ(b->deliver_claim("OFFLINE001", 1, kAt, in(5 * kSecond), &why), ClaimResult::claimed);
  EXPECT_EQ(owner_value(test_sql::count_double_uses), "1");
  EXPECT_EQ(owner_value(test_sql::count_claims_of_ticket, {"OFFLINE001"}), "1");
}

// A claim whose answer was lost, taken back after claims delivered late
// found it in their way: they were no double use of it. The earliest holds
// the ticket, the next is a double use of that one.
TEST_F(RegistryTest, AClaimTakenBackHandsTheTicketToTheEarliestClaimDeliveredAfterIt) {
  auto a = station("lost-1");
  auto b = station("late-2");
  auto c = station("late-3");
  std::string why;
  ASSERT_EQ(a->claim("HANDEDON02", 2, kAt, false, in(5 * kSecond), &why), ClaimResult::claimed);
  EXPECT_EQ(c->deliver_claim("HANDEDON02", 2, kAt + 2'000, in(5 * kSecond), &why),
            ClaimResult::already_claimed);
  EXPECT_EQ(b->deliver_claim("HANDEDON02", 2, kAt + 1'000, in(5 * kSecond), &why),
            ClaimResult::already_claimed);
  ASSERT_TRUE(a->withdraw("HANDEDON02", kAt, in(5 * kSecond)).ok());
  const std::string at_b = std::to_string(kAt + 1'000);
  EXPECT_EQ(owner_value(test_sql::claim_of_handedon02), "late-2 " + at_b + " dispensed");
  // The double use of late-2 is void (neither side was told of it: neither
  // is told it is void); late-3's is handed on to late-2.
  EXPECT_EQ(owner_value(test_sql::double_uses_told), "lost-1 " + std::to_string(kAt) +
                                                         " late-2 true true true, late-2 " + at_b +
                                                         " late-3 false false false");
  EXPECT_EQ(owner_value(test_sql::claims_of_stations), "late-2 1, late-3 0, lost-1 0");
  // Taken back again, or a claim that stood in nobody's way: nothing changes.
  ASSERT_TRUE(a->withdraw("HANDEDON02", kAt, in(5 * kSecond)).ok());
  ASSERT_EQ(a->claim("ALONE00001", 1, kAt, false, in(5 * kSecond), &why), ClaimResult::claimed);
  ASSERT_TRUE(a->withdraw("ALONE00001", kAt, in(5 * kSecond)).ok());
  EXPECT_EQ(owner_value(test_sql::claims_unordered), "HANDEDON02 late-2");
  EXPECT_EQ(owner_value(test_sql::count_double_uses_standing), "1");
}

// The double use a claim taken back undid is void: each side told of it
// is told it is void, once; a side never told hears nothing of it; a side
// that asked before the claim was taken back, and marked it told after,
// is told it is void all the same. A void double use stands in the way of
// no other: the ticket's next double use with the same station is recorded.
TEST_F(RegistryTest, AVoidDoubleUseIsToldToEachSideThatWasToldOfItOnce) {
  struct Case {
    const char* what;
    bool holder_told, other_told, other_asked_before;
    bool holder_hears, other_hears;
  };
  const Case cases[] = {
      {"neither told", false, false, false, false, false},
      {"the holder told", true, false, false, true, false},
      {"the other told", false, true, false, false, true},
      {"both told", true, true, false, true, true},
      {"the other asked before, marked after", false, false, true, false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = std::to_string(++n);
    const std::string ticket = "VOIDCASE" + id + "1";
    auto held = station("held-" + id);
    auto late = station("late-" + id);
    std::string why;
    ASSERT_EQ(held->claim(ticket, 1, kAt, false, in(5 * kSecond), &why), ClaimResult::claimed);
    ASSERT_EQ(late->deliver_claim(ticket, 1, kAt + 1'000, in(5 * kSecond), &why),
              ClaimResult::already_claimed);
    auto untold = [&](Registry& r) {
      std::vector<DoubleUseSeen> uses;
      EXPECT_TRUE(r.double_uses_untold(&uses, in(5 * kSecond)).ok());
      return uses;
    };
    if (c.holder_told) {
      auto uses = untold(*held);
      ASSERT_EQ(uses.size(), 1u);
      EXPECT_FALSE(uses[0].voided);
      ASSERT_TRUE(held->double_use_told(uses[0], in(5 * kSecond)).ok());
    }
    std::vector<DoubleUseSeen> seen_late;
    if (c.other_told || c.other_asked_before) {
      seen_late = untold(*late);
      ASSERT_EQ(seen_late.size(), 1u);
      EXPECT_FALSE(seen_late[0].voided);
    }
    if (c.other_told) {
      ASSERT_TRUE(late->double_use_told(seen_late[0], in(5 * kSecond)).ok());
    }
    ASSERT_TRUE(held->withdraw(ticket, kAt, in(5 * kSecond)).ok());
    if (c.other_asked_before) {
      ASSERT_TRUE(late->double_use_told(seen_late[0], in(5 * kSecond)).ok());
    }
    EXPECT_EQ(owner_value(test_sql::station_of_claim, {ticket}), "late-" + id);
    for (auto [r, hears] : {std::pair{held.get(), c.holder_hears}, {late.get(), c.other_hears}}) {
      SCOPED_TRACE(r->station());
      auto uses = untold(*r);
      ASSERT_EQ(uses.size(), hears ? 1u : 0u);
      if (!hears) continue;
      EXPECT_TRUE(uses[0].voided);
      EXPECT_EQ(uses[0].ticket + " " + uses[0].station + " " + uses[0].other_station,
                ticket + " held-" + id + " late-" + id);
      EXPECT_EQ(uses[0].at_ms, kAt);
      EXPECT_EQ(uses[0].other_at_ms, kAt + 1'000);
      ASSERT_TRUE(r->double_use_told(uses[0], in(5 * kSecond)).ok());
      EXPECT_TRUE(untold(*r).empty());
    }
    // The ticket honoured at held-N after all, delivered late: a double use
    // of late-N's claim, which the void one does not hide.
    EXPECT_EQ(held->deliver_claim(ticket, 1, kAt + 2'000, in(5 * kSecond), &why),
              ClaimResult::already_claimed);
    EXPECT_EQ(owner_value(test_sql::double_uses_of_ticket, {ticket}), "late-" + id + " held-" + id);
  }
  // A station of the earlier version marks a double use told as it did
  // (through the mark of four arguments, which it may still run): it is not
  // asked again.
  auto older = station("older-1");
  auto holder = station("holder-1");
  std::string why;
  ASSERT_EQ(holder->claim("OLDMARK001", 1, kAt, false, in(5 * kSecond), &why),
            ClaimResult::claimed);
  ASSERT_EQ(older->deliver_claim("OLDMARK001", 1, kAt + 1'000, in(5 * kSecond), &why),
            ClaimResult::already_claimed);
  pg.query("reg", test_sql::double_use_told_to_older, {std::to_string(kAt + 1'000)}, "station");
  std::vector<DoubleUseSeen> uses;
  ASSERT_TRUE(older->double_uses_untold(&uses, in(5 * kSecond)).ok());
  EXPECT_TRUE(uses.empty());
  ASSERT_TRUE(holder->double_uses_untold(&uses, in(5 * kSecond)).ok());
  EXPECT_EQ(uses.size(), 1u);
}

TEST_F(RegistryTest, EventsAreAddedOncePerStationAndId) {
  std::vector<RegistryEvent> events;
  for (int i = 1; i <= 250; ++i) {  // more than one statement takes
    RegistryEvent e;
    e.id = i;
    e.at_ms = kAt + i;
    e.day = "2025-12-17";
    e.kind = i % 2 ? "ticket_honoured" : "hopper_timeout";
    if (i % 2) {
      e.token = "TICKET" + std::to_string(1000 + i).substr(1);
      e.asked = 3;
      e.released = 2;
      e.hopper1 = 1;
      e.hopper2 = 1;
      e.hopper3 = 0;
      e.hopper4 = 0;
      e.outcome = "all_out";
    } else {
      e.hopper = 2;
    }
    events.push_back(e);
  }
  auto a = station("range-1");
  auto b = station("range-2");
  ASSERT_TRUE(a->add_events(events, in(5 * kSecond)).ok());
  ASSERT_TRUE(a->add_events(events, in(5 * kSecond)).ok());  // a delivery made again
  ASSERT_TRUE(b->add_events({events[0]}, in(5 * kSecond)).ok());
  EXPECT_EQ(owner_value(test_sql::count_events), "251");
  EXPECT_EQ(owner_value(test_sql::event_249_of_range_1),
            "range-1,249," + std::to_string(kAt + 249) +
                ",2025-12-17,ticket_honoured,TICKET249,3,2,1,1,0,0,-1,all_out,");
  EXPECT_EQ(owner_value(test_sql::event_250_of_range_1), "hopper_timeout,-,-1,2");
}

// A registry that refuses the station's log-in (a wrong password, a
// .pgpass that libpq ignores for its mode) refuses it: that is no outage.
TEST_F(RegistryTest, ARefusedLogInIsRefusedNotOffline) {
  pg.query("postgres", test_sql::make_login_with_password);
  add("pw-1", "pw_station");
  // Passwords for this role, trust for the rest.
  {
    std::ofstream hba(pg.socket_dir() + "/data/pg_hba.conf", std::ios::trunc);
    hba << "local all pw_station scram-sha-256\nlocal all all trust\n";
  }
  pg.query("postgres", test_sql::reload_settings);
  TempDir here;
  const std::string pgpass = here.path() + "/pgpass";
  setenv("PGPASSFILE", pgpass.c_str(), 1);
  struct Case {
    const char* what;
    std::string line;
    mode_t mode;
    ClaimResult expected;
  };
  const Case cases[] = {
      {"a wrong password", "*:*:*:pw_station:Wrong-Pw\n", 0600, ClaimResult::refused},
      {"a .pgpass others may read", "*:*:*:pw_station:Right-Pw-42\n", 0644, ClaimResult::refused},
      {"the right password", "*:*:*:pw_station:Right-Pw-42\n", 0600, ClaimResult::claimed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    here.write("pgpass", c.line);
    ASSERT_EQ(chmod(pgpass.c_str(), c.mode), 0);
    Registry r(pg.conninfo("reg", "pw_station"), "pw-1");
    std::string why;
    ClaimResult got = ClaimResult::offline;
    // The server reads its new rules at once, or a moment later.
    for (int tries = 0; tries < 20; ++tries) {
      got = r.claim("PASSWORD01", 1, kAt, false, in(5 * kSecond), &why);
      if (got != ClaimResult::claimed || c.expected == ClaimResult::claimed) break;
      EXPECT_TRUE(r.withdraw("PASSWORD01", kAt, in(5 * kSecond)).ok());
      testing::sleep_ms(100);
    }
    EXPECT_EQ(got, c.expected) << why;
    EXPECT_EQ(why.find("Right-Pw"), std::string::npos) << why;
    // libpq's own words, without the SQLSTATE that told them apart.
    if (got == ClaimResult::refused) {
      EXPECT_EQ(why.rfind("registry: connect: ", 0), 0u) << why;
      EXPECT_NE(why.find("password"), std::string::npos) << why;
      EXPECT_EQ(why.find("28P01"), std::string::npos) << why;
      EXPECT_EQ(why.find("LOCATION"), std::string::npos) << why;
    }
  }
  unsetenv("PGPASSFILE");
}

// The ticket log checked by content at a new start: a ticket of the log the
// registry lacks is claimed again, one another station holds is a double use
// (told to both stations once), and an open claim of an earlier run that the
// log lacks was never dispensed, whatever the clocks said; the run in
// progress is left alone.
TEST_F(RegistryTest, TheTicketLogIsCheckedAgainstTheRegistryByContent) {
  auto a = station("range-1");
  auto b = station("range-2");
  std::string why;
  a->set_run(1);
  ASSERT_EQ(a->claim("LOGGED0001", 1, kAt, false, in(5 * kSecond), &why), ClaimResult::claimed);
  // Made with a clock a month ahead, which was then set back.
  ASSERT_EQ(a->claim("NEVERGIVN1", 1, kAt + 30LL * 86'400'000, false, in(5 * kSecond), &why),
            ClaimResult::claimed);
  ASSERT_EQ(b->claim("OTHERS0001", 1, kAt, false, in(5 * kSecond), &why), ClaimResult::claimed);
  a->set_run(2);
  ASSERT_EQ(a->claim("THISRUN001", 1, kAt + 1, false, in(5 * kSecond), &why), ClaimResult::claimed);
  std::vector<Reconciled> found;
  ASSERT_TRUE(
      a->reconcile({"LOGGED0001", "LOSTCLAIM1", "OTHERS0001"}, kAt + 5000, &found, in(5 * kSecond))
          .ok());
  std::vector<std::string> seen;
  for (const Reconciled& r : found) {
    seen.push_back(r.ticket + " " + std::to_string(r.kind) + " " + r.holder + " " +
                   std::to_string(r.at_ms));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "LOSTCLAIM1 0  0",
                      "OTHERS0001 1 range-2 " + std::to_string(kAt),
                      "NEVERGIVN1 2  " + std::to_string(kAt + 30LL * 86'400'000),
                  }));
  EXPECT_EQ(owner_value(test_sql::claim_of_lostclaim1), "range-1 dispensed");
  EXPECT_EQ(owner_value(test_sql::double_use_stations), "range-2 range-1");
  // Checked again: nothing new.
  ASSERT_TRUE(
      a->reconcile({"LOGGED0001", "LOSTCLAIM1", "OTHERS0001"}, kAt + 6000, &found, in(5 * kSecond))
          .ok());
  EXPECT_TRUE(found.empty());
  EXPECT_EQ(owner_value(test_sql::count_double_uses), "1");
  // Both sides of the double use learn of it, in the same figures, once.
  for (Registry* r : {a.get(), b.get()}) {
    std::vector<DoubleUseSeen> uses;
    ASSERT_TRUE(r->double_uses_untold(&uses, in(5 * kSecond)).ok());
    ASSERT_EQ(uses.size(), 1u) << r->station();
    EXPECT_EQ(uses[0].ticket + " " + uses[0].station + " " + uses[0].other_station,
              "OTHERS0001 range-2 range-1");
    EXPECT_EQ(uses[0].at_ms, kAt);
    EXPECT_EQ(uses[0].other_at_ms, kAt + 5000);
    ASSERT_TRUE(r->double_use_told(uses[0], in(5 * kSecond)).ok());
    ASSERT_TRUE(r->double_uses_untold(&uses, in(5 * kSecond)).ok());
    EXPECT_TRUE(uses.empty());
  }
}

// The balls a claim carries are those its ticket's last byte asks for, a
// byte written as an escape too: the registry takes those and no others.
TEST_F(RegistryTest, AClaimCarriesTheBallsItsTicketsLastByteAsks) {
  auto a = station("range-1");
  struct Case {
    const char* what;
    std::string ticket;  // its bytes
    int asks;            // the balls its last byte asks for
  };
  const Case cases[] = {
      {"a count", "BALLSASKS3", 3},
      {"no count", "BALLSASKS7", 0},
      {"a letter", "BALLSASKSX", 1},
      {"an escaped byte whose code ends in a count", "BALLSASKS\xe3", 1},
      {"an escaped byte whose code ends in no count", "BALLSASKS\xe8", 1},
      {"a backslash", "BALLSASKS\\", 1},
      {"a count after a backslash", "BALLSASK\\2", 2},
  };
  std::unique_ptr<PgConnection> conn;
  ASSERT_TRUE(PgConnection::connect({station_conninfo(), "t"}, in(5 * kSecond), &conn).ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string code = ticket_code(c.ticket);
    for (int balls : {c.asks == 1 ? 2 : 1, c.asks}) {
      Status st = conn->query("t", test_sql::claim_for_range_1, {code, std::to_string(balls)},
                              in(5 * kSecond));
      EXPECT_EQ(st.code, balls == c.asks ? 0 : EINVAL) << balls << ": " << st.what;
    }
  }
  EXPECT_EQ(owner_value(test_sql::count_claims), std::to_string(std::size(cases)));
}

// A station may claim, and no more: every function checks its arguments,
// the tables and the internal functions stay closed, a name nobody added
// is refused, and no station records a double use against itself.
TEST_F(RegistryTest, AStationsLoginMayClaimAndNoMore) {
  auto a = station("range-1");
  std::string why;
  ASSERT_EQ(a->claim("HELDHERE01", 1, kAt, false, in(5 * kSecond), &why), ClaimResult::claimed);
  std::unique_ptr<PgConnection> conn;
  ASSERT_TRUE(PgConnection::connect({station_conninfo(), "t"}, in(5 * kSecond), &conn).ok());
  const std::string big(9000, 'x');
  std::string many = "{1";
  for (int i = 2; i <= 101; ++i) many += "," + std::to_string(i);
  many += "}";
  struct Case {
    std::string what;
    const char* sql;
    PgParams params;
    int code;
  };
  const Case cases[] = {
      {"a short ticket", test_sql::attacker_claims_short_ticket, {}, EINVAL},
      {"nine balls", test_sql::attacker_claims_nine_balls, {}, EINVAL},
      {"balls the ticket does not ask", test_sql::attacker_claims_balls_not_asked, {}, EINVAL},
      {"a control byte", test_sql::attacker_claims_control_byte, {}, EINVAL},
      {"a time out of range", test_sql::attacker_claims_at_time_zero, {}, EINVAL},
      {"a station nobody added", test_sql::attacker_claims_for_nobody, {}, EACCES},
      {"101 events", test_sql::attacker_adds_events, {many, "101", "1", "", "0"}, EINVAL},
      {"an event of 9000 bytes",
       test_sql::attacker_adds_events,
       {"{1}", "1", "1", big, "0"},
       EINVAL},
      {"two billion balls released",
       test_sql::attacker_adds_events,
       {"{1}", "1", "2000000000", "", "0"},
       EINVAL},
      {"a day ahead of UTC",
       test_sql::attacker_adds_events,
       {"{1}", "1", "1", "", "86400"},
       EINVAL},
      {"a station added by a station", test_sql::attacker_adds_station, {}, EACCES},
      {"a double use written", test_sql::attacker_records_double_use, {}, EACCES},
      {"a contact forged", test_sql::attacker_forges_contact, {}, EACCES},
      {"the claims read", test_sql::count_claims, {}, EACCES},
      {"the events read", test_sql::count_events, {}, EACCES},
      {"the issued tickets read", test_sql::count_issued, {}, EACCES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Status st = conn->query("t", c.sql, c.params, in(5 * kSecond));
    EXPECT_EQ(st.code, c.code) << st.what;
    if (!conn->usable()) {
      ASSERT_TRUE(PgConnection::connect({station_conninfo(), "t"}, in(5 * kSecond), &conn).ok());
    }
  }
  // Its own ticket delivered at another time is its own claim, not a double use.
  EXPECT_EQ(a->deliver_claim("HELDHERE01", 1, kAt + 1000, in(5 * kSecond), &why),
            ClaimResult::claimed);
  EXPECT_EQ(owner_value(test_sql::count_double_uses), "0");
  EXPECT_EQ(owner_value(test_sql::count_stations_named, {"lockout"}), "0");
  EXPECT_EQ(owner_value(test_sql::claims_of_station, {"range-1"}), "1");
}

// Whether the range takes only issued tickets is the registry's setting: a
// station that does not ask for it is held to it all the same.
TEST_F(RegistryTest, TheRegistryTakesOnlyIssuedTicketsWhenItsSettingSaysSo) {
  TempDir here;
  // A station there before the setting changes, and one added after.
  auto before = station("range-0");
  RunResult set = registry(here.path(), {"init", "--issued", "required"});
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_NE(set.err.find("the range takes only issued tickets"), std::string::npos) << set.err;
  auto a = station("range-1");
  std::string why;
  EXPECT_EQ(before->claim("NOTISSUED0", 1, kAt, false, in(5 * kSecond), &why),
            ClaimResult::not_issued);
  EXPECT_EQ(a->claim("NOTISSUED1", 1, kAt, false, in(5 * kSecond), &why), ClaimResult::not_issued);
  // A claim honoured offline is recorded whatever the setting (the ticket
  // used), and set aside, once, when the range would have refused it.
  EXPECT_EQ(a->deliver_claim("NOTISSUED1", 1, kAt, in(5 * kSecond), &why), ClaimResult::not_issued);
  EXPECT_EQ(a->deliver_claim("NOTISSUED1", 1, kAt, in(5 * kSecond), &why), ClaimResult::not_issued);
  EXPECT_EQ(owner_value(test_sql::station_of_claim, {"NOTISSUED1"}), "range-1");
  EXPECT_EQ(owner_value(test_sql::set_aside_items),
            "claim:ticket NOTISSUED1 at 2025-12-17 19:33:20 UTC");
  ASSERT_EQ(registry(here.path(), {"init", "--issued", "optional"}).status, 0);
  EXPECT_EQ(a->claim("NOTISSUED2", 2, kAt, false, in(5 * kSecond), &why), ClaimResult::claimed);
  EXPECT_EQ(before->claim("NOTISSUED3", 3, kAt, false, in(5 * kSecond), &why),
            ClaimResult::claimed);
  auto later = station("range-2");
  EXPECT_EQ(later->claim("NOTISSUED4", 4, kAt, false, in(5 * kSecond), &why), ClaimResult::claimed);
}

TEST_F(RegistryTest, AStoppedServerIsOfflineAtOnceAndTheNextCallAfterItsStartClaims) {
  auto a = station("range-1");
  std::string why;
  ASSERT_EQ(a->claim("BEFORESTP1", 1, kAt, false, in(5 * kSecond), &why), ClaimResult::claimed);
  pg.stop();
  std::int64_t start = monotonic_ns();
  EXPECT_EQ(a->claim("DURINGSTP1", 1, kAt, false, in(2 * kSecond), &why), ClaimResult::offline);
  EXPECT_LT(monotonic_ns() - start, 2 * kSecond);
  EXPECT_EQ(why.rfind("registry: ", 0), 0u) << why;
  EXPECT_FALSE(a->touch(in(2 * kSecond)).ok());
  pg.start();
  EXPECT_EQ(a->claim("DURINGSTP1", 1, kAt, false, in(5 * kSecond), &why), ClaimResult::claimed)
      << why;
  EXPECT_EQ(owner_value(test_sql::count_claims), "2");
}

TEST_F(RegistryTest, AConnectionCutByTheServerIsMadeAnewByTheNextCall) {
  auto a = station("range-1");
  std::string why;
  ASSERT_EQ(a->claim("FIRSTCALL1", 1, kAt, false, in(5 * kSecond), &why), ClaimResult::claimed);
  std::string pid = pg.value("reg", test_sql::session_of_range_1);
  ASSERT_EQ(pg.value("reg", test_sql::end_sessions_of_range_1), "1");
  EXPECT_EQ(a->claim("AFTERCUT01", 1, kAt, false, in(5 * kSecond), &why), ClaimResult::claimed)
      << why;
  std::string new_pid = pg.value("reg", test_sql::session_of_range_1);
  EXPECT_NE(new_pid, pid);
  EXPECT_NE(new_pid, "<none>");
}

TEST_F(RegistryTest, ARegistrySlowerThanTheTimeOutIsOfflineInTimeAndTheClaimIsNotLeftBehind) {
  auto a = station("range-1");
  std::string why;
  ASSERT_EQ(a->claim("BEFORELCK1", 1, kAt, false, in(kSecond), &why), ClaimResult::claimed);
  TableLock lock(owner_conninfo());
  for (const char* ticket : {"DURINGLCK1", "DURINGLCKX"}) {  // on a kept and on a new connection
    std::int64_t start = monotonic_ns();
    EXPECT_EQ(a->claim(ticket, 1, kAt, false, start + kSecond, &why), ClaimResult::offline);
    std::int64_t took = monotonic_ns() - start;
    EXPECT_GE(took, kSecond - 5 * kMs);
    EXPECT_LT(took, kSecond + 300 * kMs);
    EXPECT_NE(why.find("no answer in time"), std::string::npos) << why;
  }
  // The server gives the claims up too: none of them goes through when the
  // lock is gone.
  testing::sleep_ms(1500);
  lock.release();
  EXPECT_EQ(a->claim("AFTERLOCK1", 1, kAt, false, in(5 * kSecond), &why), ClaimResult::claimed);
  EXPECT_EQ(owner_value(test_sql::claimed_tickets), "AFTERLOCK1 BEFORELCK1");
}

// A call the server undid because it ran into another transaction is asked
// again. Here the claim holds its ticket's issued row and waits for an
// owner's session that claimed the ticket and has not committed; that one
// then waits for the issued row (as a void does): a deadlock, which the
// server ends by undoing the claim (the owner's session looks for one only
// after 10 s). Asked again, the claim waits for that session to end
// and finds the ticket claimed there: an answer, not an outage.
TEST_F(RegistryTest, AClaimTheServerUndidInADeadlockIsAskedAgain) {
  auto a = station("range-1");
  add("range-2", "station");
  pg.query("reg", test_sql::issue_for_a_day, {"DEADLOCK01"}, PostgresServer::kOwner);
  std::unique_ptr<PgConnection> owner = late_deadlock_session();
  ASSERT_TRUE(owner);
  ASSERT_TRUE(
      owner->query("owner", test_sql::claim_as_owner, {"DEADLOCK01", "range-2"}, in(10 * kSecond))
          .ok());
  ClaimResult result = ClaimResult::claimed;
  std::string why;
  ClaimOwner holder;
  std::thread t(
      [&] { result = a->claim("DEADLOCK01", 1, kAt, false, in(8 * kSecond), &why, &holder); });
  EXPECT_TRUE(a_station_waits_for_a_lock()) << "the claim never waited for the owner's session";
  // Granted once the server has undone the claim.
  Status locked =
      owner->query("owner", test_sql::lock_issued_ticket, {"DEADLOCK01"}, in(10 * kSecond));
  EXPECT_TRUE(locked.ok()) << locked.what;
  EXPECT_TRUE(owner->query("owner", test_sql::commit, {}, in(10 * kSecond)).ok());
  t.join();
  EXPECT_EQ(result, ClaimResult::already_claimed) << why;
  EXPECT_EQ(holder.station, "range-2");
}

// A claim that waits for another transaction's row of its ticket holds
// no lock on its station's row meanwhile: the check of the log at a
// station's start marks the claims of its earlier run and then writes the
// station's row, and a claim of one of those tickets that held the row
// deadlocked with it. Here an owner's session (the server's superuser, who
// looks for a deadlock only after 10 s) plays the check of the log, and a
// claim the long way (issued tickets only) waits for it.
TEST_F(RegistryTest, AClaimWaitingForItsTicketsRowHoldsNotItsStationsRow) {
  auto a = station("range-1");
  auto b = station("range-2");
  std::string why;
  pg.query("reg", test_sql::issue_for_a_day, {"WAITROW001"}, PostgresServer::kOwner);
  ASSERT_EQ(b->claim("WAITROW001", 1, kAt, false, in(5 * kSecond), &why), ClaimResult::claimed);
  std::unique_ptr<PgConnection> check = late_deadlock_session();
  ASSERT_TRUE(check);
  ASSERT_TRUE(
      check->query("check", test_sql::mark_not_dispensed, {"WAITROW001"}, in(10 * kSecond)).ok());
  ClaimResult result = ClaimResult::claimed;
  ClaimOwner holder;
  std::thread t(
      [&] { result = a->claim("WAITROW001", 1, kAt + 5, true, in(8 * kSecond), &why, &holder); });
  EXPECT_TRUE(a_station_waits_for_a_lock()) << "the claim never waited for the check's row";
  const std::int64_t start = monotonic_ns();
  EXPECT_TRUE(
      check->query("check", test_sql::touch_station_as_owner, {"range-1"}, in(10 * kSecond)).ok());
  EXPECT_LT(monotonic_ns() - start, 500 * kMs) << "the station's row was held by the claim";
  EXPECT_TRUE(check->query("check", test_sql::commit, {}, in(10 * kSecond)).ok());
  t.join();
  EXPECT_EQ(result, ClaimResult::already_claimed) << why;
  EXPECT_EQ(holder.station, "range-2");
}

TEST_F(RegistryTest, AStopSignalEndsTheWaitOnTheStationsThreadAtOnce) {
  add("range-1", "station");
  TableLock lock(owner_conninfo());
  std::string conninfo = station_conninfo();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    catch_stop_signals();
    Registry r(conninfo, "range-1");
    std::string why;
    try {
      (void)r.claim("STOPPEDAT1", 1, kAt, false, in(30 * kSecond), &why);
    } catch (const StopRequested& stop) {
      _exit(stop.signal == SIGTERM ? 42 : 43);
    }
    _exit(1);
  }
  testing::sleep_ms(500);  // well inside the claim's wait
  std::int64_t sent = monotonic_ns();
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_LT(monotonic_ns() - sent, 500 * kMs);
  EXPECT_EQ(testing::exit_code(status), 42);
}

TEST_F(RegistryTest, AWaitOnAWorkerThreadEndsWhenItsCancelDescriptorIsReadable) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  TableLock lock(owner_conninfo());
  auto worker = station("range-1", read_end.get());
  std::atomic<std::int64_t> ended{0};
  ClaimResult result = ClaimResult::claimed;
  std::string why;
  std::thread t([&] {
    // Signals stay blocked on a worker thread.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    result = worker->deliver_claim("CANCELLED1", 1, kAt, in(30 * kSecond), &why);
    ended = monotonic_ns();
  });
  testing::sleep_ms(300);
  std::int64_t cancelled = monotonic_ns();
  ASSERT_EQ(write(write_end.get(), "x", 1), 1);
  t.join();
  EXPECT_EQ(result, ClaimResult::offline);
  EXPECT_LT(ended - cancelled, 200 * kMs);
  EXPECT_NE(why.find("cancelled"), std::string::npos) << why;
}

TEST_F(RegistryTest, TheStationRoleReachesNoTicketTableItself) {
  const char* refused[] = {
      test_sql::count_issued,
      test_sql::count_claims,
      test_sql::attacker_writes_claim,
      test_sql::attacker_issues_ticket,
      test_sql::attacker_deletes_double_uses,
      test_sql::attacker_forges_contact,
  };
  for (const char* sql : refused) {
    SCOPED_TRACE(sql);
    EXPECT_THROW(pg.query("reg", sql, {}, "station"), std::runtime_error);
  }
  EXPECT_EQ(pg.value("reg", test_sql::count_stations, "station"), "0");
}

// A station folder's TEEVEND.DB with `claims` claims in its outbox and
// events up to 5, of which the first `shipped` are shipped (the schema holds
// the outbox and its marks).
void write_outbox(const TempDir& dir, int claims, int shipped) {
  std::unique_ptr<Database> db;
  ASSERT_TRUE(Database::open(dir.file(kAuditFile), Database::Mode::create, 1000, &db).ok());
  ASSERT_TRUE(db->exec(kAuditSchema).ok());
  ASSERT_TRUE(db->exec(test_sql::mark_audit_file).ok());
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(db->exec(test_sql::audit_start_event).ok());
  }
  for (int i = 0; i < claims; ++i) {
    ASSERT_TRUE(db->exec(test_sql::audit_claim_waiting).ok());
  }
  std::unique_ptr<Statement> mark;
  ASSERT_TRUE(db->prepare(test_sql::mark_events_shipped, &mark).ok());
  ASSERT_TRUE(mark->bind(1, std::int64_t{shipped}).run().ok());
}

TEST_F(RegistryTest, InitTwiceChangesNothingAndGivesTheSameGrants) {
  TempDir here;
  auto a = station("range-1");
  std::string why;
  ASSERT_EQ(a->claim("KEPTCLAIM1", 1, kAt, false, in(5 * kSecond), &why), ClaimResult::claimed);
  // A function an earlier init made that no station runs any more goes, and
  // with it the right to run it.
  pg.query("reg", test_sql::make_old_function, {}, PostgresServer::kOwner);
  pg.query("reg", test_sql::grant_old_function, {}, PostgresServer::kOwner);
  RunResult again = registry(here.path(), {"init"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err, "teevend-registry: schema version " +
                           std::to_string(kRegistrySchemaVersion) +
                           " is current; nothing to upgrade\n"
                           "teevend-registry: the role station has what a station needs\n");
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(owner_value(test_sql::schema_versions), std::to_string(kRegistrySchemaVersion));
  EXPECT_EQ(owner_value(test_sql::count_old_function), "0");
  EXPECT_EQ(a->claim("KEPTCLAIM1", 1, kAt + 1, false, in(5 * kSecond), &why),
            ClaimResult::already_claimed);
  // A schema newer than the program's is left alone.
  const std::string current = std::to_string(kRegistrySchemaVersion);
  const std::string next = std::to_string(kRegistrySchemaVersion + 1);
  pg.query("reg", test_sql::change_schema_version, {next}, PostgresServer::kOwner);
  RunResult newer = registry(here.path(), {"init"});
  EXPECT_EQ(newer.status, 1);
  EXPECT_NE(
      newer.err.find("registry: init: the schema is version " + next +
                     ", newer than this program's (" + current + "); use a newer teevend-registry"),
      std::string::npos)
      << newer.err;
  EXPECT_EQ(newer.out, "");
}

// init cannot half succeed: a role that cannot be given its GRANTs (here
// one that does not exist) undoes the schema and the range's setting with
// them, and its exit status says so; with the role made, the same command
// does all of it.
TEST_F(RegistryTest, InitThatCannotGiveTheGrantsChangesNothing) {
  TempDir here;
  pg.query("postgres", testing::create_database("fresh", PostgresServer::kOwner));
  struct Case {
    std::string db;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"fresh", {"init", "--role", "no_such_role"}},
      {"reg", {"init", "--issued", "required", "--role", "no_such_role"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.db);
    std::vector<std::string> args = {"--registry", pg.conninfo(c.db, PostgresServer::kOwner)};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = testing::run_program(TEEVEND_REGISTRY_BIN, here.path(), "", {.args = args});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("registry: init: role \"no_such_role\" does not exist; nothing changed"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(pg.value("fresh", test_sql::count_schema), "0");
  EXPECT_EQ(owner_value(test_sql::setting_of_range, {"issued"}), "optional");
  pg.query("postgres", test_sql::make_late_station_login);
  RunResult r = registry(here.path(), {"init", "--issued", "required", "--role", "late_station"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("the role late_station has what a station needs"), std::string::npos)
      << r.err;
  EXPECT_EQ(owner_value(test_sql::setting_of_range, {"issued"}), "required");
  EXPECT_EQ(owner_value(test_sql::late_station_granted), "t");
}

// Makes `db`, owned by the registry's owner, a registry of the schema's
// version `version` as its released steps left it (registry/sql/steps),
// without the functions of that version's init.
void make_version(PostgresServer& pg, const std::string& db, int version) {
  pg.query("postgres", testing::create_database(db, PostgresServer::kOwner));
  std::vector<std::string> statements = sql_statements(test_sql::bare_schema);
  statements.push_back(sql::schema_version_table);
  for (const std::string& s : statements) pg.query(db, s, {}, PostgresServer::kOwner);
  pg.query(db, test_sql::first_schema_version, {std::to_string(version)}, PostgresServer::kOwner);
  for (int v = 1; v <= version; ++v) {
    for (const std::string& s : sql_statements(sql::steps[v - 1])) {
      pg.query(db, s, {}, PostgresServer::kOwner);
    }
  }
}

// A registry of the first version, with a ticket of bytes outside ASCII and
// one with a backslash.
const char* const kVersionOne[] = {
    test_sql::add_north_of_version_1,
    test_sql::claims_of_odd_bytes,
    test_sql::event_of_odd_bytes,
};

TEST_F(RegistryTest, InitUpgradesARegistryOfTheFirstVersion) {
  make_version(pg, "old", 1);
  for (const char* sql : kVersionOne) pg.query("old", sql, {}, PostgresServer::kOwner);
  pg.query("old", test_sql::grant_schema_to_station, {}, PostgresServer::kOwner);
  TempDir here;
  RunResult r = testing::run_program(
      TEEVEND_REGISTRY_BIN, here.path(), "",
      {.args = {"--registry", pg.conninfo("old", PostgresServer::kOwner), "init"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "teevend-registry: schema upgraded from version 1 to " +
                       std::to_string(kRegistrySchemaVersion) +
                       "\n"
                       "teevend-registry: the role station has what a station needs\n");
  EXPECT_EQ(r.out, "");
  auto old_value = [&](const std::string& sql) {
    return pg.query("old", sql, {}, PostgresServer::kOwner).at(0).at(0);
  };
  EXPECT_EQ(old_value(test_sql::claim_states),
            "A\\x5cBCDEFGH1 dispensed, \\xc3\\x84BCDEFGH1 dispensed");
  EXPECT_EQ(old_value(test_sql::event_tokens), "\\xc3\\x84BCDEFGH1");
  // The station goes on as before: its name still its login's, the tickets
  // the same bytes, its events keyed anew.
  Registry north(pg.conninfo("old", "station"), "north");
  std::string why;
  EXPECT_EQ(north.claim("\xc3\x84"
                        "BCDEFGH1",
                        1, kAt, false, in(5 * kSecond), &why),
            ClaimResult::already_claimed)
      << why;
  EXPECT_EQ(north.claim("A\\BCDEFGH1", 1, kAt, false, in(5 * kSecond), &why),
            ClaimResult::already_claimed)
      << why;
  EXPECT_EQ(north.claim("NEWTICKET1", 1, kAt, false, in(5 * kSecond), &why), ClaimResult::claimed)
      << why;
  RegistryEvent e;
  e.id = 1;
  e.at_ms = kAt;
  e.day = "2025-12-17";
  e.kind = "start";
  north.set_record(77);
  ASSERT_TRUE(north.add_events({e}, in(5 * kSecond)).ok());
  EXPECT_EQ(old_value(test_sql::count_event_1), "2");
}

// A script's statements, as init sends them one by one: a ";" ends one only
// outside comments, quoted texts and $$-quoted bodies.
TEST(SqlStatements, EndAtASemicolonOutsideCommentsAndQuotes) {
  struct Case {
    std::string script;
    std::vector<std::string> statements;
  };
  const Case cases[] = {
      {"", {}},
      {"-- only a comment; no statement\n\n", {}},
      {"SELECT 1;\nSELECT 2", {"SELECT 1", "SELECT 2"}},
      {"-- the first;\nSELECT 1; -- after it;\n  SELECT 'a;b', \"c;d\" ;\n",
       {"SELECT 1", "SELECT 'a;b', \"c;d\""}},
      {"SELECT 'it''s; one';", {"SELECT 'it''s; one'"}},
      {"CREATE FUNCTION f() RETURNS void AS $$ BEGIN NULL; END $$;\nSELECT 3;",
       {"CREATE FUNCTION f() RETURNS void AS $$ BEGIN NULL; END $$", "SELECT 3"}},
      {"SELECT 1 -- a comment within; kept\n  + 1;", {"SELECT 1 -- a comment within; kept\n  + 1"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sql_statements(c.script), c.statements) << c.script;
  }
  // Every step and function of the schema is whole statements.
  for (const char* step : sql::steps) EXPECT_FALSE(sql_statements(step).empty());
  for (const char* f : sql::functions) {
    for (const std::string& s : sql_statements(f)) {
      EXPECT_EQ(s.rfind("CREATE OR REPLACE FUNCTION teevend.", 0), 0u) << s;
    }
  }
}

// The schema of `db`, as pg_dump writes it (without the random key of its
// \restrict lines).
std::string schema_of(const PostgresServer& pg, const std::string& db) {
  TempDir here;
  RunResult r = testing::run_program(
      pg.program("pg_dump"), here.path(), "",
      {.args = {"-h", pg.socket_dir(), "-U", PostgresServer::kSuperuser, "--schema-only", db}});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string out, line;
  std::istringstream lines(r.out);
  while (std::getline(lines, line)) {
    if (line.starts_with("\\restrict ") || line.starts_with("\\unrestrict ")) {
      line.erase(line.find(' '));
    }
    out += line + "\n";
  }
  return out;
}

// A registry upgraded by init from any earlier version has the very schema
// that init makes anew: tables, indexes, functions and who may run them.
TEST_F(RegistryTest, EveryEarlierVersionUpgradesToTheSchemaOfANewRegistry) {
  const std::string fresh = schema_of(pg, "reg");
  ASSERT_NE(fresh.find("CREATE FUNCTION teevend.claim("), std::string::npos) << fresh;
  for (int version = 1; version < kRegistrySchemaVersion; ++version) {
    SCOPED_TRACE("version " + std::to_string(version));
    const std::string db = "v" + std::to_string(version);
    make_version(pg, db, version);
    TempDir here;
    RunResult r =
        testing::run_program(TEEVEND_REGISTRY_BIN, here.path(), "",
                             {.args = {"--registry", pg.conninfo(db, PostgresServer::kOwner),
                                       "init", "--role", "station"}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(
        r.err.rfind("teevend-registry: schema upgraded from version " + std::to_string(version) +
                        " to " + std::to_string(kRegistrySchemaVersion) + "\n",
                    0),
        0u)
        << r.err;
    EXPECT_EQ(schema_of(pg, db), fresh);
  }
}

// Only the functions that grants.sql gives are a station's to run: one the
// owner makes after init, with the owner's rights, is closed to the
// station's login and to everyone else, as is every function of the schema.
TEST_F(RegistryTest, AFunctionMadeAfterInitIsNotTheStationsToRun) {
  pg.query("reg", test_sql::make_later_function, {}, PostgresServer::kOwner);
  EXPECT_EQ(owner_value(test_sql::run_later_function), PostgresServer::kOwner);
  EXPECT_EQ(owner_value(test_sql::later_function_granted), "f");
  auto unit = std::make_unique<Registry>(station_conninfo(), "north");
  std::unique_ptr<PgConnection> conn;
  ASSERT_TRUE(PgConnection::connect({station_conninfo(), "north"}, in(5 * kSecond), &conn).ok());
  PgRows rows;
  Status st = conn->query("later", test_sql::run_later_function, {}, in(5 * kSecond), &rows);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(rows.sqlstate, "42501") << st.what;  // insufficient_privilege
  // A station runs what it was given.
  add("north", "station");
  EXPECT_TRUE(unit->touch(in(5 * kSecond)).ok());
  // No function of the schema is PUBLIC's to run.
  EXPECT_EQ(owner_value(test_sql::functions_open_to_all), "none");
}

// Every PL/pgSQL function of the schema passes plpgsql_check: no name,
// column or type it uses is wrong, none of its variables unused, no path
// that ends without its result. A trigger's function is checked on its table.
TEST_F(RegistryTest, EveryPlpgsqlFunctionPassesItsCheck) {
  ASSERT_EQ(pg.value("reg", test_sql::count_plpgsql_check), "1")
      << "plpgsql_check is missing: apt install postgresql-15-plpgsql-check (scripts/deps)";
  pg.query("reg", test_sql::make_plpgsql_check);
  const std::string checked = pg.value("reg", test_sql::count_plpgsql_functions);
  EXPECT_GE(std::stoi(checked), 15);
  const std::string found = pg.value("reg", test_sql::plpgsql_check_findings);
  EXPECT_EQ(found, "none");
}

// Stations are added by the registry's owner, each for its login.
TEST_F(RegistryTest, AddStationAddsANameForOneLoginOnce) {
  TempDir here;
  RunResult added = registry(here.path(), {"add-station", "east-4", "--login", "station"});
  EXPECT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(added.err,
            "teevend-registry: station east-4 added for the login station\n"
            "teevend-registry: the line above is the key of east-4: put it in that station's "
            "TEEVEND.CFG (mode 0600); it is shown only now\n");
  // The key, once, as the line of TEEVEND.CFG; the registry keeps its hash.
  const std::string prefix = "registry.key = ";
  ASSERT_EQ(added.out.rfind(prefix, 0), 0u) << added.out;
  const std::string key = added.out.substr(prefix.size(), 64);
  EXPECT_TRUE(is_station_key(key)) << added.out;
  EXPECT_EQ(added.out.size(), prefix.size() + 65);
  EXPECT_EQ(owner_value(test_sql::key_of_east_4_is, {key}), "t");
  RunResult again =
      registry(here.path(), {"add-station", "east-4", "--login", PostgresServer::kOwner});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("the station east-4 is in the registry already, for the login station"),
            std::string::npos)
      << again.err;
  RunResult no_role = registry(here.path(), {"add-station", "east-5", "--login", "nobody"});
  EXPECT_EQ(no_role.status, 1);
  EXPECT_NE(no_role.err.find("there is no role nobody"), std::string::npos) << no_role.err;
  EXPECT_EQ(registry(here.path(), {"add-station", "bad name", "--login", "station"}).status, 2);
  EXPECT_EQ(
      registry(here.path(), {"add-station", "east-6", "--login", "station", "--pool", "p"}).status,
      2);
  Registry east(station_conninfo(), "east-4");
  std::string why;
  EXPECT_EQ(east.claim("EASTTICKT1", 1, kAt, false, in(5 * kSecond), &why), ClaimResult::refused);
  east.set_key(key);
  EXPECT_EQ(east.claim("EASTTICKT1", 1, kAt, false, in(5 * kSecond), &why), ClaimResult::claimed)
      << why;
  EXPECT_EQ(owner_value(test_sql::count_stations), "1");
  // A new key: the old one proves nothing any more.
  RunResult renewed = registry(here.path(), {"new-key", "east-4"});
  ASSERT_EQ(renewed.status, 0) << renewed.err;
  ASSERT_EQ(renewed.out.rfind(prefix, 0), 0u) << renewed.out;
  const std::string fresh = renewed.out.substr(prefix.size(), 64);
  EXPECT_NE(fresh, key);
  EXPECT_EQ(east.claim("EASTTICKU1", 1, kAt, false, in(5 * kSecond), &why), ClaimResult::refused);
  east.set_key(fresh);
  EXPECT_EQ(east.claim("EASTTICKU1", 1, kAt, false, in(5 * kSecond), &why), ClaimResult::claimed)
      << why;
  RunResult none = registry(here.path(), {"new-key", "west-1"});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("there is no station west-1"), std::string::npos) << none.err;
  EXPECT_EQ(none.out, "");
}

// Without --login, add-station makes the station's login in the group, its
// limits set, in one step with the station, and prints what the station
// needs; remove-station retires it, its history kept.
TEST_F(RegistryTest, AddStationMakesItsLoginPrintsWhatItNeedsAndRemoveStationRetiresIt) {
  TempDir here;
  RunResult added = registry(here.path(), {"add-station", "north-1"});
  ASSERT_EQ(added.status, 0) << added.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      added.out, m,
      std::regex("^# TEEVEND.CFG of north-1 \\(a file others may not read\\):\n"
                 "registry = (dbname=reg host=\\S+ user=north-1)\n"
                 "station = north-1\n"
                 "registry.key = ([0-9a-f]{64})\n"
                 "# its password file, /var/lib/teevend/.pgpass \\(owner teevend, mode 0600\\):\n"
                 "(/\\S+:5432:reg:north-1:([0-9a-f]{64}))\n"
                 "# which this writes, as root at north-1:\n"
                 "printf '%s\\\\n' '([^']+)' \\| install -o teevend -g teevend -m 0600 /dev/stdin "
                 "/var/lib/teevend/.pgpass\n$")))
      << added.out;
  EXPECT_EQ(m[5].str(), m[3].str());
  const std::string conninfo = m[1], key = m[2], password = m[4];
  EXPECT_EQ(added.err.find(password), std::string::npos);
  EXPECT_EQ(added.err.find(key), std::string::npos);
  // The login, in the group, with its limits; the server has only the
  // password's SCRAM secret.
  EXPECT_EQ(pg.value_of("reg", test_sql::login_is_station, {"north-1"}), "t");
  EXPECT_EQ(pg.value_of("reg", test_sql::settings_of_login, {"north-1"}),
            "statement_timeout=6s,client_connection_check_interval=500ms");
  const std::string secret = pg.value_of("postgres", test_sql::role_secret, {"north-1"});
  EXPECT_TRUE(secret.starts_with("SCRAM-SHA-256$4096:")) << secret;
  EXPECT_EQ(secret.find(password), std::string::npos);
  Registry north(conninfo, "north-1");
  north.set_key(key);
  std::string why;
  EXPECT_EQ(north.claim("NORTHTICK1", 1, kAt, false, in(5 * kSecond), &why), ClaimResult::claimed)
      << why;
  // Made once: the name and the login are taken; nothing half made.
  RunResult again = registry(here.path(), {"add-station", "north-1"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("there is a role north-1 already: add the station for it with --login "
                           "north-1"),
            std::string::npos)
      << again.err;
  RunResult taken = registry(here.path(), {"add-station", "north-2", "--role", "nobody"});
  EXPECT_EQ(taken.status, 1);
  EXPECT_NE(taken.err.find("there is no group role nobody"), std::string::npos) << taken.err;
  EXPECT_EQ(pg.value_of("reg", test_sql::count_roles_named, {"north-2"}), "0");
  // Behind a pooler: the pool role's station, a login of the pooler's own.
  RunResult pooled =
      registry(here.path(), {"add-station", "north-3", "--pool", "station", "--port", "6432"});
  ASSERT_EQ(pooled.status, 0) << pooled.err;
  EXPECT_NE(pooled.out.find(" port=6432 user=north-3\n"), std::string::npos) << pooled.out;
  EXPECT_TRUE(std::regex_search(
      pooled.out,
      std::regex("\n\"north-3\" \"SCRAM-SHA-256\\$4096:[A-Za-z0-9+/=]+\\$[A-Za-z0-9+/=]+:"
                 "[A-Za-z0-9+/=]+\"\n$")))
      << pooled.out;
  EXPECT_EQ(owner_value(test_sql::login_of_station, {"north-3"}), "station");
  EXPECT_EQ(pg.value_of("reg", test_sql::count_roles_named, {"north-3"}), "0");
  // Retired: its name claims nothing more, its claims stay.
  RunResult removed = registry(here.path(), {"remove-station", "north-1"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(north.claim("NORTHTICK2", 1, kAt, false, in(5 * kSecond), &why), ClaimResult::refused);
  EXPECT_NE(why.find("the station north-1 was retired from the registry (teevend-registry "
                     "remove-station)"),
            std::string::npos)
      << why;
  EXPECT_EQ(owner_value(test_sql::count_claims_of_station, {"north-1"}), "1");
  EXPECT_EQ(registry(here.path(), {"remove-station", "north-1"}).status, 1);
  RunResult none = registry(here.path(), {"remove-station", "west-9"});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("there is no station west-9"), std::string::npos) << none.err;
}

// A login's name is put in its role's statements as an identifier, whatever
// it holds: a quote, or the spelling of another of their marked places.
TEST_F(RegistryTest, ANewLoginIsMadeUnderItsOwnNameWhateverItHolds) {
  std::unique_ptr<PgConnection> conn;
  ASSERT_TRUE(PgConnection::connect({owner_conninfo(), "test"}, in(5 * kSecond), &conn).ok());
  const std::string login = "odd\"1 :\"group\" :'secret'";
  NewLogin made;
  std::string key;
  Status st = add_station_with_login(*conn, "odd-1", login, in(5 * kSecond), &made, &key);
  ASSERT_TRUE(st.ok()) << st.what;
  EXPECT_EQ(owner_value(test_sql::login_is_station, {login}), "t");
  EXPECT_EQ(owner_value(test_sql::settings_of_login, {login}),
            "statement_timeout=6s,client_connection_check_interval=500ms");
  EXPECT_EQ(owner_value(test_sql::login_of_station, {"odd-1"}), login);
  EXPECT_EQ(owner_value(test_sql::count_roles_named, {"odd\"1 "}), "0");
}

// void cancels issued tickets not used, which every station then refuses;
// one used or unknown is refused, named, and nothing is voided. tickets
// lists them all.
TEST_F(RegistryTest, VoidedTicketsAreRefusedEverywhereAndTicketsListsEachFate) {
  TempDir here;
  RunResult issued = registry(here.path(), {"issue", "--balls", "2", "--count", "3"});
  ASSERT_EQ(issued.status, 0) << issued.err;
  std::vector<std::string> t;
  for (std::size_t at = 0; at < issued.out.size(); at = issued.out.find('\n', at) + 1) {
    t.push_back(issued.out.substr(at, issued.out.find('\n', at) - at));
  }
  ASSERT_EQ(t.size(), 3u);
  std::unique_ptr<Registry> a = station("south-1"), b = station("south-2");
  std::string why;
  ASSERT_EQ(a->claim(t[0], 2, kAt, true, in(5 * kSecond), &why), ClaimResult::claimed) << why;
  struct Case {
    std::vector<std::string> tickets;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{t[1], t[0]}, 1, "teevend-registry: used: " + t[0] + " (used at south-1); nothing voided\n"},
      {{t[1], "NEVERISSU2", "NEVERISSU3"},
       1,
       "teevend-registry: never issued, or archived (2): NEVERISSU2, NEVERISSU3; nothing voided\n"},
      {{t[1]}, 0, "teevend-registry: 1 ticket voided: refused at every station from now on\n"},
      {{t[1], t[2]},
       0,
       "teevend-registry: 1 ticket voided: refused at every station from now on; voided before: " +
           t[1] + "\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"void"};
    args.insert(args.end(), c.tickets.begin(), c.tickets.end());
    RunResult r = registry(here.path(), args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err, c.err);
  }
  // Refused at every station, whether or not it asks for issued tickets.
  for (Registry* s : {a.get(), b.get()}) {
    for (bool required : {true, false}) {
      EXPECT_EQ(s->claim(t[1], 2, kAt, required, in(5 * kSecond), &why), ClaimResult::voided);
      EXPECT_EQ(s->claim(t[2], 2, kAt, required, in(5 * kSecond), &why), ClaimResult::voided);
    }
  }
  EXPECT_EQ(owner_value(test_sql::count_claims), "1");
  RunResult listed = registry(here.path(), {"tickets"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_TRUE(
      listed.out.starts_with("Issued tickets: 3\n  TICKET      BALLS ISSUED           "
                             "VALID UNTIL      STATE\n"))
      << listed.out;
  EXPECT_NE(listed.out.find("  " + t[0] + "  2     "), std::string::npos) << listed.out;
  EXPECT_TRUE(std::regex_search(listed.out, std::regex(t[0] + ".* used at south-1, 2025-12-")))
      << listed.out;
  EXPECT_TRUE(std::regex_search(listed.out, std::regex(t[2] + ".* voided 20"))) << listed.out;
  RunResult csv = registry(here.path(), {"tickets", "--csv"});
  ASSERT_EQ(csv.status, 0) << csv.err;
  EXPECT_TRUE(
      csv.out.starts_with("ticket,balls,issued_at,valid_until,state,station,used_at,voided_at\r\n"))
      << csv.out;
  EXPECT_TRUE(std::regex_search(csv.out, std::regex(t[0] + ",2,[^,]+,[^,]+,used,south-1,2025-12-")))
      << csv.out;
  EXPECT_TRUE(std::regex_search(csv.out, std::regex(t[1] + ",2,[^,]+,[^,]+,voided,,,20")))
      << csv.out;
  EXPECT_EQ(registry(here.path(), {"void"}).status, 2);
  EXPECT_EQ(registry(here.path(), {"tickets", "--pool", "x"}).status, 2);
}

// A voided ticket honoured while the registry was away: its delivered claim
// is recorded (the ticket was used all the same) and set aside once for the
// attendant, and the answer, also to the same claim delivered again, is
// voided; another station's claim of it is refused as voided.
TEST_F(RegistryTest, AVoidedTicketHonouredOfflineIsRecordedAndSetAside) {
  TempDir here;
  RunResult issued = registry(here.path(), {"issue", "--balls", "2"});
  ASSERT_EQ(issued.status, 0) << issued.err;
  const std::string ticket = issued.out.substr(0, issued.out.find('\n'));
  ASSERT_EQ(registry(here.path(), {"void", ticket}).status, 0);
  std::unique_ptr<Registry> a = station("south-1"), b = station("south-2");
  std::string why;
  for (int delivery = 0; delivery < 2; ++delivery) {
    EXPECT_EQ(a->deliver_claim(ticket, 2, kAt, in(5 * kSecond), &why), ClaimResult::voided)
        << delivery << " " << why;
  }
  EXPECT_EQ(b->claim(ticket, 2, kAt + 1000, false, in(5 * kSecond), &why), ClaimResult::voided);
  EXPECT_EQ(owner_value(test_sql::stations_of_claims, {ticket}), "south-1");
  EXPECT_EQ(owner_value(test_sql::count_set_aside), "1");
  const std::string reason = owner_value(test_sql::set_aside_reasons);
  EXPECT_TRUE(std::regex_match(
      reason, std::regex("south-1: ticket " + ticket +
                         " at [0-9-]+ [0-9:]+ UTC: honoured offline before the owner voided it "
                         "at [0-9-]+ [0-9:]+ UTC")))
      << reason;
  // tickets tells it as used, where it was.
  RunResult listed = registry(here.path(), {"tickets"});
  EXPECT_TRUE(std::regex_search(listed.out, std::regex(ticket + ".* used at south-1")))
      << listed.out;
}

// A station's login may only claim: each of the owner's commands run as one
// is refused with what to do instead, nothing issued.
TEST_F(RegistryTest, TheOwnersCommandsAsAStationsLoginSayWhoMayRunThem) {
  TempDir here;
  const std::vector<std::vector<std::string>> commands = {
      {"issue", "--balls", "2"},
      {"reprint", "--labels", here.path(), "ABCDEFGHI2"},
      {"prune", "--events-days", "30"}};
  for (const std::vector<std::string>& command : commands) {
    SCOPED_TRACE(command[0]);
    std::vector<std::string> args = {"--registry", station_conninfo()};
    args.insert(args.end(), command.begin(), command.end());
    RunResult r = testing::run_program(TEEVEND_REGISTRY_BIN, here.path(), "", {.args = args});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("teevend-registry: registry: " + command[0] + ": permission denied"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(
        r.err.ends_with("; teevend-registry works on the registry's own tables: run it as "
                        "their owner (the role that ran init), not as a station's login\n"))
        << r.err;
  }
  EXPECT_EQ(owner_value(test_sql::count_issued), "0");
}

TEST_F(RegistryTest, IssuePrintsFreshTicketsThatAreRecordedAsIssued) {
  TempDir here;
  RunResult r =
      registry(here.path(), {"issue", "--balls", "3", "--count", "200", "--valid-days", "7"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<std::string> tickets = testing::split_lines(r.out);
  ASSERT_EQ(tickets.size(), 200u);
  // Digits and capitals without look-alikes (0, 1, I, O), then the balls.
  const std::regex form("^[2-9A-HJ-NP-Z]{9}3$");
  for (const std::string& t : tickets) EXPECT_TRUE(std::regex_match(t, form)) << t;
  EXPECT_EQ(std::set<std::string>(tickets.begin(), tickets.end()).size(), 200u);
  // To the end of the seventh day after today: a local midnight.
  EXPECT_EQ(owner_value(test_sql::count_issued_for_a_week), "200");
  EXPECT_EQ(owner_value(test_sql::count_issued_ends), "1");
  // An issued ticket works once where issued tickets are required.
  auto a = station("range-1");
  std::string why;
  EXPECT_EQ(a->claim(tickets[0], 3, kAt, true, in(5 * kSecond), &why), ClaimResult::claimed);
  EXPECT_EQ(a->claim(tickets[0], 3, kAt + 1, true, in(5 * kSecond), &why),
            ClaimResult::already_claimed);
  // One ticket by default.
  RunResult one = registry(here.path(), {"issue", "--balls", "1"});
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_TRUE(std::regex_match(one.out, std::regex("^[2-9A-HJ-NP-Z]{9}1\n$"))) << one.out;
}

TEST_F(RegistryTest, StatusTellsTheOutboxTheStationsAndTheDoubleUses) {
  TempDir here;
  auto a = station("range-1");
  auto b = station("range-2");
  std::string why;
  ASSERT_EQ(a->claim("DOUBLEUSE2", 2, kAt, false, in(5 * kSecond), &why), ClaimResult::claimed);
  ASSERT_EQ(a->claim("SINGLEUSE2", 2, kAt, false, in(5 * kSecond), &why), ClaimResult::claimed);
  ASSERT_EQ(b->deliver_claim("DOUBLEUSE2", 2, kAt + 90'000, in(5 * kSecond), &why),
            ClaimResult::already_claimed);
  // A claim of range-2's earlier run that its log lacks: never dispensed.
  b->set_run(1);
  ASSERT_EQ(b->claim("LOSTCLAIM2", 2, kAt, false, in(5 * kSecond), &why), ClaimResult::claimed);
  b->set_run(2);
  std::vector<Reconciled> found;
  ASSERT_TRUE(b->reconcile({"DOUBLEUSE2"}, kAt + 90'000, &found, in(5 * kSecond)).ok());
  // A ticket with an escape in it, as an older registry may hold one; the
  // claim delivered later was honoured first.
  pg.query("reg", test_sql::double_use_of_escapes, {std::to_string(kAt)}, PostgresServer::kOwner);
  Status aside = b->set_aside("claim", "ticket BADCLAIM9 at 2025-12-17 20:33:20", "not a ticket",
                              in(5 * kSecond));
  ASSERT_TRUE(aside.ok()) << aside.what;
  RunResult none = registry(here.path(), {"status"});
  EXPECT_EQ(none.status, 0) << none.err;
  std::vector<std::string> lines = testing::split_lines(none.out);
  ASSERT_EQ(lines.size(), 12u) << none.out;
  EXPECT_EQ(lines[0], "Outbox: none here (no TEEVEND.DB)");
  EXPECT_EQ(lines[1], "Stations: 2");
  EXPECT_EQ(lines[2], "  STATION                          LAST CONTACT (UTC)   CLAIMS");
  EXPECT_TRUE(std::regex_match(
      lines[3], std::regex("  range-1 {26}\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d  2")))
      << lines[3];
  EXPECT_TRUE(std::regex_match(lines[4], std::regex("  range-2 {26}.{19}  1"))) << lines[4];
  EXPECT_EQ(lines[5], "Double uses: 2");
  EXPECT_EQ(lines[6],
            "  DOUBLEUSE2: honoured first at range-1 at 2025-12-17 19:33:20 (UTC), again at "
            "range-2 at 2025-12-17 19:34:50 (UTC); the range lost 2 balls");
  EXPECT_EQ(lines[7],
            "  ^[[2JESC01: honoured first at range-1 at 2025-12-17 19:33:19 (UTC), again at "
            "range-2 at 2025-12-17 19:33:20 (UTC); the range lost 1 ball");
  EXPECT_EQ(lines[8], "Claims never dispensed: 1");
  EXPECT_EQ(lines[9],
            "  LOSTCLAIM2: claimed at range-2 at 2025-12-17 19:33:20 (UTC), 2 balls, not in its "
            "ticket log");
  EXPECT_EQ(lines[10], "Set aside (refused by the registry): 1");
  EXPECT_TRUE(std::regex_match(
      lines[11], std::regex("  range-2, claim ticket BADCLAIM9 at 2025-12-17 20:33:20, "
                            "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\(UTC\\): not a ticket")))
      << lines[11];

  write_outbox(here, 3, 2);
  // From a station's folder, with its role.
  here.write("TEEVEND.CFG", "registry = " + station_conninfo() + "\n");
  RunResult in_folder =
      testing::run_program(TEEVEND_REGISTRY_BIN, here.path(), "", {.args = {"status"}});
  EXPECT_EQ(in_folder.status, 0) << in_folder.err;
  EXPECT_EQ(testing::split_lines(in_folder.out)[0],
            "Outbox (TEEVEND.DB): 3 claims and 3 events waiting");
  // A ball card's draw waiting for its end is no claim.
  {
    std::unique_ptr<Database> db;
    ASSERT_TRUE(Database::open(here.file(kAuditFile), Database::Mode::read_write, 1000, &db).ok());
    std::unique_ptr<Statement> draw;
    ASSERT_TRUE(db->prepare(test_sql::outbox_draw_waiting, &draw).ok());
    ASSERT_TRUE(draw->bind(1, kOutboxDraw).run().ok());
  }
  in_folder = testing::run_program(TEEVEND_REGISTRY_BIN, here.path(), "", {.args = {"status"}});
  EXPECT_EQ(testing::split_lines(in_folder.out)[0],
            "Outbox (TEEVEND.DB): 3 claims, 1 ball card draw and 3 events waiting");
}

TEST_F(RegistryTest, AFailingRegistryEndsWithStatusOneAndNoPassword) {
  TempDir here;
  pg.stop();
  // The password's key percent-encoded, as libpq takes it in a URI.
  std::string conninfo =
      "postgresql:///reg?host=" + pg.socket_dir() + "&user=station&pass%77ord=s3cret-Pw";
  RunResult r = testing::run_program(TEEVEND_REGISTRY_BIN, here.path(), "",
                                     {.args = {"--registry", conninfo, "status"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("teevend-registry: registry: connect: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("password=***"), std::string::npos) << r.err;
  pg.start();
}

TEST(RegistryCommandLine, BadUseEndsWithStatusTwoAndSaysWhy) {
  struct Case {
    std::vector<std::string> args;
    std::string cfg;  // TEEVEND.CFG, if any
    std::string complaint;
  };
  const std::string reg = "host=/nonexistent dbname=x";
  const Case cases[] = {
      {{"--registry", reg},
       "",
       "a command is needed: init, add-station, remove-station, new-key, issue, reprint, "
       "calibrate, "
       "status, tickets, void, card or "
       "prune"},
      {{"--registry", reg, "issue"}, "", "issue needs --balls N (1 to 4)"},
      {{"--registry", reg, "issue", "--balls", "5"}, "", "bad value for --balls: '5' (1 to 4)"},
      {{"--registry", reg, "issue", "--balls", "1", "--count", "0"},
       "",
       "bad value for --count: '0' (1 to 100000)"},
      {{"--registry", reg, "issue", "--balls", "1", "--valid-days", "x"},
       "",
       "bad value for --valid-days: 'x' (1 to 3650)"},
      // Each value is checked as it comes: before a --help after it, and
      // again when the option is given again.
      {{"--registry", reg, "issue", "--balls", "x", "--help"},
       "",
       "bad value for --balls: 'x' (1 to 4; card top-up: 1 to 100000)"},
      {{"--registry", reg, "issue", "--balls", "1", "--balls", "9"},
       "",
       "bad value for --balls: '9' (1 to 4)"},
      {{"--registry", reg, "init", "--issued", "maybe"},
       "",
       "bad value for --issued: 'maybe' (required or optional)"},
      {{"--registry", reg, "init", "--role", ""},
       "",
       "--role needs a role name of 1 to 63 characters"},
      {{"--registry", "", "status"}, "", "--registry needs a connection string"},
      {{"--registry", reg, "status", "--role", "x"}, "", "--role is for init and add-station only"},
      {{"--registry", reg, "init", "--balls", "1"},
       "",
       "--balls, --count and --valid-days are for issue only"},
      {{"--registry", reg, "drop"},
       "",
       "unknown command 'drop' (init, add-station, remove-station, new-key, issue, reprint, "
       "calibrate, status, tickets, void, card or "
       "prune)"},
      {{"--registry", reg, "prune"},
       "",
       "prune needs --events-days N, --issued-expired-days N or --cards-days N"},
      {{"--registry", reg, "prune", "--events-days", "0"},
       "",
       "bad value for --events-days: '0' (1 to 36500)"},
      {{"--registry", reg, "prune", "--issued-expired-days", "36501"},
       "",
       "bad value for --issued-expired-days: '36501' (1 to 36500)"},
      {{"--registry", reg, "status", "--events-days", "30"},
       "",
       "--events-days and --issued-expired-days are for prune only"},
      {{"--registry", reg, "prune", "--events-days", "30", "--balls", "1"},
       "",
       "--balls, --count and --valid-days are for issue only"},
      {{"--registry", reg, "init", "now"}, "", "unexpected argument 'now'"},
      {{"--registry"}, "", "option '--registry' needs a value"},
      {{"--registry", "password=x 'unclosed", "init"},
       "",
       "--registry is not a connection string or URI that libpq can read"},
      {{"status"}, "", "no registry: set registry in TEEVEND.CFG or give --registry CONNINFO"},
      {{"status"},
       "port = sim\n",
       "no registry: set registry in TEEVEND.CFG or give --registry CONNINFO"},
  };
  RunResult help;
  {
    TempDir dir;
    help = testing::run_program(TEEVEND_REGISTRY_BIN, dir.path(), "", {.args = {"--help"}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    TempDir dir;
    if (!c.cfg.empty()) dir.write("TEEVEND.CFG", c.cfg);
    RunResult r = testing::run_program(TEEVEND_REGISTRY_BIN, dir.path(), "", {.args = c.args});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "teevend-registry: " + c.complaint + "\n" + help.out);
  }
  // A bad TEEVEND.CFG is told as the station tells it.
  TempDir dir;
  dir.write("TEEVEND.CFG", "registry.timeout = 0\n");
  RunResult r = testing::run_program(TEEVEND_REGISTRY_BIN, dir.path(), "", {.args = {"status"}});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "teevend-registry: TEEVEND.CFG:1: bad value for registry.timeout: '0' (whole seconds "
            "from 1 to 60)\n");
}

// What the registry answered a claim, read: its first cell decides, in an
// answer of one row of three; a holder's time it cannot read is no time,
// and the ticket stays refused.
TEST(ClaimAnswer, TheRegistrysWordDecidesAndAnUnreadableAnswerIsOffline) {
  auto cell = [](const char* v) { return std::optional<std::string>(v); };
  const std::optional<std::string> null;
  struct Case {
    const char* what;
    Status st;
    std::vector<std::vector<std::optional<std::string>>> rows;
    ClaimResult result;
    ClaimOwner owner;
  };
  const Case cases[] = {
      {"claimed", Status::Ok(), {{cell("claimed"), null, null}}, ClaimResult::claimed, {}},
      {"held",
       Status::Ok(),
       {{cell("already_claimed"), cell("north-2"), cell("1772442000000")}},
       ClaimResult::already_claimed,
       {"north-2", 1772442000000}},
      {"held, a time it cannot read",
       Status::Ok(),
       {{cell("already_claimed"), cell("north-2"), cell("yesterday")}},
       ClaimResult::already_claimed,
       {"north-2", 0}},
      {"held, a time past 64 bits",
       Status::Ok(),
       {{cell("already_claimed"), null, cell("99999999999999999999")}},
       ClaimResult::already_claimed,
       {"", 0}},
      {"an unknown word", Status::Ok(), {{cell("maybe"), null, null}}, ClaimResult::offline, {}},
      {"two rows",
       Status::Ok(),
       {{cell("claimed"), null, null}, {cell("claimed"), null, null}},
       ClaimResult::offline,
       {}},
      {"a short row", Status::Ok(), {{cell("claimed")}}, ClaimResult::offline, {}},
      {"a failure", Status{EIO, "registry: claim: x"}, {}, ClaimResult::offline, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string why;
    ClaimOwner owner;
    PgRows rows;
    rows.rows = c.rows;
    EXPECT_EQ(read_claim_answer(c.st, rows, &why, &owner), c.result);
    EXPECT_EQ(owner.station, c.owner.station);
    EXPECT_EQ(owner.at_ms, c.owner.at_ms);
    EXPECT_EQ(why.empty(), c.result != ClaimResult::offline) << why;
  }
}

TEST(Conninfo, APasswordIsNeverShown) {
  struct Case {
    std::string conninfo;
    const char* shown;
    bool has_password;
  };
  // A string with a password is written anew from what libpq reads, in its
  // order of keys; one without is shown as written.
  const Case cases[] = {
      {"host=range-server dbname=teevend user=north-1",
       "host=range-server dbname=teevend user=north-1", false},
      {"postgresql://db/teevend", "postgresql://db/teevend", false},
      {"host=db password=s3cret user=north-1", "user=north-1 password=*** host=db", true},
      {"host=db password = 's3 cr\\'et' user=x", "user=x password=*** host=db", true},
      {"password=", "password=***", false},
      {"postgresql://north-1:s3cret@db:5432/teevend?sslmode=require",
       "user=north-1 password=*** dbname=teevend host=db port=5432 sslmode=require", true},
      {"postgres://north-1@db/teevend?password=s3cret&application_name=x",
       "user=north-1 password=*** dbname=teevend host=db application_name=x", true},
      // A '?' inside a URI's password: libpq reads it up to the '@'.
      {"postgresql://s1:Open?Sesame42@db/teevend", "user=s1 password=*** dbname=teevend host=db",
       true},
      // Percent-encoded, in a key or in the password itself.
      {"postgresql://db/teevend?pass%77ord=s3cret", "password=*** dbname=teevend host=db", true},
      {"postgresql://s1:%73%33cret@db/teevend", "user=s1 password=*** dbname=teevend host=db",
       true},
      // A key given twice: libpq keeps the last, neither is shown.
      {"postgresql://db/x?pass%77ord=s3cret&password=x", "password=*** dbname=x host=db", true},
      {"password=s3cret password=''", "password=***", false},
      {"host=db sslpassword=s3cret", "host=db sslpassword=***", true},
      {"dbname='postgresql://u:s3cret@db/x'", "dbname='user=u password=*** dbname=x host=db'",
       true},
      {"host=db 'unclosed s3cret", "(connection string not shown)", true},
      {"postgresql://u:s3%zzcret@db/x", "(connection string not shown)", true},
      {std::string("host=db\0password=s3cret", 24), "(connection string not shown)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conninfo);
    EXPECT_EQ(mask_conninfo(c.conninfo), c.shown);
    EXPECT_EQ(conninfo_has_password(c.conninfo), c.has_password);
  }
}

// A connection string in dbname in dbname ...: each level's quoting doubles
// the escapes, and the work stays bounded: deeper than two levels it is
// neither read nor shown.
TEST(Conninfo, DeepNestingIsNeitherShownNorTaken) {
  auto quote = [](const std::string& v) {
    std::string out = "'";
    for (char c : v) {
      if (c == '\'' || c == '\\') out += '\\';
      out += c;
    }
    return out + "'";
  };
  std::string conninfo = "host=db password=s3cret";
  for (int level = 1; level <= 16; ++level) {
    conninfo = "dbname=" + quote(conninfo);
    SCOPED_TRACE(level);
    const std::string shown = mask_conninfo(conninfo);
    EXPECT_EQ(shown.find("s3cret"), std::string::npos);
    EXPECT_LT(shown.size(), 4 * conninfo.size());
    EXPECT_TRUE(conninfo_has_password(conninfo));
    EXPECT_EQ(conninfo_valid(conninfo), level <= 2);
  }
}

}  // namespace
}  // namespace teevend

namespace teevend {
namespace {

class BallCardTest : public RegistryTest {
 protected:
  // A ball card of `balance` balls giving `draw` a draw, as the till issues
  // one (its row and its ledger's first row); valid for the interval
  // `valid_for` from now, without one for ever.
  void issue_card(const std::string& card, int balance, int draw,
                  const std::optional<std::string>& valid_for = std::nullopt) {
    owner_value(test_sql::issue_card,
                {card, std::to_string(draw), std::to_string(balance), valid_for});
    owner_value(test_sql::card_issued_in_ledger, {card, std::to_string(balance)});
  }

  // The card's balance, and whether it is the sum of its ledger's rows.
  std::string balance_and_sum(const std::string& card) {
    return owner_value(test_sql::card_balance_and_sum, {card});
  }
};

TEST_F(BallCardTest, ABallCardsDrawTakesItsBucketOnceAndTellsEveryOtherFate) {
  auto a = station("range-1");
  issue_card("BBBBCCCCDDDDFFFF", 7, 3);
  issue_card("GGGGHHHHJJJJKKKK", 5, 2);
  owner_value(test_sql::void_card, {"GGGGHHHHJJJJKKKK"});
  issue_card("LLLLNNNNPPPPRRRR", 5, 2, "-1 day");
  struct Case {
    std::string card, ref;
    DrawResult result;
    int balls, balance;
  };
  const Case cases[] = {
      {"BBBBCCCCDDDDFFFF", "5-1", DrawResult::drawn, 3, 4},
      {"BBBBCCCCDDDDFFFF", "5-1", DrawResult::drawn, 3, 4},  // asked again: the same draw
      {"BBBBCCCCDDDDFFFF", "5-2", DrawResult::drawn, 3, 1},
      {"BBBBCCCCDDDDFFFF", "5-2", DrawResult::drawn, 3, 1},  // the same, though now short
      {"BBBBCCCCDDDDFFFF", "5-3", DrawResult::short_balance, 0, 1},
      {"GGGGHHHHJJJJKKKK", "5-4", DrawResult::voided, 0, 0},
      {"LLLLNNNNPPPPRRRR", "5-5", DrawResult::expired, 0, 0},
      {"SSSSTTTTUUUUVVVV", "5-6", DrawResult::unknown, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.card + " " + c.ref);
    std::string why;
    const DrawAnswer d = a->draw(c.card, kAt, c.ref, in(5 * kSecond), &why);
    EXPECT_EQ(d.result, c.result) << why;
    EXPECT_EQ(d.balls, c.balls);
    EXPECT_EQ(d.balance, c.balance);
  }
  EXPECT_EQ(balance_and_sum("BBBBCCCCDDDDFFFF"), "1 true");
  EXPECT_EQ(owner_value(test_sql::draws_of_card), "drawn -3 5-1 range-1 " + std::to_string(kAt) +
                                                      ", drawn -3 5-2 range-1 " +
                                                      std::to_string(kAt));
  // Rejected, not offline: a name of another card's draw, a token no card
  // has, a reference that is no run and number.
  std::string why;
  EXPECT_EQ(a->draw("LLLLNNNNPPPPRRRR", kAt, "5-1", in(5 * kSecond), &why).result,
            DrawResult::rejected);
  EXPECT_EQ(a->draw("BBBBCCCCDDDDFFFA", kAt, "5-7", in(5 * kSecond), &why).result,
            DrawResult::rejected);
  EXPECT_EQ(a->draw("BBBBCCCCDDDDFFFF", kAt, "-5-7", in(5 * kSecond), &why).result,
            DrawResult::rejected);

  // The end of a draw that gave 1 of its 3 balls credits 2 back at once;
  // told again, nothing changes; a draw it never made has no end.
  DrawEnd end = DrawEnd::ended;
  ASSERT_TRUE(a->end_draw("5-2", 1, in(5 * kSecond), &end).ok());
  EXPECT_EQ(end, DrawEnd::credited);
  ASSERT_TRUE(a->end_draw("5-2", 1, in(5 * kSecond), &end).ok());
  EXPECT_EQ(end, DrawEnd::ended);
  ASSERT_TRUE(a->end_draw("5-1", 3, in(5 * kSecond), &end).ok());
  EXPECT_EQ(end, DrawEnd::ended);
  ASSERT_TRUE(a->end_draw("5-3", 0, in(5 * kSecond), &end).ok());
  EXPECT_EQ(end, DrawEnd::no_draw);
  EXPECT_TRUE(a->end_draw("5-9", 4, in(5 * kSecond), &end).ok());
  EXPECT_TRUE(a->end_draw("5-1", 4, in(5 * kSecond), &end).rejected());  // more than it took
  EXPECT_EQ(balance_and_sum("BBBBCCCCDDDDFFFF"), "3 true");
  EXPECT_EQ(owner_value(test_sql::draws_given), "3 1");

  // Offline draws, delivered: stored once by their reference, the balance
  // taken below zero and told; the online draw of that reference is this one.
  int balance = 0;
  EXPECT_EQ(a->deliver_draw("BBBBCCCCDDDDFFFF", 3, kAt, "6-1", in(5 * kSecond), &why, &balance),
            DrawResult::drawn)
      << why;
  EXPECT_EQ(balance, 0);
  EXPECT_EQ(a->deliver_draw("BBBBCCCCDDDDFFFF", 3, kAt, "6-2", in(5 * kSecond), &why, &balance),
            DrawResult::drawn);
  EXPECT_EQ(balance, -3);
  EXPECT_EQ(a->deliver_draw("BBBBCCCCDDDDFFFF", 3, kAt, "6-2", in(5 * kSecond), &why, &balance),
            DrawResult::drawn);
  EXPECT_EQ(a->deliver_draw("BBBBCCCCDDDDFFFF", 3, kAt, "5-1", in(5 * kSecond), &why, &balance),
            DrawResult::drawn);
  EXPECT_EQ(balance, -3);
  EXPECT_EQ(a->deliver_draw("SSSSTTTTUUUUVVVV", 2, kAt, "6-3", in(5 * kSecond), &why, &balance),
            DrawResult::unknown);
  EXPECT_EQ(balance_and_sum("BBBBCCCCDDDDFFFF"), "-3 true");
  ASSERT_TRUE(a->end_draw("6-2", 0, in(5 * kSecond), &end).ok());
  EXPECT_EQ(end, DrawEnd::credited);
  EXPECT_EQ(balance_and_sum("BBBBCCCCDDDDFFFF"), "0 true");
  EXPECT_EQ(owner_value(test_sql::count_set_aside_card), "1");
}

// A card voided and its balance moved while a draw of it was under way:
// the balls the draw did not give go where the balance went, not to the
// voided card, where nobody could draw them again.
TEST_F(BallCardTest, ACreditBackFollowsTheBalanceOfACardVoidedMeanwhile) {
  auto a = station("range-1");
  issue_card("BBBBCCCCDDDDGGGG", 6, 2);
  issue_card("HHHHJJJJKKKKLLLL", 1, 2);
  std::string why;
  ASSERT_EQ(a->draw("BBBBCCCCDDDDGGGG", kAt, "7-1", in(5 * kSecond), &why).result,
            DrawResult::drawn)
      << why;
  // The card lost and voided, its 4 balls moved on, as the till moves them.
  for (const std::string& sql : sql_statements(test_sql::card_moved_on)) {
    owner_value(sql);
  }
  DrawEnd end = DrawEnd::ended;
  ASSERT_TRUE(a->end_draw("7-1", 0, in(5 * kSecond), &end).ok());
  EXPECT_EQ(end, DrawEnd::credited);
  EXPECT_EQ(balance_and_sum("BBBBCCCCDDDDGGGG"), "0 true");
  EXPECT_EQ(balance_and_sum("HHHHJJJJKKKKLLLL"), "7 true");
}

// A station's login may draw on a card in its own name, and no more.
TEST_F(BallCardTest, AStationsLoginMayDrawInItsOwnNameAndNoMore) {
  auto a = station("range-1");
  add("range-2", "station");
  pg.query("reg", test_sql::make_north_login);
  add("north", "north_login");
  issue_card("BBBBCCCCDDDDFFFF", 7, 3);
  std::string why;
  ASSERT_EQ(a->draw("BBBBCCCCDDDDFFFF", kAt, "5-1", in(5 * kSecond), &why).result,
            DrawResult::drawn);
  struct Case {
    std::string what, sql;
    int code;
  };
  const Case cases[] = {
      {"a draw in another login's name", test_sql::attacker_draws_for_north, EACCES},
      {"an end in another login's name", test_sql::attacker_ends_draw_for_north, EACCES},
      {"an offline draw in another login's name", test_sql::attacker_delivers_draw_for_north,
       EACCES},
      {"a top-up", test_sql::attacker_tops_up, EACCES},
      {"a ledger row written", test_sql::attacker_writes_ledger, EACCES},
      {"the cards read", test_sql::count_cards, EACCES},
      {"the ledger read", test_sql::count_card_ledger, EACCES},
      {"the draws' ends read", test_sql::count_draw_ends, EACCES},
      {"an offline draw of five balls", test_sql::attacker_delivers_five_balls, EINVAL},
  };
  std::unique_ptr<PgConnection> conn;
  ASSERT_TRUE(PgConnection::connect({station_conninfo(), "t"}, in(5 * kSecond), &conn).ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Status st = conn->query("t", c.sql, {}, in(5 * kSecond));
    EXPECT_EQ(st.code, c.code) << st.what;
    if (!conn->usable()) {
      ASSERT_TRUE(PgConnection::connect({station_conninfo(), "t"}, in(5 * kSecond), &conn).ok());
    }
  }
  // Another station of the same login ends none of this one's draws.
  Registry b(station_conninfo(), "range-2");
  DrawEnd end = DrawEnd::ended;
  ASSERT_TRUE(b.end_draw("5-1", 0, in(5 * kSecond), &end).ok());
  EXPECT_EQ(end, DrawEnd::no_draw);
  EXPECT_EQ(balance_and_sum("BBBBCCCCDDDDFFFF"), "4 true");
}

// Four stations drawing on one card at the same moment, round after round,
// never take more than its balance: each draw the registry answered drawn
// is one row of the ledger and its balls off the balance, and the card
// runs out exactly.
TEST_F(BallCardTest, FourStationsDrawingOnOneCardAtOnceNeverTakeMoreThanItsBalance) {
  constexpr int kStations = 4, kRounds = 25;
  std::vector<std::unique_ptr<Registry>> stations;
  for (int s = 0; s < kStations; ++s) stations.push_back(station("range-" + std::to_string(s)));
  issue_card("BBBBCCCCDDDDFFFF", 0, 3);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const int balance = 10 + round % 7;  // 3 draws of 3, and 1 to 7 left over
    const std::string card = "BBBBCCCCDDDDFFFF";
    owner_value(test_sql::card_topped_up_to, {card, std::to_string(balance)});
    owner_value(test_sql::set_card_balance, {card, std::to_string(balance)});
    std::atomic<int> drawn{0};
    std::latch start(kStations);
    std::vector<std::thread> threads;
    for (int s = 0; s < kStations; ++s) {
      threads.emplace_back([&, s] {
        Registry& r = *stations[s];
        EXPECT_TRUE(r.touch(in(5 * kSecond)).ok());  // connected before the start
        start.arrive_and_wait();
        for (int n = 0;; ++n) {
          std::string why;
          const DrawAnswer d = r.draw("BBBBCCCCDDDDFFFF", kAt,
                                      std::to_string(round) + "-" + std::to_string(s * 100 + n),
                                      in(10 * kSecond), &why);
          if (d.result != DrawResult::drawn) {
            EXPECT_EQ(d.result, DrawResult::short_balance) << why;
            EXPECT_LT(d.balance, 3);
            return;
          }
          drawn += d.balls;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(drawn.load(), balance / 3 * 3);
    EXPECT_EQ(balance_and_sum("BBBBCCCCDDDDFFFF"), std::to_string(balance % 3) + " true");
  }
}

}  // namespace
}  // namespace teevend
