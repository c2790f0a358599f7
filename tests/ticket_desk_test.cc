// A ticket's fate with a shared registry, in process: every combination of
// registry.offline, registry.issued and the registry's answer, then a fault
// stepped through every file operation of the shared path. The registry and
// the outbox are in memory; the real-server tests run the built station.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audit/audit.h"
#include "registry/outage.h"
#include "station/station.h"
#include "tests/support/audit_db.h"
#include "tests/support/fault_files.h"
#include "tests/support/mem_registry.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/sim_station.h"

namespace teevend {
namespace {

using testing::MemOutbox;
using testing::MemRegistry;

constexpr const char* kTicket = "0000000042";
constexpr const char* kLog = "---\r\n0000000011\r\n";
constexpr const char* kLogFailed = "ERROR: TICKET LOG FAILED! NOTHING DISPENSED\r\n";
constexpr const char* kAlreadyScanned = "ERROR: TICKET ALREADY SCANNED!\r\n";
constexpr const char* kNotIssued = "ERROR: TICKET NOT ISSUED!\r\n";
constexpr const char* kExpired = "ERROR: TICKET EXPIRED!\r\n";
constexpr const char* kVoided = "ERROR: TICKET VOIDED!\r\n";
constexpr const char* kOffline = "ERROR: TICKET REGISTRY OFFLINE! NOTHING DISPENSED\r\n";

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A station over `mem` that claims its tickets in `registry`, queueing in
// `outbox`, every file operation through its FaultFiles.
struct Desk {
  Desk(MemFiles& mem, MemRegistry& registry, MemOutbox& outbox, bool refuse, bool issued,
       Audit* audit = nullptr) {
    testing::SimStation plan;
    plan.files(mem).file_faults().unrecorded().shared(
        SharedTickets{&registry, &outbox, 2, refuse, issued});
    if (audit != nullptr) plan.audit(*audit);
    rig = plan.start();
  }
  // One scan; what the console showed.
  std::string scan(const std::string& token) {
    rig->console.feed(token + "\n");
    EXPECT_TRUE(rig->station.pass());
    return rig->console.take_output();
  }
  long released() const { return rig->sim.total_released(); }
  std::unique_ptr<testing::SimParts> rig;
};

enum class Answer {
  claimed,
  held_elsewhere,
  no_answer,
  lost_answer,
  not_issued,
  expired,
  refused,
  rejected,
  voided,
  in_local_log
};

struct Case {
  const char* what;
  bool refuse;  // registry.offline = refuse
  bool issued;  // registry.issued = required
  Answer answer;
  bool outbox_fails;
  const char* shown;   // on the console; nullptr: honoured
  const char* queued;  // the outbox's kinds afterwards
  bool held;           // the registry holds this station's claim afterwards
  const char* told;    // in the diagnostics ("" for nothing in particular)
  const char* kind;    // what the audit recorded
};

const Case kCases[] = {
    {"claimed", false, false, Answer::claimed, false, nullptr, "", true, "", "ticket_honoured"},
    {"claimed, issued required", false, true, Answer::claimed, false, nullptr, "", true, "",
     "ticket_honoured"},
    {"held elsewhere", false, false, Answer::held_elsewhere, false, kAlreadyScanned, "", false, "",
     "ticket_used"},
    {"in the local log: not asked", false, false, Answer::in_local_log, false, kAlreadyScanned, "",
     false, "", "ticket_used"},
    {"no answer: the log decides", false, false, Answer::no_answer, false, nullptr, "claim", false,
     "the ticket log decides alone", "ticket_honoured"},
    {"no answer, the outbox fails", false, false, Answer::no_answer, true, kLogFailed, "", false,
     "cannot be queued", "log_failed"},
    {"no answer, refused offline", true, false, Answer::no_answer, false, kOffline, "withdraw",
     false, "tickets are refused until it answers", "registry_offline"},
    {"answer lost, refused offline", true, false, Answer::lost_answer, false, kOffline, "withdraw",
     true, "tickets are refused until it answers", "registry_offline"},
    {"no answer, refused offline, the outbox fails", true, false, Answer::no_answer, true, kOffline,
     "", false, "may stay in the registry", "registry_offline"},
    {"no answer, issued required", false, true, Answer::no_answer, false, kOffline, "withdraw",
     false, "tickets are refused until it answers", "registry_offline"},
    {"not issued", false, true, Answer::not_issued, false, kNotIssued, "", false, "",
     "ticket_not_issued"},
    {"expired", true, true, Answer::expired, false, kExpired, "", false, "", "ticket_expired"},
    {"voided by the owner", false, false, Answer::voided, false, kVoided, "", false, "",
     "ticket_voided"},
    {"refuses this station", false, false, Answer::refused, false, kOffline, "", false,
     "the registry refuses this station", "registry_refused"},
    {"rejects the claim", true, false, Answer::rejected, false, kOffline, "", false,
     "was refused, nothing dispensed", "registry_refused"},
};

// The answers the registry is told to give to every claim.
struct Said {
  Answer answer;
  ClaimResult result;
  bool lost;  // recorded all the same
};
constexpr Said kSaid[] = {
    {Answer::no_answer, ClaimResult::offline, false},
    {Answer::lost_answer, ClaimResult::offline, true},
    {Answer::not_issued, ClaimResult::not_issued, false},
    {Answer::expired, ClaimResult::expired, false},
    {Answer::refused, ClaimResult::refused, false},
    {Answer::rejected, ClaimResult::rejected, false},
    {Answer::voided, ClaimResult::voided, false},
};

void set_up(const Case& c, MemFiles& mem, MemRegistry& registry, MemOutbox& outbox) {
  mem.put(kTestCards, "---\r\n");
  mem.put(kTicketLog,
          std::string(kLog) + (c.answer == Answer::in_local_log ? "0000000042\r\n" : ""));
  if (c.answer == Answer::held_elsewhere) registry.held_elsewhere(kTicket);
  for (const Said& said : kSaid) {
    if (said.answer == c.answer) registry.answer(said.result, said.lost);
  }
  if (c.outbox_fails) outbox.fail();
}

TEST(TicketDeskTest, EachSettingAndAnswer) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    MemFiles mem;
    MemRegistry registry;
    MemOutbox outbox;
    set_up(c, mem, registry, outbox);
    testing::TempDir dir;
    std::unique_ptr<Files> disk = make_posix_files();
    Audit audit(*disk, dir.file(kAuditFile), kDefaultAuditDays,
                [](const std::string& line) { ADD_FAILURE() << line; });
    Desk desk(mem, registry, outbox, c.refuse, c.issued, &audit);
    const std::string out = desk.scan(kTicket);
    const bool honoured = c.shown == nullptr;
    if (!honoured) {
      EXPECT_TRUE(has(out, c.shown)) << out;
    }
    EXPECT_EQ(desk.released() > 0, honoured) << out;
    EXPECT_EQ(
        mem.contents(kTicketLog),
        std::string(kLog) + (honoured || c.answer == Answer::in_local_log ? "0000000042\r\n" : ""));
    // The log is read once a scan: the look-up, then the line added to what it read.
    if (honoured) {
      const std::vector<std::string>& ops = desk.rig->faults.log();
      EXPECT_EQ(std::count(ops.begin(), ops.end(), "open TEEVEND.TXT"), 2);
    }
    EXPECT_EQ(outbox.kinds(), c.queued);
    EXPECT_EQ(registry.holds(kTicket), c.held);
    EXPECT_EQ(registry.claims_asked, c.answer == Answer::in_local_log ? 0 : 1);
    if (registry.claims_asked > 0) {
      EXPECT_EQ(registry.issued_asked, c.issued);
    }
    // The worker is woken for each item it has to deliver.
    EXPECT_EQ(outbox.wakes, static_cast<int>(outbox.items.size()));
    EXPECT_TRUE(has(desk.rig->console.diagnostics(), c.told)) << desk.rig->console.diagnostics();
    EXPECT_EQ(testing::scan_kinds(testing::audit_rows(dir.path())),
              std::vector<std::string>{c.kind});
    // What is queued carries the claim's own time.
    for (const MemOutbox::Item& item : outbox.items) {
      EXPECT_EQ(item.ticket, kTicket);
      EXPECT_GT(item.at_ms, 0);
    }
  }
}

