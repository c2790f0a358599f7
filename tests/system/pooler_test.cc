// Stations and their registry workers through a pooler in transaction mode
// (a private PgBouncer beside the private PostgreSQL server, Unix sockets
// only): every call is one statement or one transaction, so that the
// stations' connections share a few server sessions, which may end between
// calls, and nothing the stations do depends on what a session kept. The
// time limits come from the station's login role, not from the session.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/pg.h"
#include "registry/registry.h"
#include "tests/sql_text.h"
#include "tests/support/audit_db.h"
#include "tests/support/child.h"
#include "tests/support/pgbouncer.h"
#include "tests/support/postgres.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/tickets.h"

namespace teevend {
namespace {

using testing::Child;
using testing::count;
using testing::eventually;
using testing::Pooler;
using testing::PostgresServer;
using testing::TempDir;

const char kPromptEnd[] = "e.g. 1 or 10 digits ==>";
const char kOffline[] = "ERROR: TICKET REGISTRY OFFLINE! NOTHING DISPENSED\r\n";
constexpr int kPoolSize = 2;

PostgresServer& server() {
  return PostgresServer::shared();
}

// A registry of its own with a pooler in front of it; the station role's
// time limits are set on the role (make_registry).
struct PooledRange {
  PooledRange()
      : db(make_db()),
        pooler(server(), db, {"station", PostgresServer::kOwner}, {.pool_size = kPoolSize}) {}
  static std::string make_db() {
    static int n = 0;
    std::string db = "pooled" + std::to_string(++n) + "_" + std::to_string(getpid());
    server().make_registry(db, TEEVEND_REGISTRY_BIN);
    // The server asks the station's login for its password too: the pooler
    // logs in to it with what the station's own log-in gave it.
    static bool hba_set = false;
    if (!hba_set) {
      std::ofstream hba(server().socket_dir() + "/data/pg_hba.conf", std::ios::trunc);
      hba << "local all station scram-sha-256\nlocal all all trust\n";
      hba.close();
      server().query("postgres", test_sql::reload_settings);
      hba_set = true;
    }
    return db;
  }
  void add_station(const std::string& name) {
    server().query(db, test_sql::add_pooled_station, {name}, PostgresServer::kOwner);
  }
  std::string value(const std::string& sql, const PgParams& params = {}) {
    auto rows = server().query(db, sql, params);
    return rows.empty() || rows[0].empty() ? "<none>" : rows[0][0];
  }
  // The server sessions of the station role now, whatever they do.
  int station_sessions() {
    return std::stoi(server().value_of("postgres", test_sql::count_sessions_of_login, {"station"}));
  }

