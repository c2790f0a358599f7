// Stations that share one ticket registry on a private PostgreSQL server: a
// ticket honoured once among all of them, a registry that is stopped, cut
// off or slower than the time-out under each policy, the outbox drained
// after recovery with double uses reported, issued tickets, and a station
// killed between a scan and its first port write.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/pg.h"
#include "platform/posix.h"
#include "tests/sql_text.h"
#include "tests/support/audit_db.h"
#include "tests/support/child.h"
#include "tests/support/postgres.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/tickets.h"

namespace teevend {
namespace {

using testing::audit_rows;
using testing::AuditRow;
using testing::Child;
using testing::count;
using testing::eventually;
using testing::PostgresServer;
using testing::RunResult;
using testing::TempDir;

const char kPromptEnd[] = "e.g. 1 or 10 digits ==>";
const char kAlready[] = "ERROR: TICKET ALREADY SCANNED!\r\n";
const char kOffline[] = "ERROR: TICKET REGISTRY OFFLINE! NOTHING DISPENSED\r\n";

// One private server for every test here; each test makes a database of its own.
PostgresServer& server() {
  return PostgresServer::shared();
}

std::string fresh_registry() {
  static int n = 0;
  std::string db = "range" + std::to_string(++n) + "_" + std::to_string(getpid());
  server().make_registry(db, TEEVEND_REGISTRY_BIN);
  return db;
}

// A station folder on registry `db` as station `name`, which the registry's
// owner added for the role station.
void set_up_station(const TempDir& dir, const std::string& db, const std::string& name,
                    const std::string& extra = "") {
  server().query(db, test_sql::add_station_for_login, {name, "station"}, PostgresServer::kOwner);
  dir.write("TEEVEND.CFG",
            "port = sim\nclock = virtual\nsim.reload = 0\n"
            "sim.balls = 1000000 1000000 1000000 1000000\n"
            "registry = " +
                server().conninfo(db, "station") + "\nstation = " + name +
                "\nregistry.timeout = 1\n" + extra);
}

long of_kind(const std::vector<AuditRow>& rows, const std::string& kind) {
  return std::count_if(rows.begin(), rows.end(), [&](const AuditRow& r) { return r.kind == kind; });
}

std::string claims_of(const std::string& db, const std::string& ticket) {
  return server().query(db, test_sql::count_claims_of_ticket, {ticket}).at(0).at(0);
}

// Waits until `done` holds, at most `ms` milliseconds.

std::string outbox_size(const TempDir& dir) {
  return testing::audit_query(dir.path(), test_sql::count_outbox);
}

TEST(SharedRegistry, FourStationsHonourEachTicketOnceAmongThem) {
  const std::string db = fresh_registry();
  constexpr int kTickets = 1000;
  std::vector<std::string> tickets;
  for (int i = 0; i < kTickets; ++i) tickets.push_back(testing::ticket(i, 'S'));
  std::vector<std::unique_ptr<TempDir>> dirs;
  std::vector<std::string> inputs;
  std::mt19937 rng(4);
  for (int s = 0; s < 4; ++s) {
    dirs.push_back(std::make_unique<TempDir>());
    set_up_station(*dirs.back(), db, "station-" + std::to_string(s + 1));
    std::vector<std::string> order = tickets;
    if (s == 1) std::reverse(order.begin(), order.end());
    if (s >= 2) std::shuffle(order.begin(), order.end(), rng);
    std::string input;
    for (const std::string& t : order) input += t + "\n";
    inputs.push_back(input);
  }
  std::vector<RunResult> results(4);
  std::vector<std::thread> runs;
  for (int s = 0; s < 4; ++s) {
    runs.emplace_back(
        [&, s] { results[s] = testing::run_program(TEEVEND_BIN, dirs[s]->path(), inputs[s]); });
  }
  for (std::thread& t : runs) t.join();
  long honoured = 0, refused = 0;
  for (int s = 0; s < 4; ++s) {
    ASSERT_EQ(results[s].status, 0) << results[s].err;
    EXPECT_EQ(count(results[s].out, kOffline), 0) << results[s].err;
    std::vector<AuditRow> rows = audit_rows(dirs[s]->path());
    honoured += of_kind(rows, "ticket_honoured");
    refused += of_kind(rows, "ticket_used");
    EXPECT_EQ(count(results[s].out, kAlready), of_kind(rows, "ticket_used"));
  }
  EXPECT_EQ(honoured, kTickets);
  // The start names the registry and the policies.
  std::vector<AuditRow> rows = audit_rows(dirs[0]->path());
  ASSERT_FALSE(rows.empty());
  EXPECT_NE(rows.front().detail.value_or("").find(" station=station-1 registry.timeout=1 "
                                                  "registry.offline=local registry.issued=no"),
            std::string::npos)
      << rows.front().detail.value_or("");
  EXPECT_EQ(refused, 3 * kTickets);
  EXPECT_EQ(server().value(db, test_sql::count_claims), std::to_string(kTickets));
  EXPECT_EQ(server().value(db, test_sql::count_double_uses), "0");
}

// The registry away: a ticket used at two stations meanwhile is honoured at
// both by their logs, delivered after recovery, and reported as a double
// use; a station that refuses while it is away dispenses nothing.
TEST(SharedRegistry, AStoppedRegistryLeavesTheLogToDecideAndReportsDoubleUses) {
  const std::string db = fresh_registry();
  TempDir a, b, c;
  set_up_station(a, db, "a");
  set_up_station(b, db, "b");
  set_up_station(c, db, "c", "registry.offline = refuse\n");
  Child sa(TEEVEND_BIN, a.path()), sb(TEEVEND_BIN, b.path()), sc(TEEVEND_BIN, c.path());
  for (Child* s : {&sa, &sb, &sc}) ASSERT_TRUE(s->wait_for(kPromptEnd)) << s->output();
  sa.send("ONLINE0001\n");
  ASSERT_TRUE(sa.wait_for_next(kPromptEnd, 2)) << sa.output();
  EXPECT_EQ(claims_of(db, "ONLINE0001"), "1");

  server().stop();
  std::int64_t start = monotonic_ns();
  sa.send("OUTAGE0002\n");
  ASSERT_TRUE(sa.wait_for_next(kPromptEnd)) << sa.output();
  EXPECT_LT(monotonic_ns() - start, 3'000'000'000);  // one time-out, not more
  sb.send("OUTAGE0002\n");
  ASSERT_TRUE(sb.wait_for_next(kPromptEnd, 2)) << sb.output();
  sc.send("OUTAGE0003\n");
  ASSERT_TRUE(sc.wait_for_next(kPromptEnd, 2)) << sc.output();
  EXPECT_EQ(count(sa.output(), "Dispensing all 2 ball(s) requested."), 1) << sa.output();
  EXPECT_EQ(count(sb.output(), "Dispensing all 2 ball(s) requested."), 1) << sb.output();
  EXPECT_EQ(count(sc.output(), kOffline), 1) << sc.output();
  EXPECT_EQ(count(sc.output(), "Dispensing"), 0) << sc.output();
  EXPECT_EQ(c.read("TEEVEND.TXT").find("OUTAGE0003"), std::string::npos);
  EXPECT_EQ(outbox_size(a), "1");
  EXPECT_EQ(outbox_size(b), "1");

  server().start();
  EXPECT_TRUE(eventually([&] { return outbox_size(a) == "0" && outbox_size(b) == "0"; }));
  EXPECT_EQ(claims_of(db, "OUTAGE0002"), "1");
  EXPECT_EQ(server().value_of(db, test_sql::count_double_uses_of_ticket, {"OUTAGE0002"}), "1");
  // Both stations learn of it and say so, in their records and to their
  // operators, in the same words: which honoured it first (a scanned it
  // first), when, and what the range lost (the ticket's 2 balls).
  std::string words;
  for (const TempDir* d : {&a, &b}) {
    SCOPED_TRACE(d->path());
    EXPECT_TRUE(eventually([&] { return of_kind(audit_rows(d->path()), "double_use") == 1; }));
    std::string errors = d->read("stderr.txt");
    std::size_t at =
        errors.find("registry: ticket OUTAGE0002 was used twice: honoured first at a at ");
    ASSERT_NE(at, std::string::npos) << errors;
    std::string line = errors.substr(at, errors.find('\n', at) - at);
    EXPECT_NE(line.find(", again at b at "), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with("; the range lost 2 balls")) << line;
    EXPECT_EQ(line.find("make it good"), std::string::npos) << line;
    if (words.empty()) words = line;
    EXPECT_EQ(line, words);
    // Recorded at this station's own use of the ticket, not when it was learnt.
    std::int64_t honoured_at = 0, recorded_at = 0;
    for (const AuditRow& r : audit_rows(d->path())) {
      if (r.token.value_or("") != "OUTAGE0002") continue;
      if (r.kind == "ticket_honoured") honoured_at = r.at;
      if (r.kind == "double_use") recorded_at = r.at;
    }
    EXPECT_LE(recorded_at, honoured_at);
    EXPECT_GE(recorded_at, honoured_at - 3000);
    // Its own report's list to be made good: at that time, the same words
    // below it, every line within 80 columns.
    RunResult report = testing::run_program(TEEVEND_REPORT_BIN, d->path(), "",
                                            {.args = {"--from", local_day(calendar_ms())}});
    const std::vector<std::string> lines = testing::split_lines(report.out);
    auto entry = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("  double use  ") != std::string::npos;
    });
    ASSERT_NE(entry, lines.end()) << report.out;
    EXPECT_TRUE(entry->starts_with(local_time(recorded_at))) << *entry;
    EXPECT_TRUE(entry->ends_with("  OUTAGE0002")) << *entry;
    std::string below;
    for (auto it = entry + 1; it != lines.end() && it->starts_with("  "); ++it) {
      below += (below.empty() ? "" : " ") + it->substr(2);
    }
    EXPECT_EQ(below, line.substr(line.find("honoured first at "))) << report.out;
    for (const std::string& l : lines) EXPECT_LE(l.size(), 80u) << l;
  }
  // Both the scans and the worker told a that the registry was away; its
  // return is one event, told once, also after a's next scan.
  sa.send("RETURN0001\n");
  ASSERT_TRUE(sa.wait_for_next(kPromptEnd)) << sa.output();
  EXPECT_EQ(count(a.read("stderr.txt"), "the ticket log decides alone"), 1) << a.read("stderr.txt");
  EXPECT_EQ(count(a.read("stderr.txt"), "; the outbox waits for it"), 1) << a.read("stderr.txt");
  EXPECT_EQ(count(a.read("stderr.txt"), "answers again"), 1) << a.read("stderr.txt");
  // The range report tells it in the same order.
  RunResult range = testing::run_program(
      TEEVEND_REPORT_BIN, a.path(), "",
      {.args = {"--range", "--registry", server().conninfo(db, PostgresServer::kOwner)}});
  EXPECT_EQ(range.status, 0) << range.err;
  EXPECT_TRUE(std::regex_search(
      range.out, std::regex("\nticket OUTAGE0002: the range lost 2 balls\n  [-0-9 :]{19}  honoured "
                            "first at a\n  [-0-9 :]{19}  honoured again at b\n")))
      << range.out;
  // Both stations' audit events reach the registry, the outage's among them.
  EXPECT_TRUE(eventually(
      [&] { return server().value(db, test_sql::count_stations_honoured_outage0002) == "2"; }));
  // Each with the station's offset from UTC.
  EXPECT_EQ(server().value(db, test_sql::utc_offsets_of_outage0002),
            std::to_string(utc_offset_s(calendar_ms())));
  // Back online, the refusing station honours again.
  sc.send("OUTAGE0003\n");
  ASSERT_TRUE(sc.wait_for_next(kPromptEnd)) << sc.output();
  EXPECT_EQ(count(sc.output(), "Dispensing all 3 ball(s) requested."), 1) << sc.output();
  for (Child* s : {&sa, &sb, &sc}) s->close_input();
  for (Child* s : {&sa, &sb, &sc}) EXPECT_EQ(testing::exit_code(s->wait()), 0);
}

// A claim whose answer never came (its station refused the ticket) stood in
// the way of a claim another station honoured offline: a double use, which
// that station was told of. Once the first station's outbox takes its claim
// back, the ticket was honoured once: the other station is told the double
// use is void, once, and neither its report, nor the range's, nor the
// registry's status lists it any more; the first station, never told of it,
// hears nothing.
TEST(SharedRegistry, ADoubleUseUndoneByAClaimTakenBackIsToldVoidAndLeavesTheLists) {
  const std::string db = fresh_registry();
  TempDir held, late;
  set_up_station(held, db, "held");
  set_up_station(late, db, "late");
  for (const TempDir* d : {&held, &late}) {
    ASSERT_EQ(testing::run_program(TEEVEND_BIN, d->path(), "").status, 0);
  }
  const std::int64_t kAt = calendar_ms() - 60'000;
  const std::string at = std::to_string(kAt), later = std::to_string(kAt + 1000);
  // The claim as the lost answer left it in the registry; the offline
  // claim in late's outbox, the withdrawal in held's.
  server().query(db, test_sql::claim_voided0001_by_held, {at}, PostgresServer::kOwner);
  testing::audit_exec(late.path(), test_sql::outbox_voided0001, {"claim", later});
  Child sl(TEEVEND_BIN, late.path());
  ASSERT_TRUE(sl.wait_for(kPromptEnd)) << sl.output();
  ASSERT_TRUE(eventually([&] { return of_kind(audit_rows(late.path()), "double_use") == 1; }))
      << late.read("stderr.txt");
  const std::string day = local_day(kAt);
  auto report = [&] {
    return testing::run_program(TEEVEND_REPORT_BIN, late.path(), "", {.args = {"--from", day}});
  };
  const std::string words = "honoured first at held at " + local_time(kAt) + ", again at late at " +
                            local_time(kAt + 1000) + "; the range lost 1 ball";
  EXPECT_EQ(count(report().out, "  double use  "), 1) << report().out;

  testing::audit_exec(held.path(), test_sql::outbox_voided0001, {"withdraw", at});
  Child sh(TEEVEND_BIN, held.path());
  ASSERT_TRUE(sh.wait_for(kPromptEnd)) << sh.output();
  EXPECT_TRUE(eventually([&] { return outbox_size(held) == "0"; })) << held.read("stderr.txt");
  EXPECT_EQ(server().value_of(db, test_sql::station_of_claim, {"VOIDED0001"}), "late");
  ASSERT_TRUE(eventually([&] { return of_kind(audit_rows(late.path()), "double_use_void") == 1; }))
      << late.read("stderr.txt");
  // Both stations' events reach the registry.
  EXPECT_TRUE(eventually([&] {
    return server().value(db, test_sql::count_voids_told_to_late) == "1" &&
           server().value_of(db, test_sql::count_events_of_station, {"held"}) ==
               testing::audit_query(held.path(), test_sql::count_audit_events);
  }));
  for (Child* s : {&sh, &sl}) s->close_input();
  for (Child* s : {&sh, &sl}) EXPECT_EQ(testing::exit_code(s->wait()), 0);

  const std::string errors = late.read("stderr.txt");
  EXPECT_EQ(count(errors,
                  "registry: ticket VOIDED0001 was not used twice after all: held took its "
                  "claim back, never having dispensed it; the double use told before is void, "
                  "nothing to make good\n"),
            1)
      << errors;
  EXPECT_EQ(count(errors, "VOIDED0001 was used twice: " + words + "\n"), 1) << errors;
  // The void in the double use's own words, in the record.
  for (const AuditRow& r : audit_rows(late.path())) {
    if (r.kind == "double_use" || r.kind == "double_use_void") {
      EXPECT_EQ(r.detail.value_or(""), words) << r.kind;
    }
  }
  EXPECT_EQ(held.read("stderr.txt").find("VOIDED0001"), std::string::npos)
      << held.read("stderr.txt");
  EXPECT_EQ(of_kind(audit_rows(held.path()), "double_use") +
                of_kind(audit_rows(held.path()), "double_use_void"),
            0);
  // Nothing to make good of it at late, nor in the range's report, nor in
  // the registry's status.
  RunResult own = report();
  EXPECT_EQ(own.status, 0) << own.err;
  EXPECT_EQ(own.out.find("VOIDED0001"), std::string::npos) << own.out;
  EXPECT_EQ(count(own.out, "  double use  "), 0) << own.out;
  RunResult range = testing::run_program(
      TEEVEND_REPORT_BIN, late.path(), "",
      {.args = {"--range", "--registry", server().conninfo(db, PostgresServer::kOwner), "--from",
                day}});
  EXPECT_EQ(range.status, 0) << range.err;
  EXPECT_EQ(range.out.find("VOIDED0001"), std::string::npos) << range.out;
  EXPECT_EQ(count(range.out, "Double uses the registry recorded: none\n"), 1) << range.out;
  RunResult status = testing::run_program(
      TEEVEND_REGISTRY_BIN, late.path(), "",
      {.args = {"--registry", server().conninfo(db, PostgresServer::kOwner), "status"}});
  EXPECT_EQ(count(status.out, "Double uses: 0\n"), 1) << status.out;
  EXPECT_EQ(status.out.find("VOIDED0001"), std::string::npos) << status.out;
}

// A connection the server cut is made again at the next scan; a registry
// that holds the claim longer than the time-out is offline for that scan.
TEST(SharedRegistry, ACutConnectionIsMadeAgainAndASlowRegistryIsOffline) {
  const std::string db = fresh_registry();
  TempDir local, refuse;
  set_up_station(local, db, "local");
  set_up_station(refuse, db, "refuse", "registry.offline = refuse\n");
  Child sl(TEEVEND_BIN, local.path()), sr(TEEVEND_BIN, refuse.path());
  for (Child* s : {&sl, &sr}) ASSERT_TRUE(s->wait_for(kPromptEnd)) << s->output();
  sl.send("BEFORE0001\n");
  ASSERT_TRUE(sl.wait_for_next(kPromptEnd, 2)) << sl.output();
  server().query(db, test_sql::end_station_sessions);
  sl.send("AFTERCUT01\n");
  ASSERT_TRUE(sl.wait_for_next(kPromptEnd)) << sl.output();
  EXPECT_EQ(claims_of(db, "AFTERCUT01"), "1");
  EXPECT_EQ(outbox_size(local), "0");

  // Another session holds the claims table: every claim waits behind it.
  std::unique_ptr<PgConnection> holder;
  ASSERT_TRUE(
      PgConnection::connect({.conninfo = server().conninfo(db), .application_name = "holder"},
                            monotonic_ns() + 10'000'000'000, &holder)
          .ok());
  std::int64_t far = monotonic_ns() + 10'000'000'000;
  ASSERT_TRUE(holder->query("begin", test_sql::begin, {}, far).ok());
  ASSERT_TRUE(holder->query("lock", test_sql::lock_claims, {}, far).ok());
  std::int64_t start = monotonic_ns();
  sl.send("SLOWLOCAL1\n");
  sr.send("SLOWREFUS1\n");
  ASSERT_TRUE(sl.wait_for_next(kPromptEnd)) << sl.output();
  ASSERT_TRUE(sr.wait_for_next(kPromptEnd, 2)) << sr.output();
  EXPECT_LT(monotonic_ns() - start, 3'000'000'000);
  EXPECT_EQ(count(sl.output(), "Dispensing all 1 ball(s) requested."), 3) << sl.output();
  EXPECT_EQ(count(sr.output(), kOffline), 1) << sr.output();
  ASSERT_TRUE(holder->query("end", test_sql::commit, {}, far).ok());
  // The outboxes drain: the claim honoured by the log alone is delivered,
  // the one refused is taken back if it reached the registry after all.
  EXPECT_TRUE(eventually([&] { return outbox_size(local) == "0" && outbox_size(refuse) == "0"; }));
  EXPECT_EQ(claims_of(db, "SLOWLOCAL1"), "1");
  EXPECT_EQ(claims_of(db, "SLOWREFUS1"), "0");
  for (Child* s : {&sl, &sr}) s->close_input();
  for (Child* s : {&sl, &sr}) EXPECT_EQ(testing::exit_code(s->wait()), 0);
}

TEST(SharedRegistry, OnlyIssuedTicketsAreHonouredWhenTheyAreRequired) {
  const std::string db = fresh_registry();
  RunResult issued = testing::run_program(
      TEEVEND_REGISTRY_BIN, TempDir().path(), "",
      {.args = {"--registry", server().conninfo(db), "issue", "--balls", "2", "--count", "2"}});
  ASSERT_EQ(issued.status, 0) << issued.err;
  std::vector<std::string> fresh = testing::split_lines(issued.out);
  ASSERT_EQ(fresh.size(), 2u);
  server().query(db, test_sql::expire_ticket, {fresh[1]});
  TempDir dir;
  set_up_station(dir, db, "till", "registry.issued = required\n");
  RunResult r = testing::run_program(
      TEEVEND_BIN, dir.path(),
      fresh[0] + "\n" + fresh[0] + "\n" + fresh[1] + "\nNOTISSUED2\nx';DROP--1\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count(r.out, "Dispensing all 2 ball(s) requested."), 1) << r.out;
  EXPECT_EQ(count(r.out, kAlready), 1) << r.out;
  EXPECT_EQ(count(r.out, "ERROR: TICKET EXPIRED!\r\n"), 1) << r.out;
  EXPECT_EQ(count(r.out, "ERROR: TICKET NOT ISSUED!\r\n"), 2) << r.out;
  EXPECT_EQ(server().value(db, test_sql::count_claims), "1");
  EXPECT_EQ(dir.read("TEEVEND.TXT"), "---\r\n" + fresh[0] + "\r\n");
  // Offline, with issued tickets required, nothing is honoured.
  server().stop();
  RunResult off = testing::run_program(TEEVEND_BIN, dir.path(), fresh[0].substr(0, 9) + "3\n");
  server().start();
  EXPECT_EQ(count(off.out, kOffline), 1) << off.out;
}

// A range that takes only issued tickets (init --issued required) holds for
// stations left at registry.issued = no too: a claim of a forged or an
// expired ticket honoured while the registry was away is recorded when it
// is delivered (the ticket used) and set aside for the attendant; and a
// station that has reached the registry, at its check of the log or by such
// an answer, refuses tickets while it is away, as registry.issued = required
// does.
TEST(SharedRegistry, ARangeThatTakesOnlyIssuedTicketsHoldsForEveryStation) {
  const std::string db = fresh_registry();
  server().query(db, test_sql::require_issued, {}, PostgresServer::kOwner);
  RunResult issued = testing::run_program(
      TEEVEND_REGISTRY_BIN, TempDir().path(), "",
      {.args = {"--registry", server().conninfo(db), "issue", "--balls", "2", "--count", "1"}});
  ASSERT_EQ(issued.status, 0) << issued.err;
  const std::string expired = testing::split_lines(issued.out).at(0);
  server().query(db, test_sql::expire_all_tickets);
  TempDir a, b;
  set_up_station(a, db, "away-at-start");
  set_up_station(b, db, "checked");
  // b reaches the registry: its check of the log (which holds one ticket)
  // tells it the range's rule.
  b.write("TEEVEND.TXT", testing::record_text({"---", "INBLOG0001"}));
  Child sb(TEEVEND_BIN, b.path());
  ASSERT_TRUE(sb.wait_for_next(kPromptEnd)) << sb.output();
  ASSERT_TRUE(eventually([&] { return claims_of(db, "INBLOG0001") == "1"; }));
  testing::sleep_ms(200);

  server().stop();
  Child sa(TEEVEND_BIN, a.path());
  ASSERT_TRUE(sa.wait_for_next(kPromptEnd)) << sa.output();
  sa.send("FORGED0001\n" + expired + "\n");
  ASSERT_TRUE(sa.wait_for_next(kPromptEnd, 2)) << sa.output();
  EXPECT_EQ(count(sa.output(), "Dispensing all 1 ball(s) requested."), 1) << sa.output();
  EXPECT_EQ(count(sa.output(), "Dispensing all 2 ball(s) requested."), 1) << sa.output();
  sb.send("FORGED0002\n");
  ASSERT_TRUE(sb.wait_for_next(kPromptEnd)) << sb.output();
  EXPECT_EQ(count(sb.output(), kOffline), 1) << sb.output();
  EXPECT_EQ(count(sb.output(), "Dispensing"), 0) << sb.output();

  server().start();
  ASSERT_TRUE(eventually([&] { return outbox_size(a) == "0"; })) << a.read("stderr.txt");
  // Recorded as used, by a, and set aside, each once.
  for (const std::string& t : {std::string("FORGED0001"), expired}) {
    EXPECT_EQ(server().value_of(db, test_sql::stations_of_claims, {t}), "away-at-start");
  }
  EXPECT_EQ(claims_of(db, "FORGED0002"), "0");
  EXPECT_EQ(server().value(db, test_sql::set_aside_by_item),
            "away-at-start:claim:" + std::min(expired, std::string("FORGED0001")) +
                " away-at-start:claim:" + std::max(expired, std::string("FORGED0001")));
  EXPECT_TRUE(eventually([&] { return of_kind(audit_rows(a.path()), "claim_refused") == 2; }));
  const std::string told = a.read("stderr.txt");
  EXPECT_EQ(count(told, "it is set aside for the attendant"), 2) << told;
  EXPECT_NE(told.find("ticket FORGED0001 was honoured here while the registry did not answer: it "
                      "was never issued, and the range takes only issued tickets"),
            std::string::npos)
      << told;
  RunResult status = testing::run_program(TEEVEND_REGISTRY_BIN, a.path(), "", {.args = {"status"}});
  EXPECT_NE(status.out.find("FORGED0001"), std::string::npos) << status.out;

  // Now a knows the range's rule too.
  server().stop();
  sa.send("FORGED0003\n");
  ASSERT_TRUE(sa.wait_for_next(kPromptEnd)) << sa.output();
  server().start();
  EXPECT_EQ(count(sa.output(), kOffline), 1) << sa.output();
  EXPECT_EQ(a.read("TEEVEND.TXT").find("FORGED0003"), std::string::npos);
  for (Child* s : {&sa, &sb}) s->close_input();
  for (Child* s : {&sa, &sb}) EXPECT_EQ(testing::exit_code(s->wait()), 0);
  EXPECT_EQ(server().value(db, test_sql::count_set_aside), "2");
}

// A ticket honoured long ago, trimmed from the log since, is no claim that
// was never dispensed: its request reached the registry. An open claim of an
// earlier run that the log lacks is one, whatever the clocks said.
// A ticket the owner voided, honoured while the registry was away (the
// ticket log decides alone): once it answers again the claim is recorded,
// set aside for the attendant at the registry and in the station's record,
// and told.
TEST(SharedRegistry, AVoidedTicketHonouredOfflineIsSetAsideForTheAttendant) {
  const std::string db = fresh_registry();
  const std::string owner = server().conninfo(db, PostgresServer::kOwner);
  RunResult issued = testing::run_program(TEEVEND_REGISTRY_BIN, TempDir().path(), "",
                                          {.args = {"--registry", owner, "issue", "--balls", "2"}});
  ASSERT_EQ(issued.status, 0) << issued.err;
  const std::string ticket = testing::split_lines(issued.out).at(0);
  RunResult voided = testing::run_program(TEEVEND_REGISTRY_BIN, TempDir().path(), "",
                                          {.args = {"--registry", owner, "void", ticket}});
  ASSERT_EQ(voided.status, 0) << voided.err;
  TempDir a;
  set_up_station(a, db, "away-1");
  server().stop();
  Child sa(TEEVEND_BIN, a.path());
  ASSERT_TRUE(sa.wait_for_next(kPromptEnd)) << sa.output();
  sa.send(ticket + "\n");
  ASSERT_TRUE(sa.wait_for_next(kPromptEnd)) << sa.output();
  EXPECT_EQ(count(sa.output(), "Dispensing all 2 ball(s) requested."), 1) << sa.output();
  server().start();
  ASSERT_TRUE(eventually([&] { return outbox_size(a) == "0"; })) << a.read("stderr.txt");
  EXPECT_EQ(claims_of(db, ticket), "1");
  EXPECT_EQ(server().value(db, test_sql::set_aside_station_and_kind), "away-1 claim");
  EXPECT_TRUE(eventually([&] { return of_kind(audit_rows(a.path()), "claim_refused") == 1; }));
  EXPECT_NE(a.read("stderr.txt")
                .find("ticket " + ticket +
                      " was honoured here while the registry did not answer: the range's owner "
                      "voided it; it is set aside for the attendant"),
            std::string::npos)
      << a.read("stderr.txt");
  // Never honoured again here: the ticket log holds it.
  sa.send(ticket + "\n");
  ASSERT_TRUE(sa.wait_for_next(kPromptEnd)) << sa.output();
  EXPECT_EQ(count(sa.output(), "Dispensing"), 1) << sa.output();
  sa.close_input();
  EXPECT_EQ(testing::exit_code(sa.wait()), 0);
}

TEST(SharedRegistry, TicketsTrimmedFromTheLogAreNotTakenForClaimsNeverDispensed) {
  const std::string db = fresh_registry();
  TempDir dir;
  set_up_station(dir, db, "trimmed");
  RunResult first = testing::run_program(TEEVEND_BIN, dir.path(), "OLDTICKET1\nOLDTICKET2\n");
  ASSERT_EQ(first.status, 0) << first.err;
  // As a full log's trims leave it, had the run gone on for 1000 tickets more.
  dir.write("TEEVEND.TXT", "OLDTICKET2\r\n");
  // A claim of a run long ago, made with a clock far ahead, never dispensed.
  server().query(db, test_sql::claim_never_given, {}, PostgresServer::kOwner);
  Child second(TEEVEND_BIN, dir.path());
  ASSERT_TRUE(second.wait_for(kPromptEnd)) << second.output();
  EXPECT_TRUE(eventually([&] {
    for (const AuditRow& r : audit_rows(dir.path())) {
      if (r.kind == "claim_not_dispensed" && r.token.value_or("") == "NEVERGIVN1") return true;
    }
    return false;
  }));
  second.close_input();
  EXPECT_EQ(testing::exit_code(second.wait()), 0);
  EXPECT_EQ(of_kind(audit_rows(dir.path()), "claim_not_dispensed"), 1);
  std::string errors = dir.read("stderr.txt");
  EXPECT_EQ(count(errors, "never dispensed"), 1) << errors;
  EXPECT_EQ(count(errors, "ticket NEVERGIVN1 was claimed here"), 1) << errors;
}

// A ticket is the bytes the station read: bytes that are no UTF-8 (on a
// UTF8 registry) are claimed as they are, once among the stations, and a
// wrong-length scan of such bytes is shipped with the other events.
TEST(SharedRegistry, ATicketOfBytesTheServerEncodingLacksIsClaimedOnceAsItsBytes) {
  const std::string db = fresh_registry();
  const std::string ticket =
      "BAD\xff\xfe"
      "BYTE3";
  TempDir a, b;
  set_up_station(a, db, "a");
  set_up_station(b, db, "b");
  Child sa(TEEVEND_BIN, a.path());
  ASSERT_TRUE(sa.wait_for(kPromptEnd)) << sa.output();
  sa.send(ticket +
          "\nBAD\xff\xfe"
          "BYTES99\n");
  ASSERT_TRUE(sa.wait_for_next(kPromptEnd, 3)) << sa.output();
  RunResult rb = testing::run_program(TEEVEND_BIN, b.path(), ticket + "\n");
  EXPECT_EQ(count(sa.output(), "Dispensing all 3 ball(s) requested."), 1) << sa.output();
  EXPECT_EQ(count(rb.out, "Dispensing"), 0) << rb.out;
  EXPECT_EQ(count(rb.out, kAlready), 1) << rb.out;
  EXPECT_EQ(server().value(db, test_sql::claim_ticket_and_station), "BAD\\xff\\xfeBYTE3 a");
  EXPECT_EQ(outbox_size(a), "0");
  // Every event reaches the registry, the wrong-length scan's among them.
  EXPECT_TRUE(eventually(
      [&] { return server().value(db, test_sql::count_wrong_length_bad_bytes) == "1"; }));
  sa.close_input();
  EXPECT_EQ(testing::exit_code(sa.wait()), 0);
  EXPECT_EQ(a.read("stderr.txt").find("outbox waits"), std::string::npos) << a.read("stderr.txt");
}

// What the registry refuses of one item is set aside, where the attendant
// sees it, and the items behind it go on.
TEST(SharedRegistry, AClaimOrAnEventTheRegistryRefusesIsSetAsideAndTheRestGoOn) {
  const std::string db = fresh_registry();
  TempDir dir;
  set_up_station(dir, db, "aside");
  ASSERT_EQ(testing::run_program(TEEVEND_BIN, dir.path(), "").status, 0);
  // As an older station may have left them: a claim of no ticket a station
  // can scan, and an event with more balls than a request releases.
  testing::audit_exec(dir.path(), test_sql::outbox_refused_items);
  Child s(TEEVEND_BIN, dir.path());
  ASSERT_TRUE(s.wait_for(kPromptEnd)) << s.output();
  EXPECT_TRUE(eventually([&] {
    return outbox_size(dir) == "0" &&
           server().value_of(db, test_sql::count_events_of_kind, {"digit_key"}) == "1" &&
           of_kind(audit_rows(dir.path()), "event_refused") == 1;
  }));
  s.close_input();
  EXPECT_EQ(testing::exit_code(s.wait()), 0);
  EXPECT_EQ(claims_of(db, "QUEUEDOK01"), "1");
  EXPECT_EQ(server().value(db, test_sql::set_aside_of_aside),
            "claim ticket SHORTONE at " + local_time(1766000000000) +
                ", event event 3 (ticket_honoured) of 2025-12-17");
  EXPECT_EQ(of_kind(audit_rows(dir.path()), "claim_refused"), 1);
  std::string errors = dir.read("stderr.txt");
  EXPECT_EQ(count(errors, "it is set aside for the attendant"), 2) << errors;
  EXPECT_EQ(errors.find("outbox waits"), std::string::npos) << errors;
  // The report's list of what is to be made good names both.
  RunResult report = testing::run_program(TEEVEND_REPORT_BIN, dir.path(), "",
                                          {.args = {"--from", local_day(calendar_ms())}});
  EXPECT_EQ(count(report.out, "claim refused by the registry"), 1) << report.out;
  EXPECT_EQ(count(report.out, "event refused by the registry"), 1) << report.out;
  // And so does the registry's status.
  RunResult status = testing::run_program(
      TEEVEND_REGISTRY_BIN, dir.path(), "",
      {.args = {"--registry", server().conninfo(db, PostgresServer::kOwner), "status"}});
  EXPECT_EQ(count(status.out, "Set aside (refused by the registry): 2"), 1) << status.out;
}

// With the registry away, a claim that cannot be queued (the audit database
// is unusable) would never reach it: the ticket is refused and not logged.
TEST(SharedRegistry, ATicketWhoseClaimCannotBeQueuedIsRefused) {
  TempDir dir;
  dir.write("TEEVEND.CFG",
            "port = sim\nclock = virtual\nsim.reload = 0\nsim.balls = 10 10 10 10\n"
            "registry = host=" +
                dir.path() +
                "/no-server dbname=x user=station\n"
                "station = full\nregistry.timeout = 1\n");
  ASSERT_EQ(mkdir((dir.path() + "/TEEVEND.DB").c_str(), 0700), 0);
  RunResult r = testing::run_program(TEEVEND_BIN, dir.path(), "NOQUEUE002\n");
  EXPECT_EQ(count(r.out, "Dispensing"), 0) << r.out;
  EXPECT_EQ(count(r.out, "ERROR: TICKET LOG FAILED! NOTHING DISPENSED\r\n"), 1) << r.out;
  EXPECT_EQ(dir.read("TEEVEND.TXT").find("NOQUEUE002"), std::string::npos);
  EXPECT_NE(r.err.find("the claim of NOQUEUE002 cannot be queued: the ticket was refused"),
            std::string::npos)
      << r.err;
}

// A corrupt audit database takes its outbox with it: the ticket log, checked
// against the registry at the next start, claims what it honoured again, so
// that no other station honours it; and the new database's events, whose ids
// start again, reach the registry beside the old ones.
TEST(SharedRegistry, TheTicketLogIsClaimedAgainWhenTheAuditDatabaseStartsAnew) {
  const std::string db = fresh_registry();
  TempDir a, b;
  set_up_station(a, db, "a");
  set_up_station(b, db, "b");
  auto starts = [&] { return server().value(db, test_sql::count_start_of_a); };
  {
    Child sa(TEEVEND_BIN, a.path());
    ASSERT_TRUE(sa.wait_for(kPromptEnd)) << sa.output();
    EXPECT_TRUE(eventually([&] { return starts() == "1"; }));
    server().stop();
    sa.send("LOSTQUEUE1\n");
    ASSERT_TRUE(sa.wait_for_next(kPromptEnd, 2)) << sa.output();
    EXPECT_EQ(count(sa.output(), "Dispensing all 1 ball(s) requested."), 1) << sa.output();
    EXPECT_EQ(outbox_size(a), "1");
    sa.close_input();
    EXPECT_EQ(testing::exit_code(sa.wait()), 0);
  }
  server().start();
  // No database any more, its log gone with it.
  for (const char* companion : {"TEEVEND.DB-wal", "TEEVEND.DB-shm"}) {
    unlink((a.path() + "/" + companion).c_str());
  }
  a.write("TEEVEND.DB", std::string(8192, 'X'));
  Child sa(TEEVEND_BIN, a.path());
  ASSERT_TRUE(sa.wait_for(kPromptEnd)) << sa.output();
  EXPECT_TRUE(eventually([&] { return claims_of(db, "LOSTQUEUE1") == "1"; }));
  EXPECT_TRUE(eventually([&] { return starts() == "2"; }));
  RunResult rb = testing::run_program(TEEVEND_BIN, b.path(), "LOSTQUEUE1\n");
  EXPECT_EQ(count(rb.out, kAlready), 1) << rb.out;
  EXPECT_EQ(count(rb.out, "Dispensing"), 0) << rb.out;
  sa.close_input();
  EXPECT_EQ(testing::exit_code(sa.wait()), 0);
  EXPECT_NE(a.read("stderr.txt").find("1 ticket of the ticket log had no claim in the registry"),
            std::string::npos)
      << a.read("stderr.txt");
}

// A registry that refuses this station (a login it does not know, a station
// name nobody added) is no outage: with registry.offline = local nothing is
// dispensed all the same, and the operator and the record are told why.
TEST(SharedRegistry, ARegistryThatRefusesTheStationIsNotOffline) {
  const std::string db = fresh_registry();
  struct Case {
    const char* what;
    std::string registry;
    const char* station;
    bool added;
  };
  const Case cases[] = {
      {"an unknown login", server().conninfo(db, "no_such_login"), "refused1", true},
      {"a station nobody added", server().conninfo(db, "station"), "refused2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    if (c.added) set_up_station(dir, db, c.station);
    dir.write("TEEVEND.CFG",
              "port = sim\nclock = virtual\nsim.reload = 0\n"
              "sim.balls = 10 10 10 10\nregistry = " +
                  c.registry + "\nstation = " + c.station + "\nregistry.timeout = 1\n");
    RunResult r = testing::run_program(TEEVEND_BIN, dir.path(), "REFUSED001\nREFUSED002\n");
    EXPECT_EQ(count(r.out, "Dispensing"), 0) << r.out;
    EXPECT_EQ(count(r.out, kOffline), 2) << r.out;
    EXPECT_EQ(count(r.err, "the registry refuses this station: tickets are refused"), 1) << r.err;
    EXPECT_EQ(r.err.find("the ticket log decides alone"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("registry: registry:"), std::string::npos) << r.err;
    EXPECT_EQ(of_kind(audit_rows(dir.path()), "registry_refused"), 2);
    EXPECT_EQ(dir.read("TEEVEND.TXT").find("REFUSED"), std::string::npos);
  }
}

// A station whose name was never added, or was retired, says so at its
// start, within seconds and before any scan, not at its first customer.
TEST(SharedRegistry, AStationNotInTheRegistryOrRetiredSaysSoAtItsStart) {
  const std::string db = fresh_registry();
  struct Case {
    const char* station;
    bool retired;
    std::string told;
  };
  const Case cases[] = {
      {"never-added", false,
       "the station never-added is not in the registry (its owner adds it with teevend-registry "
       "add-station)"},
      {"retired-1", true,
       "the station retired-1 was retired from the registry (teevend-registry remove-station)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.station);
    TempDir dir;
    set_up_station(dir, db, c.station);
    if (c.retired) {
      RunResult removed = testing::run_program(
          TEEVEND_REGISTRY_BIN, dir.path(), "",
          {.args = {"--registry", server().conninfo(db, PostgresServer::kOwner), "remove-station",
                    c.station}});
      ASSERT_EQ(removed.status, 0) << removed.err;
    } else {
      server().query(db, test_sql::remove_station, {c.station}, PostgresServer::kOwner);
    }
    Child station(TEEVEND_BIN, dir.path());
    ASSERT_TRUE(station.wait_for_next(kPromptEnd)) << station.output();
    EXPECT_TRUE(
        eventually([&] { return dir.read("stderr.txt").find(c.told) != std::string::npos; }, 5000))
        << dir.read("stderr.txt");
    EXPECT_NE(dir.read("stderr.txt").find("the registry refuses this station"), std::string::npos);
    station.close_input();
    EXPECT_EQ(testing::exit_code(station.wait()), 0);
    EXPECT_EQ(of_kind(audit_rows(dir.path()), "ticket_honoured"), 0);
  }
}

// A record that a newer station wrote: the worker writes nothing into it
// either (no events shipped, no mark of what was); the station serves on.
TEST(SharedRegistry, TheWorkerLeavesARecordOfANewerVersionAsItIs) {
  const std::string db = fresh_registry();
  TempDir dir;
  set_up_station(dir, db, "newer");
  RunResult first = testing::run_program(TEEVEND_BIN, dir.path(), "NEWTICKET1\n");
  ASSERT_EQ(first.status, 0) << first.err;
  testing::audit_exec(dir.path(), test_sql::mark_record_newer);
  const std::string before = dir.read("TEEVEND.DB") + dir.read("TEEVEND.DB-wal");
  Child second(TEEVEND_BIN, dir.path());
  ASSERT_TRUE(second.wait_for(kPromptEnd)) << second.output();
  second.send("NEWTICKET2\n");
  ASSERT_TRUE(second.wait_for_next(kPromptEnd, 2)) << second.output();
  EXPECT_TRUE(eventually([&] {
    return dir.read("stderr.txt")
               .find(
                   "registry: TEEVEND.DB is a record of version 99; this "
                   "program knows versions 1 to") != std::string::npos;
  })) << dir.read("stderr.txt");
  second.close_input();
  EXPECT_EQ(testing::exit_code(second.wait()), 0);
  EXPECT_EQ(claims_of(db, "NEWTICKET2"), "1");
  EXPECT_TRUE(dir.read("TEEVEND.DB") + dir.read("TEEVEND.DB-wal") == before);
}

// SIGKILL anywhere between a ticket's scan and its first port write; the
// station restarted, the ticket scanned again there and at another station:
// never given twice, and a claim that was never dispensed is found and
// recorded, for an attendant to make good.
TEST(SharedRegistry, AKillBetweenTheScanAndTheBallsNeverGivesATicketTwice) {
  const std::string db = fresh_registry();
  TempDir a, b;
  set_up_station(a, db, "a", "trace = trace.txt\n");
  set_up_station(b, db, "b");
  // A claim that waits out its time-out on a loaded machine is offline, and
  // the log decides: a ticket given again then is a recorded double use,
  // not what this test looks for. The stations wait longer here.
  for (const TempDir* dir : {&a, &b}) {
    std::string cfg = dir->read("TEEVEND.CFG");
    cfg.replace(cfg.find("registry.timeout = 1\n"), 21, "registry.timeout = 5\n");
    dir->write("TEEVEND.CFG", cfg);
  }
  std::mt19937 rng(13);
  int never_dispensed = 0;
  for (int round = 0; round < 16; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string ticket = testing::ticket(round, 'K');
    std::size_t trace_before = a.read("trace.txt").size();
    if (a.read("trace.txt") == "<missing>") trace_before = 0;
    {
      Child first(TEEVEND_BIN, a.path(), {.before_exec = testing::without_core_dump});
      ASSERT_TRUE(first.wait_for(kPromptEnd)) << first.output();
      trace_before = a.read("trace.txt").size();
      first.send(ticket + "\n");
      // From the scan to well after the claim and the log line.
      testing::sleep_ms(static_cast<int>(rng() % 4));
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 1000));
      first.signal(SIGKILL);
      first.wait();
    }
    std::string trace = a.read("trace.txt").substr(trace_before);
    bool dispensed = trace.find(" out 1") != std::string::npos;  // line 5: a release began
    bool claimed = claims_of(db, ticket) == "1";
    bool logged = a.read("TEEVEND.TXT").find(ticket) != std::string::npos;
    EXPECT_TRUE(!dispensed || (claimed && logged)) << "dispensed without claim and log line";
    // Again at the same station, and at another.
    Child again(TEEVEND_BIN, a.path());
    ASSERT_TRUE(again.wait_for(kPromptEnd)) << again.output();
    again.send(ticket + "\n");
    ASSERT_TRUE(again.wait_for_next(kPromptEnd, 2)) << again.output();
    if (claimed && !logged) {
      ++never_dispensed;
      // Found by the restarted station, and recorded.
      EXPECT_TRUE(eventually([&] {
        for (const AuditRow& r : audit_rows(a.path())) {
          if (r.kind == "claim_not_dispensed" && r.token.value_or("") == ticket) return true;
        }
        return false;
      }));
    }
    again.close_input();
    EXPECT_EQ(testing::exit_code(again.wait()), 0);
    RunResult other = testing::run_program(TEEVEND_BIN, b.path(), ticket + "\n");
    long given = (dispensed ? 1 : 0) + count(again.output(), "Dispensing all") +
                 count(other.out, "Dispensing all");
    EXPECT_LE(given, 1) << again.output() << other.out;
    if (claimed) {
      EXPECT_EQ(given, dispensed ? 1 : 0) << "logged " << logged << "\n--- again\n"
                                          << again.output() << "--- other\n"
                                          << other.out << "--- a\n"
                                          << a.read("stderr.txt") << "--- b\n"
                                          << b.read("stderr.txt");
    }
  }
  std::cout << "[ figures  ] claims never dispensed: " << never_dispensed << " of 16 rounds\n";
}

// What a station tells on standard error about its registry names it once a
// line; a clean stop with every claim delivered tells nothing at all.
TEST(SharedRegistry, RegistryLinesSayRegistryOnceAndACleanStopIsSilent) {
  const std::string db = fresh_registry();
  TempDir here;
  set_up_station(here, db, "quiet-1");
  RunResult r = testing::run_program(TEEVEND_BIN, here.path(), "QUIET00013\nQUIET00022\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count(r.out, "Dispensing all"), 2) << r.out;
  EXPECT_EQ(count(r.err, "registry"), 0) << r.err;

  TempDir away, nowhere;  // no server listens in `nowhere`
  away.write("TEEVEND.CFG", "port = sim\nclock = virtual\nsim.reload = 0\nregistry = host=" +
                                nowhere.path() + " dbname=reg user=away-1\nstation = away-1\n");
  r = testing::run_program(TEEVEND_BIN, away.path(), "AWAY000013\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("teevend: registry: connect: "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("registry: registry:"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace teevend

namespace teevend {
namespace {

// What a ball card is when the station sees it: valid, voided since it
// was issued, or expired an hour ago.
enum class Issued { valid, voided, expired };

// A ball card of `balance` balls giving `draw` a draw in registry `db`, as
// the till issues one, then `as`.
void issue_card(const std::string& db, const std::string& card, int balance, int draw,
                Issued as = Issued::valid) {
  const std::optional<std::string> valid_for =
      as == Issued::expired ? std::optional<std::string>("-1 hour") : std::nullopt;
  server().query(db, test_sql::issue_card,
                 {card, std::to_string(draw), std::to_string(balance), valid_for},
                 PostgresServer::kOwner);
  server().query(db, test_sql::card_issued_in_ledger, {card, std::to_string(balance)},
                 PostgresServer::kOwner);
  if (as == Issued::voided) server().query(db, test_sql::void_card, {card}, PostgresServer::kOwner);
}

// The card's balance, and whether it is the sum of its ledger's rows.
std::string card_balance(const std::string& db, const std::string& card) {
  return server().value_of(db, test_sql::card_balance_and_sum, {card});
}

const char kCard[] = "BCDFGHJKLNPRSTVX";

// A ball card at a station: each fate a line of its own, the balance left
// after the balls a ticket's lines show, nothing in the ticket log, the
// draws in the record; a draw the hoppers could not give in full credited
// back by itself. Without a registry a card's scan is what it always was.
TEST(SharedRegistry, ABallCardDrawsItsBucketAndTellsTheBalanceOrItsRefusal) {
  const std::string db = fresh_registry();
  issue_card(db, kCard, 7, 3);
  issue_card(db, "VVVVVVVVVVVVVVVV", 5, 1, Issued::voided);
  issue_card(db, "XXXXXXXXXXXXXXXX", 5, 1, Issued::expired);
  TempDir a;
  set_up_station(a, db, "a");
  const std::string scans = std::string(kCard) + "\n" + kCard + "\n" + kCard +
                            "\nVVVVVVVVVVVVVVVV\nXXXXXXXXXXXXXXXX\nBBBBBBBBBBBBBBBB\n"
                            "BCDFGHJKLNPRSTVA\nBCDFGHJKLNPRSTV\x1b\n";
  Child station(TEEVEND_BIN, a.path());
  station.send(scans);
  ASSERT_TRUE(station.wait_for_next(kPromptEnd, 9)) << station.output();
  // Both draws ended, having given all they took; nothing left queued.
  EXPECT_TRUE(eventually([&] { return outbox_size(a) == "0"; })) << a.read("stderr.txt");
  station.close_input();
  ASSERT_EQ(testing::exit_code(station.wait()), 0);
  const RunResult r{0, station.output(), a.read("stderr.txt")};
  // What each scan showed, from its "The DATA is" line to the next prompt.
  std::vector<std::string> shown;
  for (std::size_t at = r.out.find("The DATA is"); at != std::string::npos;) {
    const std::size_t next = r.out.find("The DATA is", at + 1);
    std::string one = r.out.substr(at, next == std::string::npos ? std::string::npos : next - at);
    shown.push_back(one.substr(one.find("\r\n") + 2, one.find("-----") - one.find("\r\n") - 2));
    at = next;
  }
  ASSERT_EQ(shown.size(), 8u) << r.out;
  const std::string three =
      "We have 4 current working hopper(s).\r\nDispensing all 3 ball(s) requested.\r\n";
  EXPECT_TRUE(shown[0].starts_with(three)) << shown[0];
  EXPECT_TRUE(shown[0].ends_with("=OK=\r\nBALLS LEFT ON CARD: 4\r\n")) << shown[0];
  EXPECT_TRUE(shown[1].ends_with("BALLS LEFT ON CARD: 1\r\n")) << shown[1];
  EXPECT_EQ(shown[2], "ERROR: CARD BALANCE TOO LOW! NOTHING DISPENSED\r\n");
  EXPECT_EQ(shown[3], "ERROR: CARD VOIDED! NOTHING DISPENSED\r\n");
  EXPECT_EQ(shown[4], "ERROR: CARD EXPIRED! NOTHING DISPENSED\r\n");
  EXPECT_EQ(shown[5], "ERROR: CARD UNKNOWN! NOTHING DISPENSED\r\n");
  // Not of the card form (an A, a control byte): as ever.
  EXPECT_EQ(shown[6], "ERROR: INVALID DATA LENGHT\r\n");
  EXPECT_EQ(shown[7], "ERROR: INVALID DATA LENGHT\r\n");
  EXPECT_EQ(a.read("TEEVEND.TXT"), "<missing>");
  std::vector<std::string> kinds;
  for (const AuditRow& row : audit_rows(a.path())) {
    if (row.kind.starts_with("ball_card_"))
      kinds.push_back(row.kind + " " + row.token.value_or(""));
  }
  const std::string c = kCard;
  EXPECT_EQ(kinds, (std::vector<std::string>{
                       "ball_card_drawn " + c, "ball_card_drawn " + c, "ball_card_short " + c,
                       "ball_card_voided VVVVVVVVVVVVVVVV", "ball_card_expired XXXXXXXXXXXXXXXX",
                       "ball_card_unknown BBBBBBBBBBBBBBBB"}));
  EXPECT_EQ(card_balance(db, kCard), "1 true");
  EXPECT_EQ(server().value(db, test_sql::draws_given_unordered), "3 3");

  // Hoppers that hold 2 balls between them: the draw of 3 gives 2, and the
  // third goes back to the card, shown in the balance left at once.
  TempDir b;
  issue_card(db, "CCCCCCCCCCCCCCCC", 3, 3);
  set_up_station(b, db, "b");
  std::string cfg = b.read("TEEVEND.CFG");
  cfg.replace(cfg.find("sim.balls = 1000000 1000000 1000000 1000000"), 43, "sim.balls = 0 0 0 0");
  b.write("TEEVEND.CFG", cfg + "sim.loaded = 1 1 0 0\n");
  Child sb(TEEVEND_BIN, b.path());
  ASSERT_TRUE(sb.wait_for(kPromptEnd)) << sb.output();
  sb.send("CCCCCCCCCCCCCCCC\n");
  ASSERT_TRUE(sb.wait_for_next(kPromptEnd, 2, 60000)) << sb.output();
  EXPECT_NE(sb.output().find("BALLS LEFT ON CARD: 1\r\n"), std::string::npos) << sb.output();
  EXPECT_TRUE(eventually([&] { return card_balance(db, "CCCCCCCCCCCCCCCC") == "1 true"; }))
      << card_balance(db, "CCCCCCCCCCCCCCCC") << b.read("stderr.txt");
  EXPECT_TRUE(eventually([&] { return of_kind(audit_rows(b.path()), "ball_card_credited") == 1; }));
  sb.close_input();
  EXPECT_EQ(testing::exit_code(sb.wait()), 0);
  // The report lists it as credited back, and owes nothing for it.
  RunResult report = testing::run_program(TEEVEND_REPORT_BIN, b.path(), "");
  EXPECT_NE(report.out.find("To be made good: none\n\nBall card draws credited back to the "
                            "card, nothing to make good: 1\n"),
            std::string::npos)
      << report.out;

  // No registry: a card's scan is a token of a wrong length, byte for byte.
  TempDir alone;
  alone.write("TEEVEND.CFG", "port = sim\nclock = virtual\nsim.reload = 0\n");
  RunResult lone = testing::run_program(TEEVEND_BIN, alone.path(), c + "\n");
  EXPECT_NE(lone.out.find("with a confirm DATA Lenght of 16 character(s).\r\n"
                          "ERROR: INVALID DATA LENGHT\r\n"),
            std::string::npos)
      << lone.out;
}

// A kill or a stop between a card's draw and its balls: at the next start
// the station ends each draw it made from its record (what it gave, the
// rest credited back once), or, where the record cannot tell, leaves it open
// in the registry and records that; never credited twice, never lost.
TEST(SharedRegistry, AKillOrAStopBetweenADrawAndItsBallsEndsItFromTheRecordOrLeavesItOpen) {
  const std::string db = fresh_registry();
  issue_card(db, kCard, 1000, 2);
  TempDir a;
  set_up_station(a, db, "a", "trace = trace.txt\n");
  std::string cfg = a.read("TEEVEND.CFG");
  cfg.replace(cfg.find("registry.timeout = 1\n"), 21, "registry.timeout = 5\n");
  // The real clock: a draw's balls take seconds, and a signal lands before,
  // between and after them.
  cfg.replace(cfg.find("clock = virtual\n"), 16, "clock = real\n");
  a.write("TEEVEND.CFG", cfg);
  std::mt19937 rng(33);
  // Each round's draw (its ledger id) and the balls the port released for
  // it: a hopper's release pulse, written while the solenoid phase line is
  // on, as the trace shows it.
  std::vector<std::pair<std::string, long>> draws;
  const std::regex pulse(" out 1[1-9a-f]\n");
  auto last_draw = [&] {
    return server().value_of(db, test_sql::last_ledger_row_of_kind, {"drawn"});
  };
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int signal = round % 2 == 0 ? SIGKILL : SIGTERM;
    const std::string drawn_before = last_draw();
    Child first(TEEVEND_BIN, a.path(), {.before_exec = testing::without_core_dump});
    ASSERT_TRUE(first.wait_for(kPromptEnd)) << first.output();
    const std::size_t trace_before = a.read("trace.txt").size();
    first.send(std::string(kCard) + "\n");
    testing::sleep_ms(static_cast<int>(rng() % 2500));
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 1000));
    first.signal(signal);
    first.wait();
    const std::string trace = a.read("trace.txt").substr(trace_before);
    const long pulses = std::distance(std::sregex_iterator(trace.begin(), trace.end(), pulse),
                                      std::sregex_iterator());
    if (last_draw() != drawn_before) {
      draws.emplace_back(last_draw(), pulses);
    } else {
      EXPECT_EQ(pulses, 0) << "balls without a draw";
    }
  }
  // One more start delivers what the last left.
  Child last(TEEVEND_BIN, a.path());
  ASSERT_TRUE(last.wait_for(kPromptEnd)) << last.output();
  EXPECT_TRUE(eventually([&] { return outbox_size(a) == "0"; })) << a.read("stderr.txt");
  last.close_input();
  EXPECT_EQ(testing::exit_code(last.wait()), 0);
  // Every draw ended once, or open and recorded as such here.
  const std::string open_told = testing::audit_query(a.path(), test_sql::count_card_open_events);
  EXPECT_EQ(server().value(db, test_sql::count_open_draws), open_told) << a.read("stderr.txt");
  // The balance is what was issued less what was given and what the open
  // draws took: each credit back made once.
  EXPECT_EQ(server().value(db, test_sql::balance_is_1000_less_given), "t");
  EXPECT_EQ(card_balance(db, kCard).substr(card_balance(db, kCard).find(' ')), " true");
  // What each end says was given is what the record says each request released.
  EXPECT_EQ(server().value(db, test_sql::sum_given),
            testing::audit_query(a.path(), test_sql::sum_released_by_card_draws));
  // A draw ended says what the port gave: none that gave balls is credited
  // as though it had not.
  for (const auto& [id, pulses] : draws) {
    const std::string given = server().value_of(db, test_sql::given_of_draw, {id});
    if (given != "open") {
      EXPECT_EQ(given, std::to_string(pulses)) << "draw " << id;
    }
  }
  std::cout << "[ figures  ] draws: "
            << server().value_of(db, test_sql::count_ledger_of_kind, {"drawn"})
            << ", credited back: "
            << server().value_of(db, test_sql::count_ledger_of_kind, {"credited_back"})
            << ", open: " << open_told << " of 6 rounds\n";
}

// The registry away: a station that allows a card one offline draw a day
// gives it once to a card its record knows, queued and delivered on the
// registry's return, which tells the card taken below zero; a second draw
// that day, a card it never saw and every card at a station that refuses
// meanwhile give nothing.
TEST(SharedRegistry, ACardDrawsOfflineOnItsAllowanceAndIsToldBelowZeroOnceDelivered) {
  const std::string db = fresh_registry();
  issue_card(db, kCard, 3, 2);
  issue_card(db, "DDDDDDDDDDDDDDDD", 9, 1);
  TempDir a, c;
  set_up_station(a, db, "a", "registry.cards_offline = 1\n");
  set_up_station(c, db, "c");
  const std::string card = std::string(kCard) + "\n";
  Child sa(TEEVEND_BIN, a.path()), sc(TEEVEND_BIN, c.path());
  for (Child* s : {&sa, &sc}) ASSERT_TRUE(s->wait_for(kPromptEnd)) << s->output();
  sa.send(card);
  ASSERT_TRUE(sa.wait_for_next(kPromptEnd, 2)) << sa.output();
  EXPECT_NE(sa.output().find("BALLS LEFT ON CARD: 1\r\n"), std::string::npos) << sa.output();

  server().stop();
  const char kCardOffline[] = "ERROR: CARD REGISTRY OFFLINE! NOTHING DISPENSED\r\n";
  sa.send(card + card + "DDDDDDDDDDDDDDDD\n");
  ASSERT_TRUE(sa.wait_for_next(kPromptEnd, 3)) << sa.output();
  sc.send(card);
  ASSERT_TRUE(sc.wait_for_next(kPromptEnd, 2)) << sc.output();
  EXPECT_EQ(count(sa.output(), "Dispensing all 2 ball(s) requested."), 2) << sa.output();
  EXPECT_EQ(count(sa.output(), "NOTE: CARD DRAWN OFFLINE, BALANCE NOT KNOWN\r\n"), 1);
  EXPECT_EQ(count(sa.output(), kCardOffline), 2) << sa.output();
  EXPECT_EQ(count(sc.output(), kCardOffline), 1) << sc.output();
  EXPECT_EQ(count(sc.output(), "Dispensing"), 0) << sc.output();

  server().start();
  // A draw at each once it answers, which sends what waits at once.
  for (Child* s : {&sa, &sc}) {
    s->send("DDDDDDDDDDDDDDDD\n");
    ASSERT_TRUE(s->wait_for_next(kPromptEnd, 1)) << s->output();
  }
  EXPECT_TRUE(eventually([&] { return outbox_size(a) == "0" && outbox_size(c) == "0"; }))
      << a.read("stderr.txt") << c.read("stderr.txt");
  EXPECT_EQ(card_balance(db, kCard), "-1 true");
  EXPECT_EQ(card_balance(db, "DDDDDDDDDDDDDDDD"), "7 true");
  EXPECT_EQ(server().query(db, test_sql::draws_of_card_by_station, {kCard}).at(0).at(0),
            "drawn -2 a, drawn_offline -2 a");
  EXPECT_TRUE(eventually([&] {
    return of_kind(audit_rows(a.path()), "ball_card_below_zero") == 1 &&
           a.read("stderr.txt").find("took the card below zero: its balance is -1 balls") !=
               std::string::npos;
  })) << a.read("stderr.txt");
  for (Child* s : {&sa, &sc}) {
    s->close_input();
    EXPECT_EQ(testing::exit_code(s->wait()), 0);
  }
}

}  // namespace
}  // namespace teevend