// The operator is told once that the registry is away, and once that it is
// back; the tickets meanwhile are decided by the log alone.
TEST(TicketDeskTest, AnOutageIsToldOnceAndItsEndToo) {
  MemFiles mem;
  MemRegistry registry;
  MemOutbox outbox;
  Desk desk(mem, registry, outbox, false, false);
  registry.answer(ClaimResult::offline);
  desk.scan("0000000011");
  desk.scan("0000000021");
  const std::string away = desk.rig->console.diagnostics();
  EXPECT_EQ(away.find("the ticket log decides alone"), away.rfind("the ticket log decides alone"));
  EXPECT_EQ(outbox.kinds(), "claim claim");
  EXPECT_TRUE(has(desk.scan("0000000021"), kAlreadyScanned));
  MemRegistry back;
  registry = back;
  const int wakes = outbox.wakes;
  desk.scan("0000000031");
  EXPECT_TRUE(has(desk.rig->console.diagnostics(), "registry: it answers again"));
  // The worker goes at once for what waits in the outbox.
  EXPECT_EQ(outbox.wakes, wakes + 1);
  EXPECT_TRUE(registry.holds("0000000031"));
  EXPECT_EQ(desk.released(), 3);
}

// A registry that refuses this station is told when the refusal begins and
// again every five minutes while it lasts (by the desk and by the worker
// alike); its end is told once, and a refusal after it is told at once.
TEST(ReminderTest, ToldAtTheStartThenEveryFiveMinutes) {
  constexpr std::int64_t kMinute = 60'000'000'000;
  Reminder refused;
  EXPECT_FALSE(refused.ended());  // nothing was told
  EXPECT_TRUE(refused.due(7));
  EXPECT_FALSE(refused.due(7 + kMinute));
  EXPECT_FALSE(refused.due(7 + 5 * kMinute - 1));
  EXPECT_TRUE(refused.due(7 + 5 * kMinute));
  EXPECT_FALSE(refused.due(7 + 9 * kMinute));
  EXPECT_TRUE(refused.due(7 + 10 * kMinute));
  EXPECT_TRUE(refused.ended());
  EXPECT_FALSE(refused.ended());
  EXPECT_TRUE(refused.due(7 + 11 * kMinute));  // a new refusal, told at once
}