  std::string db;
  Pooler pooler;
};

// A station folder through the pooler, on the virtual clock.
void set_up_station(PooledRange& range, const TempDir& dir, const std::string& name,
                    const std::string& extra = "") {
  range.add_station(name);
  dir.write("TEEVEND.CFG",
            "port = sim\nclock = virtual\nsim.reload = 0\n"
            "sim.balls = 1000000 1000000 1000000 1000000\n"
            "registry = " +
                range.pooler.conninfo("station") + "\nstation = " + name +
                "\nregistry.timeout = 2\n" + extra);
}

TEST(Pooler, StationsAndTheirWorkersShareAFewServerSessions) {
  PooledRange range;
  constexpr int kStations = 4;
  constexpr int kTickets = 100;
  std::vector<std::unique_ptr<TempDir>> dirs;
  std::vector<std::string> names;
  for (int s = 0; s < kStations; ++s) {
    dirs.push_back(std::make_unique<TempDir>());
    names.push_back("pooled-" + std::to_string(s + 1));
    set_up_station(range, *dirs.back(), names.back());
  }
  // Before the start: station 2 holds a ticket that station 1's log also
  // has (a double use, found when station 1 checks its log), and station
  // 1's log has a ticket that the registry lacks (claimed again).
  {
    Registry two(range.pooler.conninfo("station"), names[1]);
    std::string why;
    ASSERT_EQ(two.claim("HELDBYTWO1", 1, calendar_ms() - 60'000, false,
                        monotonic_ns() + 5'000'000'000, &why),
              ClaimResult::claimed)
        << why;
  }
  dirs[0]->write("TEEVEND.TXT", testing::record_text({"---", "HELDBYTWO1", "LOGGEDONE1"}));

  std::vector<std::unique_ptr<Child>> stations;
  for (int s = 0; s < kStations; ++s) {
    stations.push_back(std::make_unique<Child>(TEEVEND_BIN, dirs[s]->path()));
  }
  for (auto& st : stations) ASSERT_TRUE(st->wait_for(kPromptEnd)) << st->output();
  // The check of station 1's log, through the pooler.
  EXPECT_TRUE(eventually([&] {
    return range.value(test_sql::count_claims_of_ticket, {"LOGGEDONE1"}) == "1" &&
           range.value(test_sql::count_double_uses_of_heldbytwo1, {names[1], names[0]}) == "1";
  }));
  // Both sides learn of the double use, each once.
  for (int s : {0, 1}) {
    EXPECT_TRUE(eventually([&] {
      return count(dirs[s]->read("stderr.txt"), "ticket HELDBYTWO1 was used twice") == 1;
    })) << dirs[s]->read("stderr.txt");
  }

  // Every server session goes, between two calls: the stations' connections
  // to the pooler stay, and their next calls run on new sessions.
  server().query("postgres", test_sql::end_station_sessions_waiting);
  std::vector<std::string> tickets;
  for (int i = 0; i < kTickets; ++i) tickets.push_back(testing::ticket(i, 'P'));
  std::mt19937 rng(21);
  std::atomic<bool> scanning{true};
  int most_sessions = 0;
  std::thread watch([&] {
    while (scanning) {
      most_sessions = std::max(most_sessions, range.station_sessions());
      testing::sleep_ms(10);
    }
  });
  for (int s = 0; s < kStations; ++s) {
    std::vector<std::string> order = tickets;
    std::shuffle(order.begin(), order.end(), rng);
    std::string input;
    for (const std::string& t : order) input += t + "\n";
    ASSERT_TRUE(stations[s]->send(input));
  }
  for (auto& st : stations) {
    EXPECT_TRUE(st->wait_for_next(kPromptEnd, kTickets, 30000)) << st->output();
  }
  scanning = false;
  watch.join();
  // Eight client connections (a station's and its worker's, each) on at
  // most the pool's sessions.
  EXPECT_GE(most_sessions, 1);
  EXPECT_LE(most_sessions, kPoolSize);

  long honoured = 0;
  for (int s = 0; s < kStations; ++s) {
    EXPECT_EQ(count(stations[s]->output(), kOffline), 0) << dirs[s]->read("stderr.txt");
    auto rows = testing::audit_rows(dirs[s]->path());
    honoured += std::count_if(rows.begin(), rows.end(), [](const testing::AuditRow& r) {
      return r.kind == "ticket_honoured";
    });
  }
  EXPECT_EQ(honoured, kTickets);
  EXPECT_EQ(range.value(test_sql::count_claims), std::to_string(kTickets + 2));
  EXPECT_EQ(range.value(test_sql::count_double_uses), "1");
  // Every event of every station reaches the registry, and no outbox holds
  // anything.
  for (int s = 0; s < kStations; ++s) {
    EXPECT_TRUE(eventually([&] {
      std::string local = testing::audit_query(dirs[s]->path(), test_sql::count_audit_events);
      return testing::audit_query(dirs[s]->path(), test_sql::count_outbox) == "0" &&
             range.value(test_sql::count_events_of_station, {names[s]}) == local;
    })) << names[s]
        << ": " << dirs[s]->read("stderr.txt");
  }
  // The operator's tools read the same registry through the pooler: the
  // stations' status in a station folder, the range report as the owner.
  testing::RunResult status =
      testing::run_program(TEEVEND_REGISTRY_BIN, dirs[0]->path(), "", {.args = {"status"}});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("HELDBYTWO1"), std::string::npos) << status.out;
  testing::RunResult report = testing::run_program(
      TEEVEND_REPORT_BIN, dirs[0]->path(), "",
      {.args = {"--range", "--registry", range.pooler.conninfo(PostgresServer::kOwner), "--csv"}});
  EXPECT_EQ(report.status, 0) << report.err;
  for (const std::string& name : names) EXPECT_NE(report.out.find(name), std::string::npos);
  for (auto& st : stations) st->close_input();
  for (auto& st : stations) EXPECT_EQ(testing::exit_code(st->wait()), 0) << st->output();
  EXPECT_EQ(range.value(test_sql::count_set_aside), "0");
}

// What a pooled connection gets and what it refuses: the role's time limits
// come with every server session; a start-up option would be refused (the
// station sends none); a login without its password is refused, not offline,
// by the pooler and by the server behind it.
TEST(Pooler, ALoginGetsItsRolesLimitsAndNoStartUpOption) {
  PooledRange range;
  const std::string station = range.pooler.conninfo("station");
  TempDir empty;
  empty.write("pgpass", "");
  chmod(empty.file("pgpass").c_str(), 0600);
  struct Case {
    const char* what;
    std::string conninfo;
    const char* sql;
    int code;  // 0: answered with `answer`
    const char* answer;
  };
  const Case cases[] = {
      {"the role's statement limit", station, test_sql::show_statement_timeout, 0, "6s"},
      {"the role's check of a client gone", station, test_sql::show_connection_check, 0, "500ms"},
      {"a start-up option", station + " options='-c statement_timeout=1000'", test_sql::ping,
       EACCES, nullptr},
      {"no password",
       "host=" + range.pooler.dir() + " port=6432 dbname=" + range.db +
           " user=station passfile=" + empty.file("pgpass"),
       test_sql::ping, EACCES, nullptr},
      {"the server, straight, without the password", server().conninfo(range.db, "station"),
       test_sql::ping, EACCES, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<PgConnection> conn;
    PgRows rows;
    Status st =
        PgConnection::connect({c.conninfo, "teevend-test"}, monotonic_ns() + 5'000'000'000, &conn);
    if (st.ok()) st = conn->query("test", c.sql, {}, monotonic_ns() + 5'000'000'000, &rows);
    EXPECT_EQ(st.code, c.code) << st.what;
    if (c.code == 0 && st.ok()) {
      ASSERT_EQ(rows.rows.size(), 1u);
      EXPECT_EQ(rows.rows[0][0].value_or(""), c.answer);
    }
  }
}

// A statement prepared on a server session that the pooler hands from one
// client to the next: each client runs its own statement, whichever client
// prepared it on the session and whether the session still has it.
TEST(Pooler, APreparedStatementIsTheOneItsTextSaysOnAnySession) {
  const std::string db = PooledRange::make_db();
  Pooler one(server(), db, {PostgresServer::kOwner}, {.pool_size = 1});
  std::unique_ptr<PgConnection> a, b;
  const std::int64_t deadline = monotonic_ns() + 10'000'000'000;
  for (auto* conn : {&a, &b}) {
    ASSERT_TRUE(PgConnection::connect({one.conninfo(PostgresServer::kOwner), "teevend-test"},
                                      deadline, conn)
                    .ok());
  }
  const std::string plus = test_sql::plus_one, times = test_sql::times_ten;
  struct Step {
    const char* what;
    PgConnection* conn;
    const std::string* sql;  // null: the session's statements dropped
    const char* value;
    const char* answer;
  };
  const Step steps[] = {
      {"prepared on the session, then run", a.get(), &plus, "1", "2"},
      {"another client: the session has it already", b.get(), &plus, "5", "6"},
      {"another text: a statement of its own", b.get(), &times, "5", "50"},
      {"the session's statements dropped", a.get(), nullptr, nullptr, nullptr},
      {"one the session no longer has: prepared again", a.get(), &plus, "2", "3"},
      {"and the other one", b.get(), &times, "7", "70"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.sql == nullptr) {
      ASSERT_TRUE(step.conn->query("test", test_sql::deallocate_all, {}, deadline).ok());
      continue;
    }
    PgRows rows;
    Status st =
        step.conn->query_prepared("test", *step.sql, {std::string(step.value)}, deadline, &rows);
    ASSERT_TRUE(st.ok()) << st.what;
    ASSERT_EQ(rows.rows.size(), 1u);
    EXPECT_EQ(rows.rows[0][0].value_or(""), step.answer);
  }
  // Both are held by the pool's one server session, prepared there.
  PgRows held;
  ASSERT_TRUE(a->query("test", test_sql::count_prepared_teevend, {}, deadline, &held).ok());
  ASSERT_EQ(held.rows.size(), 1u);
  EXPECT_EQ(held.rows[0][0].value_or(""), "2");
}

// A station whose login is its own leaves its claim prepared on its server
// session; one whose login other stations share (whose session may hold
// what another left there) sends its claim unprepared and leaves nothing.
TEST(Pooler, OnlyAStationWhoseLoginIsItsOwnPreparesItsClaim) {
  const std::string db = PooledRange::make_db();
  server().query("postgres", test_sql::make_own_login);
  server().query(db, test_sql::add_own_and_shared, {}, PostgresServer::kOwner);
  Pooler one(server(), db, {"own_login", "station"}, {.pool_size = 1});
  struct Case {
    const char* login;
    const char* station;
    const char* prepared;  // on the pool's one server session afterwards
  };
  const Case cases[] = {{"own_login", "own-1", "1"}, {"station", "shared-1", "0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.station);
    const std::int64_t deadline = monotonic_ns() + 10'000'000'000;
    Registry registry(one.conninfo(c.login), c.station);
    std::string why;
    for (const char* n : {"1", "2"}) {
      const std::string ticket = std::string("PREP") + c.station[0] + "000" + n + "1";
      EXPECT_EQ(registry.claim(ticket, 1, 1'766'000'000'000, false, deadline, &why),
                ClaimResult::claimed)
          << why;
    }
    std::unique_ptr<PgConnection> same;
    ASSERT_TRUE(
        PgConnection::connect({one.conninfo(c.login), "teevend-test"}, deadline, &same).ok());
    PgRows held;
    ASSERT_TRUE(same->query("test", test_sql::count_prepared, {}, deadline, &held).ok());
    ASSERT_EQ(held.rows.size(), 1u);
    EXPECT_EQ(held.rows[0][0].value_or(""), c.prepared);
  }
}

// A log-in the pooler turns down it sends as a broken link (08P01): one it
// refused (no such database, a password or a login it does not take) is a
// refusal, never an outage; only its answers that it is full or that the
// server behind it fails, and its silence, are an outage.
TEST(Pooler, ALogInThePoolerTurnsDownIsARefusalUnlessItIsFullOrTheServerIsAway) {
  PooledRange range;
  const std::string station = range.pooler.conninfo("station");
  TempDir files;
  files.write("pgpass", "*:*:*:station:not-the-password\n*:*:*:nobody-here:a-password\n");
  chmod(files.file("pgpass").c_str(), 0600);
  const std::string pooler_at = "host=" + range.pooler.dir() + " port=6432 ";
  // A pooler that takes one client, and one whose server does not answer
  // (no socket where it looks).
  Pooler full(server(), range.db, {PostgresServer::kOwner}, {.max_client_conn = 1});
  TempDir no_server;
  Pooler lost(server(), range.db, {PostgresServer::kOwner},
              {.server_dir = no_server.path(), .query_wait_timeout = 1, .server_login_retry = 1});
  std::unique_ptr<PgConnection> first;
  ASSERT_TRUE(PgConnection::connect({full.conninfo(PostgresServer::kOwner), "teevend-test"},
                                    monotonic_ns() + 5'000'000'000, &first)
                  .ok());
  struct Case {
    const char* what;
    std::string conninfo;
    std::vector<int> codes;  // what the log-in may give
  };
  const Case cases[] = {
      {"no such database", station + " dbname=no_such_registry", {EACCES}},
      {"a password it does not take",
       pooler_at + "dbname=" + range.db + " user=station passfile=" + files.file("pgpass"),
       {EACCES}},
      {"a login it does not know",
       pooler_at + "dbname=" + range.db + " user=nobody-here passfile=" + files.file("pgpass"),
       {EACCES}},
      {"full", full.conninfo(PostgresServer::kOwner), {ECONNRESET}},
      {"its server away", lost.conninfo(PostgresServer::kOwner), {ECONNRESET, ETIMEDOUT}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<PgConnection> conn;
    Status st =
        PgConnection::connect({c.conninfo, "teevend-test"}, monotonic_ns() + 4'000'000'000, &conn);
    if (st.ok()) st = conn->query("test", test_sql::ping, {}, monotonic_ns() + 4'000'000'000);
    EXPECT_NE(std::find(c.codes.begin(), c.codes.end(), st.code), c.codes.end())
        << st.code << ": " << st.what;
  }
}

// A station whose pooler entry is wrong, though it honours from its log
// while the registry is away: the pooler's refusal refuses its tickets,
// nothing is honoured and nothing waits in its outbox.
TEST(Pooler, AStationThePoolerRefusesHonoursNothingFromItsLog) {
  PooledRange range;
  TempDir dir;
  range.add_station("misnamed");
  dir.write("TEEVEND.CFG",
            "port = sim\nclock = virtual\nsim.reload = 0\n"
            "sim.balls = 1000000 1000000 1000000 1000000\n"
            "registry = " +
                range.pooler.conninfo("station") +
                " dbname=no_such_registry\nstation = misnamed\n"
                "registry.timeout = 2\nregistry.offline = local\n");
  Child station(TEEVEND_BIN, dir.path());
  ASSERT_TRUE(station.wait_for_next(kPromptEnd)) << station.output();
  ASSERT_TRUE(station.send("REFUSEDAT1\n"));
  ASSERT_TRUE(station.wait_for_next(kPromptEnd, 1, 10000)) << station.output();
  EXPECT_EQ(count(station.output(), kOffline), 1) << station.output();
  station.close_input();
  EXPECT_EQ(testing::exit_code(station.wait()), 0) << station.output();
  auto rows = testing::audit_rows(dir.path());
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(),
                          [](const testing::AuditRow& r) { return r.kind == "ticket_honoured"; }),
            0);
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(),
                          [](const testing::AuditRow& r) { return r.kind == "registry_refused"; }),
            1);
  EXPECT_EQ(testing::audit_query(dir.path(), test_sql::count_outbox), "0");
  EXPECT_EQ(dir.read("TEEVEND.TXT").find("REFUSEDAT1"), std::string::npos);
  EXPECT_NE(dir.read("stderr.txt").find("the registry refuses this station"), std::string::npos)
      << dir.read("stderr.txt");
}

// A claim that waits behind a lock: the station gives up at its deadline and
// leaves the pooler; the server session that ran the claim is ended by the
// pooler and the server drops the statement (the role's check of a client
// gone), long before the lock goes: no claim goes through behind the
// station's back.
TEST(Pooler, AClaimTheStationGaveUpOnIsDroppedByTheServer) {
  PooledRange range;
  range.add_station("waiting");
  std::unique_ptr<PgConnection> holder;
  const std::int64_t far = monotonic_ns() + 20'000'000'000;
  ASSERT_TRUE(PgConnection::connect({server().conninfo(range.db), "holder"}, far, &holder).ok());
  ASSERT_TRUE(holder->query("begin", test_sql::begin, {}, far).ok());
  ASSERT_TRUE(holder->query("lock", test_sql::lock_claims, {}, far).ok());
  Registry station(range.pooler.conninfo("station"), "waiting");
  // The claim does reach the server and wait there.
  std::atomic<bool> claiming{true};
  bool seen_waiting = false;
  std::thread watch([&] {
    while (claiming && !seen_waiting) {
      seen_waiting =
          server().value("postgres", test_sql::count_station_sessions_waiting_lock) == "1";
      testing::sleep_ms(20);
    }
  });
  std::string why;
  std::int64_t start = monotonic_ns();
  EXPECT_EQ(station.claim("WAITED0001", 1, calendar_ms(), false, start + 1'000'000'000, &why),
            ClaimResult::offline);
  EXPECT_LT(monotonic_ns() - start, 1'500'000'000);
  claiming = false;
  watch.join();
  EXPECT_TRUE(seen_waiting);
  EXPECT_TRUE(eventually(
      [&] {
        return server().value("postgres", test_sql::count_station_sessions_waiting_lock) == "0";
      },
      5000));
  ASSERT_TRUE(holder->query("end", test_sql::commit, {}, far).ok());
  EXPECT_EQ(range.value(test_sql::count_claims_of_ticket, {"WAITED0001"}), "0");
  // The station's next claim goes through on a new connection.
  EXPECT_EQ(
      station.claim("WAITED0011", 1, calendar_ms(), false, monotonic_ns() + 2'000'000'000, &why),
      ClaimResult::claimed)
      << why;
}

// The key `teevend-registry add-station` printed for the station `name`,
// added for the login `login`.
std::string add_keyed_station(const std::string& db, const std::string& name,
                              const std::string& login) {
  TempDir here;
  testing::RunResult added =
      testing::run_program(TEEVEND_REGISTRY_BIN, here.path(), "",
                           {.args = {"--registry", server().conninfo(db, PostgresServer::kOwner),
                                     "add-station", name, "--login", login}});
  const std::string prefix = "registry.key = ";
  if (added.status != 0 || added.out.rfind(prefix, 0) != 0) {
    throw std::runtime_error("add-station " + name + ": " + added.err);
  }
  return added.out.substr(prefix.size(), 64);
}

// A station folder on the virtual clock, its settings readable by its user
// alone (they hold its key).
void write_station(const TempDir& dir, const std::string& conninfo, const std::string& name,
                   const std::string& key) {
  dir.write("TEEVEND.CFG",
            "port = sim\nclock = virtual\nsim.reload = 0\n"
            "sim.balls = 1000000 1000000 1000000 1000000\n"
            "registry = " +
                conninfo + "\nstation = " + name + "\nregistry.key = " + key +
                "\nregistry.timeout = 2\n");
  chmod(dir.file("TEEVEND.CFG").c_str(), 0600);
}

// Stations each with a pooler login of its own, and a key of its own, share
// one pool: the pooler logs in to the server as one role, whatever the
// station, and each station proves its name with its key. A station that
// gives another's name with its own key gets nothing, and is refused, not
// offline.
TEST(Pooler, StationsWithLoginsOfTheirOwnShareOnePoolRoleEachProvingItsName) {
  const std::string db = PooledRange::make_db();
  server().query("postgres", test_sql::make_pool_login);
  constexpr int kStations = 8;
  constexpr int kTickets = 20;
  std::vector<std::string> logins, names, keys;
  for (int s = 0; s < kStations + 1; ++s) {
    logins.push_back("pooler-login-" + std::to_string(s + 1));
    names.push_back("pool-" + std::to_string(s + 1));
    keys.push_back(add_keyed_station(db, names.back(), "teevend_pool"));
  }
  Pooler pooler(server(), db, logins, {.pool_size = kPoolSize, .pool_user = "teevend_pool"});
  std::vector<std::unique_ptr<TempDir>> dirs;
  for (int s = 0; s < kStations; ++s) {
    dirs.push_back(std::make_unique<TempDir>());
    write_station(*dirs.back(), pooler.conninfo(logins[s]), names[s], keys[s]);
  }
  // The last login names station 1, with its own station's key.
  TempDir impostor;
  write_station(impostor, pooler.conninfo(logins[kStations]), names[0], keys[kStations]);

  std::vector<std::unique_ptr<Child>> stations;
  for (auto& dir : dirs) stations.push_back(std::make_unique<Child>(TEEVEND_BIN, dir->path()));
  Child fake(TEEVEND_BIN, impostor.path());
  for (auto& st : stations) ASSERT_TRUE(st->wait_for(kPromptEnd)) << st->output();
  ASSERT_TRUE(fake.wait_for(kPromptEnd)) << fake.output();
  auto pool_sessions = [&] {
    return std::stoi(
        server().value_of("postgres", test_sql::count_sessions_of_login, {"teevend_pool"}));
  };
  std::atomic<bool> scanning{true};
  int most_sessions = 0;
  std::thread watch([&] {
    while (scanning) {
      most_sessions = std::max(most_sessions, pool_sessions());
      testing::sleep_ms(10);
    }
  });
  // A ball card every station draws on once, through the pool.
  const std::string card = "BCDFGHJKLNPRSTVX";
  server().query(db, test_sql::issue_card, {card, "2", "40", std::nullopt});
  server().query(db, test_sql::card_issued_in_ledger, {card, "40"});
  // Each station scans tickets of its own, and every other one a ticket of
  // the station before it: one of the two honours it; then the card.
  for (int s = 0; s < kStations; ++s) {
    std::string input;
    for (int i = 0; i < kTickets; ++i) {
      const int owner = i % 2 == 1 ? (s + kStations - 1) % kStations : s;
      input += testing::ticket(owner * 100 + i - (i % 2), 'K') + "\n";
    }
    ASSERT_TRUE(stations[s]->send(input + card + "\n"));
  }
  ASSERT_TRUE(fake.send(testing::ticket(9999, 'K') + "\n" + card + "\n"));
  for (auto& st : stations) {
    EXPECT_TRUE(st->wait_for_next(kPromptEnd, kTickets + 2, 30000)) << st->output();
  }
  EXPECT_TRUE(fake.wait_for_next(kPromptEnd, 3, 10000)) << fake.output();
  scanning = false;
  watch.join();
  EXPECT_GE(most_sessions, 1);
  EXPECT_LE(most_sessions, kPoolSize);
  auto value = [&](const std::string& sql, const PgParams& params = {}) {
    auto rows = server().query(db, sql, params);
    return rows.empty() || rows[0].empty() ? "<none>" : rows[0][0];
  };
  long honoured = 0;
  for (int s = 0; s < kStations; ++s) {
    EXPECT_EQ(count(stations[s]->output(), kOffline), 0) << dirs[s]->read("stderr.txt");
    auto rows = testing::audit_rows(dirs[s]->path());
    const long here = std::count_if(rows.begin(), rows.end(), [](const testing::AuditRow& r) {
      return r.kind == "ticket_honoured";
    });
    honoured += here;
    // Each claim under the name of the station that made it.
    EXPECT_EQ(value(test_sql::count_claims_of_station, {names[s]}), std::to_string(here));
  }
  EXPECT_EQ(honoured, kStations * kTickets / 2);
  EXPECT_EQ(value(test_sql::count_claims), std::to_string(honoured));
  // The card drawn once by each station under its own name, and by no
  // impostor; each draw ended through the pool too.
  for (int s = 0; s < kStations; ++s) {
    EXPECT_EQ(count(stations[s]->output(), "BALLS LEFT ON CARD: "), 1) << stations[s]->output();
  }
  EXPECT_EQ(count(fake.output(), "ERROR: CARD REGISTRY OFFLINE! NOTHING DISPENSED\r\n"), 1)
      << fake.output();
  EXPECT_EQ(value(test_sql::stations_and_draws),
            std::to_string(kStations) + " " + std::to_string(kStations));
  EXPECT_EQ(value(test_sql::card_balance_only), std::to_string(40 - 2 * kStations));
  EXPECT_TRUE(
      eventually([&] { return value(test_sql::count_draw_ends) == std::to_string(kStations); }));
  // The impostor got nothing in station 1's name, and says the registry
  // refuses it.
  EXPECT_TRUE(eventually([&] {
    return impostor.read("stderr.txt").find("the station pool-1 did not prove its name") !=
           std::string::npos;
  })) << impostor.read("stderr.txt");
  EXPECT_EQ(value(test_sql::count_claims_of_ticket, {testing::ticket(9999, 'K')}), "0");
  auto fake_rows = testing::audit_rows(impostor.path());
  EXPECT_EQ(std::count_if(fake_rows.begin(), fake_rows.end(),
                          [](const testing::AuditRow& r) { return r.kind == "ticket_honoured"; }),
            0);
  // Every event of every station reaches the registry, under its name.
  for (int s = 0; s < kStations; ++s) {
    EXPECT_TRUE(eventually([&] {
      std::string local = testing::audit_query(dirs[s]->path(), test_sql::count_audit_events);
      return testing::audit_query(dirs[s]->path(), test_sql::count_outbox) == "0" &&
             value(test_sql::count_events_of_station, {names[s]}) == local;
    })) << names[s]
        << ": " << dirs[s]->read("stderr.txt");
  }
  for (auto& st : stations) st->close_input();
  fake.close_input();
  for (auto& st : stations) EXPECT_EQ(testing::exit_code(st->wait()), 0) << st->output();
  EXPECT_EQ(testing::exit_code(fake.wait()), 0) << fake.output();
}

// More workers than the server lets their login have sessions (the role's
// connection limit, as a full server's max_connections): a worker that
// finds nothing to do lets its session go, so that every worker gets its
// turn and every station's events reach the registry.
TEST(Pooler, AWorkerWithoutASessionDoesNotWaitForEverBehindTheOthers) {
  const std::string db = PooledRange::make_db();
  server().query("postgres", test_sql::make_crowd_login);
  constexpr int kStations = 5;
  std::vector<std::unique_ptr<TempDir>> dirs;
  std::vector<std::string> names;
  std::vector<std::unique_ptr<Child>> stations;
  for (int s = 0; s < kStations; ++s) {
    names.push_back("crowd-" + std::to_string(s + 1));
    dirs.push_back(std::make_unique<TempDir>());
    write_station(*dirs.back(), server().conninfo(db, "crowd"), names.back(),
                  add_keyed_station(db, names.back(), "crowd"));
    stations.push_back(std::make_unique<Child>(TEEVEND_BIN, dirs.back()->path()));
  }
  for (auto& st : stations) ASSERT_TRUE(st->wait_for(kPromptEnd)) << st->output();
  auto value = [&](const std::string& sql, const PgParams& params = {}) {
    auto rows = server().query(db, sql, params);
    return rows.empty() || rows[0].empty() ? "<none>" : rows[0][0];
  };
  for (int s = 0; s < kStations; ++s) {
    EXPECT_TRUE(eventually(
        [&] {
          std::string local = testing::audit_query(dirs[s]->path(), test_sql::count_audit_events);
          return value(test_sql::count_events_of_station, {names[s]}) == local;
        },
        30000))
        << names[s] << ": " << dirs[s]->read("stderr.txt");
  }
  EXPECT_LE(std::stoi(server().value_of("postgres", test_sql::count_sessions_of_login, {"crowd"})),
            2);
  for (auto& st : stations) st->close_input();
  for (auto& st : stations) EXPECT_EQ(testing::exit_code(st->wait()), 0) << st->output();
}

// A station at work logs in to the pooler twice, once for its claims and
// once for its worker, and keeps both connections between its scans and
// between the worker's short pauses: each log-in is a password exchange on
// the pooler's one thread, which a range's stations logging in again at
// every round would keep busy. Counted in the pooler's own log.
TEST(Pooler, AStationAtWorkKeepsItsTwoPoolerConnections) {
  PooledRange range;
  TempDir dir;
  set_up_station(range, dir, "steady-1");
  auto log_ins = [&] { return count(range.pooler.log(), " login attempt: "); };
  const long before = log_ins();
  Child station(TEEVEND_BIN, dir.path());
  ASSERT_TRUE(station.wait_for_next(kPromptEnd)) << station.output();
  // Its scans' events shipped at the worker's next round; rounds that find
  // nothing follow, 2 s and then 4 s apart (past 8 s it lets go).
  for (long n : {1, 2}) {
    ASSERT_TRUE(station.send(testing::ticket(n, 'W') + "\n"));
    ASSERT_TRUE(station.wait_for_next(kPromptEnd, 1, 10000)) << station.output();
    testing::sleep_ms(5000);
  }
  ASSERT_TRUE(eventually(
      [&] { return range.value(test_sql::count_claims_of_station, {"steady-1"}) == "2"; }));
  EXPECT_EQ(log_ins() - before, 2) << range.pooler.log();
  station.close_input();
  EXPECT_EQ(testing::exit_code(station.wait()), 0) << station.output();
}

// A worker with nothing to do asks the registry less and less often: the
// pause between its asks doubles (up to 32 s), where a worker at the busy
// pace asks every 2 s. Counted by the server itself, as the calls of the
// function the worker's ask runs.
TEST(Pooler, AnIdleWorkerAsksLessAndLessOften) {
  const std::string db = PooledRange::make_db();
  server().query("postgres", testing::with_identifier(test_sql::count_calls_in, "db", db));
  server().query("postgres", test_sql::make_quiet_login);
  TempDir dir;
  write_station(dir, server().conninfo(db, "quiet"), "quiet-1",
                add_keyed_station(db, "quiet-1", "quiet"));
  // Straight to the server: the worker's backend ends as it lets its
  // session go, and each ask is counted by then.
  auto asks = [&] {
    return std::stoi(server().value(db, test_sql::count_double_uses_untold_calls));
  };
  Child station(TEEVEND_BIN, dir.path());
  ASSERT_TRUE(station.wait_for(kPromptEnd)) << station.output();
  // The times of the asks, from the first, as the server counted them.
  ASSERT_TRUE(eventually([&] { return asks() >= 1; }, 10000)) << dir.read("stderr.txt");
  const std::int64_t first_ns = monotonic_ns();
  std::vector<double> at_s = {0};
  for (int seen = 1; monotonic_ns() - first_ns < 16'000'000'000;) {
    testing::sleep_ms(100);
    for (int now = asks(); seen < now; ++seen) at_s.push_back((monotonic_ns() - first_ns) / 1e9);
  }
  std::string times;
  for (double t : at_s) times += std::to_string(t) + " s, ";
  // At the busy pace of one ask every 2 s, 8 or 9 asks.
  EXPECT_LE(at_s.size(), 5u) << times;
  for (std::size_t i = 2; i < at_s.size(); ++i) {
    EXPECT_GE(at_s[i] - at_s[i - 1], 1.7 * (at_s[i - 1] - at_s[i - 2])) << times;
  }
  ASSERT_GE(at_s.size(), 3u) << times;
  EXPECT_GE(at_s.back() - at_s[at_s.size() - 2], 3.5) << times;
  station.close_input();
  EXPECT_EQ(testing::exit_code(station.wait()), 0) << station.output();
}

}  // namespace
}  // namespace teevend