// With the ticket's claim made (or queued), a fault is stepped through every
// file operation of the scan. Whatever fails, the ticket is dispensed only
// once its line is durably in the log, and a refused ticket leaves no claim
// behind: the registry's is withdrawn (or its withdrawal queued when the
// registry went away meanwhile), the queued one taken back out.
struct Stepped {
  const char* what;
  bool offline;           // the registry does not answer: the log decides
  bool withdrawal_fails;  // the registry went away after the claim
};
const Stepped kStepped[] = {
    {"claimed", false, false},
    {"claimed, then the registry went away", false, true},
    {"no answer: queued", true, false},
};

TEST(TicketDeskTest, AFaultAtEveryFileOperation) {
  for (const Stepped& s : kStepped) {
    for (bool persistent : {false, true}) {
      for (long n = 1;; ++n) {
        SCOPED_TRACE(std::string(s.what) +
                     (persistent ? ", every operation from " : ", operation ") + std::to_string(n));
        MemFiles mem;
        mem.put(kTestCards, "---\r\n");
        mem.put(kTicketLog, kLog);
        MemRegistry registry;
        MemOutbox outbox;
        if (s.offline) registry.answer(ClaimResult::offline);
        if (s.withdrawal_fails) registry.fail_withdrawals();
        Desk desk(mem, registry, outbox, false, false);
        const long start = desk.rig->faults.count();
        desk.rig->faults.fail_at(start + n, EIO, persistent);
        const std::string out = desk.scan(kTicket);
        if (!desk.rig->faults.fired()) break;
        SCOPED_TRACE("failed: " + desk.rig->faults.log().at(start + n - 1));
        const bool dispensed = desk.released() > 0;
        mem.power_cut();
        const bool logged = has(mem.contents(kTicketLog).value_or(""), "0000000042\r\n");
        if (dispensed) {
          EXPECT_TRUE(logged);
          EXPECT_EQ(desk.released(), 2);
          EXPECT_EQ(s.offline ? outbox.kinds() == "claim" : registry.holds(kTicket), true);
          continue;
        }
        // The test-card file's failure takes the ticket for no test card,
        // so every refusal here is the log's.
        EXPECT_TRUE(has(out, kLogFailed)) << out;
        if (persistent) continue;  // a line that cannot be taken back out stays used
        EXPECT_FALSE(logged) << mem.contents(kTicketLog).value_or("(missing)");
        if (s.offline || registry.claims_asked == 0) {
          // Refused before its claim, or its queued claim taken back out.
          EXPECT_FALSE(registry.holds(kTicket));
          EXPECT_EQ(outbox.kinds(), "");
        } else if (s.withdrawal_fails) {
          EXPECT_TRUE(registry.holds(kTicket));
          EXPECT_EQ(outbox.kinds(), "withdraw");
        } else {
          EXPECT_FALSE(registry.holds(kTicket));
          EXPECT_EQ(outbox.kinds(), "");
        }
      }
    }
  }
}

}  // namespace
}  // namespace teevend
