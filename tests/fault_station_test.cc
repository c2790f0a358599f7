// The whole station over files that fail: every file operation of a scan is
// made to fail in turn, or the power is cut right after it. After each, both
// record files hold their old or their new contents and still read, a ticket
// was dispensed only if its line was on "disk", and a card was reported saved
// only if it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hoppers/wiring.h"
#include "station/station.h"
#include "tests/support/fault_files.h"
#include "tests/support/fault_steps.h"
#include "tests/support/servcode.h"
#include "tests/support/sim_station.h"
#include "tests/support/tickets.h"

namespace teevend {
namespace {

const std::string kCode = "605237";
const std::string& code_hash() {
  static const std::string hash = testing::fast_servcode_hash(kCode);
  return hash;
}

constexpr const char* kLogFailed = "ERROR: TICKET LOG FAILED! NOTHING DISPENSED\r\n";
constexpr const char* kAlreadyScanned = "ERROR: TICKET ALREADY SCANNED!\r\n";
constexpr const char* kCardSaved = "Test CARD SAVED!\r\n";
constexpr const char* kCardDuplicate = "Duplicate: Already a TEST CARD\r\n";
constexpr const char* kCardFailed = "ERROR: TEST CARD NOT SAVED!\r\n";

// One run of the station over `mem` (a start of the program): simulated
// hoppers, the virtual clock, and every file operation through `faults`.
struct StationRun {
  explicit StationRun(MemFiles& mem)
      : rig(testing::SimStation()
                .files(mem)
                .file_faults()
                .servcode(code_hash())
                .unrecorded()
                .start()) {}
  // One pass of the main loop on `input`; what it printed.
  std::string scan(const std::string& input) {
    rig->console.feed(input + "\n");
    EXPECT_TRUE(rig->station.pass());
    return rig->console.take_output();
  }
  long released() const { return rig->sim.total_released(); }

  std::unique_ptr<testing::SimParts> rig;
  FaultFiles& faults = rig->faults;
};

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

using testing::ticket;

// Header and tickets first..last (numbered so that none asks for 0 balls).
std::string ticket_log(bool header, int first, int last) {
  std::string out = header ? "---\r\n" : "";
  for (int i = first; i <= last; ++i) out += ticket(i * 10 + 1) + "\r\n";
  return out;
}

using File = std::optional<std::string>;  // nothing: the file is missing

enum class Kind { ticket, test_card, registration };

// One scan on a station whose record files hold `cards` and `log`.
struct Scene {
  const char* what;
  File cards, log;
  std::string input;
  Kind kind;
};

const Scene kScenes[] = {
    {"new ticket", "---\r\n", ticket_log(true, 1, 3), "0000000042", Kind::ticket},
    {"first ticket of a new station", std::nullopt, std::nullopt, "0000000042", Kind::ticket},
    {"new ticket on a log of 1000 lines (the trim)", "---\r\n", ticket_log(true, 1, 999),
     "0000000042", Kind::ticket},
    {"new ticket on a full log without header", "---\r\nCARD000001\r\n", ticket_log(false, 1, 1000),
     "0000000043", Kind::ticket},
    {"new ticket after a torn line", "---\r\n", ticket_log(true, 1, 3) + "00000", "0000000042",
     Kind::ticket},
    {"test card", "---\r\nCARD000003\r\n", ticket_log(true, 1, 3), "CARD000003", Kind::test_card},
    {"registration", "---\r\nCARD000001\r\n", ticket_log(true, 1, 3), kCode + " CARD000002",
     Kind::registration},
    {"registration that trims", "---\r\nCARD000001\r\nCARD000002\r\nCARD000003\r\nCARD000004\r\n",
     std::nullopt, kCode + " CARD000005", Kind::registration},
};

// The token the scene stores: the ticket, or the card after the code.
std::string stored_token(const Scene& s) {
  std::size_t space = s.input.rfind(' ');
  return space == std::string::npos ? s.input : s.input.substr(space + 1);
}

// True when `text` holds `token` as a whole line.
bool holds_line(const File& text, const std::string& token) {
  if (!text) return false;
  std::string line = token + "\r\n";
  return text->rfind(line, 0) == 0 || has(*text, "\n" + line);
}

// The log after a test card was taken for a ticket, because the test-card
// file could not be read.
File card_as_ticket(const Scene& s) {
  if (s.kind != Kind::test_card || !s.log) return std::nullopt;
  return *s.log + stored_token(s) + "\r\n";
}

// What a scene does with nothing failing.
struct Outcome {
  File cards, log;
  long released = 0;
  long operations = 0;
  // The log with the ticket's line appended and the trim not yet made; the
  // new log where it needs no trim.
  File untrimmed;
  // The log after two more new tickets: the trim of the next ticket takes
  // what a trim that failed left.
  File after_more;
};

constexpr const char* kNotTrimmed = "the log was not trimmed, it will be at the next ticket";
const char* const kMoreTickets[] = {"7777777771", "7777777782"};

void put(MemFiles& mem, const Scene& s) {
  if (s.cards) mem.put(kTestCards, *s.cards);
  if (s.log) mem.put(kTicketLog, *s.log);
}

Outcome baseline(const Scene& s) {
  Outcome o;
  {
    MemFiles mem;
    put(mem, s);
    StationRun r(mem);
    r.scan(s.input);
    o.cards = mem.contents(kTestCards);
    o.log = mem.contents(kTicketLog);
    o.released = r.released();
    o.operations = r.faults.count();
    for (const char* t : kMoreTickets) r.scan(t);
    o.after_more = mem.contents(kTicketLog);
  }
  o.untrimmed = o.log;
  if (s.kind == Kind::ticket) {
    MemFiles mem;
    put(mem, s);
    PendingTrim pending;
    EXPECT_EQ(filehandling(mem, kTicketLog, s.input, kTicketLogMax, Save::add, &pending).found,
              Found::absent);
    o.untrimmed = mem.contents(kTicketLog);
    EXPECT_EQ(o.untrimmed != o.log, pending.over > 0) << s.what;
  }
  return o;
}

// The old or the new contents. A missing file may also have been created
// with just its header before a later step failed, and, on a disk that fails
// for good, left empty by a create it would not let us remove again.
bool old_or_new(const File& now, const File& before, const File& after, bool persistent) {
  if (now == before || now == after) return true;
  return !before && (now == "---\r\n" || (persistent && now == ""));
}

// A refused ticket or card whose line was taken back out: the file as it
// was (a missing one perhaps made with its header).
bool taken_back(const File& now, const File& before) {
  return now == before || (!before && (!now || now == "---\r\n"));
}

// After a failure or a cut, the station is started again on what is left and
// the same scan is made once more, with nothing failing: a ticket or card
// that is on "disk" is refused or a duplicate, one that is not is honoured or
// saved now. Unless a torn line was left (`untorn` false), the record files
// then end as the scene leaves them. Further new tickets are honoured and
// logged.
void scan_again(MemFiles& mem, const Scene& s, const Outcome& base, bool untorn) {
  const std::string token = stored_token(s);
  const bool logged = holds_line(mem.contents(kTicketLog), token);
  StationRun again(mem);
  std::string out = again.scan(s.input);
  switch (s.kind) {
    case Kind::ticket:
      if (logged) {
        EXPECT_TRUE(has(out, kAlreadyScanned)) << out;
        EXPECT_EQ(again.released(), 0);
      } else {
        EXPECT_EQ(again.released(), base.released) << out;
      }
      // Honoured before, its trim not made: refused now, the log as it was.
      if (untorn) {
        EXPECT_TRUE(mem.contents(kTicketLog) == base.log ||
                    (logged && mem.contents(kTicketLog) == base.untrimmed))
            << mem.contents(kTicketLog).value_or("(missing)");
      }
      break;
    case Kind::test_card:
      EXPECT_TRUE(has(out, "NOTE: TEST CARD SCANNED")) << out;
      EXPECT_EQ(again.released(), base.released);
      break;
    case Kind::registration:
      EXPECT_TRUE(has(out, kCardSaved) || has(out, kCardDuplicate)) << out;
      if (untorn) {
        EXPECT_EQ(mem.contents(kTestCards), base.cards);
      }
      break;
  }
  for (const char* t : kMoreTickets) {
    long before = again.released();
    out = again.scan(t);
    EXPECT_GT(again.released(), before) << out;
    EXPECT_TRUE(holds_line(mem.contents(kTicketLog), t)) << t;
    EXPECT_TRUE(has(again.scan(t), kAlreadyScanned)) << t;
  }
  EXPECT_TRUE(
      has(again.scan(token), s.kind == Kind::ticket ? kAlreadyScanned : "NOTE: TEST CARD SCANNED"));
  // A trim that was not made is made by the next ticket's: the log is byte
  // for byte what it is with nothing failing.
  if (untorn && s.kind == Kind::ticket) {
    EXPECT_EQ(mem.contents(kTicketLog), base.after_more);
  }
}

// Checks one scan that was stopped by a failure at some operation.
void check_after_fault(MemFiles& mem, StationRun& r, const std::string& out, const Scene& s,
                       const Outcome& base, bool persistent) {
  const std::string token = stored_token(s);
  EXPECT_TRUE(old_or_new(mem.contents(kTestCards), s.cards, base.cards, persistent))
      << mem.contents(kTestCards).value_or("(missing)");
  // What the customer or attendant was told, and what they got.
  const bool dispensed = r.released() > 0;
  // An honoured ticket whose trim failed: the operator is told, and the log
  // holds the old lines and the ticket (or, when only the folder's flush
  // failed, is trimmed). The log may also hold them when the ticket was
  // refused and its line could not be taken back out.
  const File now = mem.contents(kTicketLog);
  const bool not_trimmed = has(r.rig->console.diagnostics(), kNotTrimmed);
  if (not_trimmed) {
    EXPECT_TRUE(dispensed);
    EXPECT_TRUE(now == base.untrimmed || now == base.log) << now.value_or("(missing)");
  }
  if (dispensed && base.untrimmed != base.log && now == base.untrimmed) {
    EXPECT_TRUE(not_trimmed) << r.rig->console.diagnostics();
  }
  EXPECT_TRUE(old_or_new(now, s.log, base.log, persistent) || now == base.untrimmed ||
              now == card_as_ticket(s))
      << now.value_or("(missing)");
  if (!persistent) {
    EXPECT_EQ(mem.contents(kScratch), std::nullopt);
  }

  const bool card_saved = has(out, kCardSaved);
  switch (s.kind) {
    case Kind::ticket:
      EXPECT_TRUE(dispensed ? r.released() == base.released : has(out, kLogFailed)) << out;
      break;
    case Kind::test_card:
      // A test-card file that cannot be read means "not a test card": the
      // card is then a new ticket, honoured once it is logged.
      if (!has(out, "NOTE: TEST CARD SCANNED")) {
        EXPECT_TRUE(dispensed ? holds_line(mem.contents(kTicketLog), token) : has(out, kLogFailed))
            << out;
      }
      break;
    case Kind::registration:
      EXPECT_FALSE(dispensed);
      EXPECT_TRUE(card_saved || has(out, kCardFailed)) << out;
      EXPECT_EQ(r.rig->sim.lines() & line_bit(kAlertLine), 0);
      break;
  }

  // Refused means not used up: with a single fault, the line that was
  // written is always taken back out, so the file is byte for byte the old one.
  const bool refused = has(out, kLogFailed);
  const bool not_saved = has(out, kCardFailed);
  if (!persistent) {
    if (refused) {
      EXPECT_TRUE(taken_back(mem.contents(kTicketLog), s.log))
          << mem.contents(kTicketLog).value_or("(missing)");
    }
    if (not_saved) {
      EXPECT_TRUE(taken_back(mem.contents(kTestCards), s.cards))
          << mem.contents(kTestCards).value_or("(missing)");
    }
  }

  mem.power_cut();
  const File cards = mem.contents(kTestCards), log = mem.contents(kTicketLog);
  if (!persistent) {
    if (refused) {
      EXPECT_TRUE(taken_back(log, s.log)) << log.value_or("(missing)");
    }
    if (not_saved) {
      EXPECT_TRUE(taken_back(cards, s.cards)) << cards.value_or("(missing)");
    }
  }
  EXPECT_TRUE(old_or_new(cards, s.cards, base.cards, false)) << cards.value_or("(missing)");
  EXPECT_TRUE(old_or_new(log, s.log, base.log, false) || log == card_as_ticket(s) ||
              log == base.untrimmed)
      << log.value_or("(missing)");
  // Honoured only once durably logged (a test card too, when it was taken
  // for a ticket), saved only once durably stored.
  if (dispensed && !has(out, "NOTE: TEST CARD SCANNED")) {
    EXPECT_TRUE(holds_line(log, token)) << log.value_or("(missing)");
  }
  if (s.kind == Kind::ticket && dispensed) {
    EXPECT_TRUE(log == base.log || log == base.untrimmed) << log.value_or("(missing)");
  }
  if (card_saved) {
    EXPECT_EQ(cards, base.cards);
  }

  scan_again(mem, s, base, true);
}

struct Fault {
  int err;
  bool persistent;  // every operation from the n-th on fails
};
const Fault kFaults[] = {{EIO, false}, {ENOSPC, false}, {EACCES, true}, {ENOSPC, true}};

std::string fault_name(const Fault& f) {
  return std::string(f.err == EIO      ? "EIO"
                     : f.err == ENOSPC ? "ENOSPC"
                                       : "EACCES") +
         (f.persistent ? " from" : " at");
}

// Counts, at each port access, the file operations made so far.
class OperationsAtPort : public Port {
 public:
  explicit OperationsAtPort(Port& inner) : inner_(inner) {}
  void write_data(std::uint8_t byte) override {
    if (writes.empty() || faults == nullptr) first_write = faults ? faults->count() : 0;
    writes.push_back(byte);
    last_access = faults ? faults->count() : 0;
    inner_.write_data(byte);
  }
  std::uint8_t read_status() override {
    last_access = faults ? faults->count() : 0;
    return inner_.read_status();
  }
  FaultFiles* faults = nullptr;
  std::vector<std::uint8_t> writes;
  long first_write = 0, last_access = 0;

 private:
  Port& inner_;
};

// A new ticket on a full log: before its first port write only the look-ups
// and the append, one flush; the trim after the request's last port access.
TEST(StationTrimTest, TheTrimComesAfterTheBalls) {
  MemFiles mem;
  mem.put(kTestCards, "---\r\n");
  mem.put(kTicketLog, ticket_log(false, 1, 1000));
  std::unique_ptr<OperationsAtPort> at_port;
  std::unique_ptr<testing::SimParts> rig = testing::SimStation()
                                               .files(mem)
                                               .file_faults()
                                               .unrecorded()
                                               .port([&](Port& sim) -> Port& {
                                                 at_port = std::make_unique<OperationsAtPort>(sim);
                                                 return *at_port;
                                               })
                                               .build();
  rig->station.startup();
  at_port->faults = &rig->faults;
  at_port->writes.clear();
  rig->console.feed("0000000042\n");
  EXPECT_TRUE(rig->station.pass());
  ASSERT_FALSE(at_port->writes.empty());
  EXPECT_EQ(rig->sim.total_released(), 2);
  const std::vector<std::string>& ops = rig->faults.log();
  const std::vector<std::string> before(ops.begin(), ops.begin() + at_port->first_write);
  const std::vector<std::string> after(ops.begin() + at_port->last_access, ops.end());
  EXPECT_EQ(std::count(before.begin(), before.end(), "sync TEEVEND.TXT"), 1);
  for (const std::string& op : before) {
    EXPECT_TRUE(op.find("TEMP.TXT") == std::string::npos && op != "sync_dir") << op;
  }
  // The trim: where the log's name leads, the scratch file written and
  // flushed, renamed, the folder flushed.
  ASSERT_EQ(after.size(), 9u);
  EXPECT_EQ(
      std::vector<std::string>(after.begin(), after.begin() + 3),
      (std::vector<std::string>{"resolve TEEVEND.TXT", "info TEEVEND.TXT", "remove TEMP.TXT"}));
  EXPECT_EQ(
      std::vector<std::string>(after.end() - 6, after.end()),
      (std::vector<std::string>{"open TEMP.TXT", "write TEMP.TXT", "sync TEMP.TXT",
                                "close TEMP.TXT", "rename TEMP.TXT TEEVEND.TXT", "sync_dir"}));
  EXPECT_EQ(mem.contents(kTicketLog), ticket_log(false, 2, 1000) + "0000000042\r\n");
  EXPECT_EQ(rig->console.diagnostics(), "");
}

// A trim that fails: the ticket was honoured; the operator is told, and the
// next ticket's trim takes the line over.
TEST(StationTrimTest, AFailedTrimIsToldAndMadeAtTheNextTicket) {
  MemFiles mem;
  mem.put(kTestCards, "---\r\n");
  mem.put(kTicketLog, ticket_log(false, 1, 1000));
  StationRun r(mem);
  r.scan("0000000042");  // finds the trim's "open TEMP.TXT"
  const long open_scratch = r.faults.number_of("open TEMP.TXT");
  ASSERT_NE(open_scratch, 0);
  mem.put(kTicketLog, ticket_log(false, 1, 1000));
  StationRun failing(mem);
  failing.faults.fail_at(open_scratch, ENOSPC);
  std::string out = failing.scan("0000000042");
  EXPECT_EQ(failing.released(), 2) << out;
  EXPECT_EQ(failing.rig->console.diagnostics(),
            "teevend: ticket log: open TEMP.TXT: No space left on device; the log was not "
            "trimmed, it will be at the next ticket\n");
  EXPECT_EQ(mem.contents(kTicketLog), ticket_log(false, 1, 1000) + "0000000042\r\n");
  EXPECT_TRUE(has(failing.scan("0000000042"), kAlreadyScanned));
  failing.scan("0000000053");
  EXPECT_EQ(mem.contents(kTicketLog), ticket_log(false, 3, 1000) + "0000000042\r\n0000000053\r\n");
}

// Fails operation 1, 2, 3 ... of each scene in turn, until the scan runs
// through untouched.
TEST(StationFaultTest, EveryFileOperationOfAScanMayFail) {
  long stepped = 0;
  for (const Scene& s : kScenes) {
    const Outcome base = baseline(s);
    ASSERT_GT(base.operations, 0) << s.what;
    if (s.kind != Kind::registration) {
      ASSERT_GT(base.released, 0) << s.what;
    }
    for (const Fault& f : kFaults) {
      const long n = testing::step_fault(
          [&](long n, bool& done) {
            SCOPED_TRACE(std::string(s.what) + ", " + fault_name(f) + " operation " +
                         std::to_string(n));
            MemFiles mem;
            put(mem, s);
            StationRun r(mem);
            r.faults.fail_at(n, f.err, f.persistent);
            std::string out = r.scan(s.input);
            if (!r.faults.fired()) {
              EXPECT_EQ(mem.contents(kTestCards), base.cards);
              EXPECT_EQ(mem.contents(kTicketLog), base.log);
              EXPECT_EQ(r.released(), base.released);
              done = true;
              return;
            }
            ++stepped;
            check_after_fault(mem, r, out, s, base, f.persistent);
          },
          200, "the scan never runs through");
      EXPECT_EQ(n, base.operations + 1) << s.what;
    }
  }
  std::cout << "[ figures  ] file operations failed at the station: " << stepped << "\n";
}

// Every kind of file operation that a scan uses appears in some scene, so the
// stepping above fails each of them at least once.
TEST(StationFaultTest, TheScenesCoverEveryKindOfOperation) {
  std::vector<std::string> seen;
  for (const Scene& s : kScenes) {
    MemFiles mem;
    put(mem, s);
    StationRun r(mem);
    r.scan(s.input);
    for (const std::string& op : r.faults.log()) seen.push_back(op.substr(0, op.find(' ')));
  }
  // The operations of `scene` when its operation `op` fails.
  auto seen_with_fault = [&](const Scene& scene, const std::string& op) {
    long at = 0;
    {
      MemFiles mem;
      put(mem, scene);
      StationRun r(mem);
      r.scan(scene.input);
      at = r.faults.number_of(op);
      ASSERT_NE(at, 0) << op;
    }
    MemFiles fresh;
    put(fresh, scene);
    StationRun r(fresh);
    r.faults.fail_at(at, EIO);
    r.scan(scene.input);
    for (const std::string& o : r.faults.log()) seen.push_back(o.substr(0, o.find(' ')));
  };
  // A remove only follows a failure: the scratch file or a half-made file
  // is removed again, so a failed write followed by a persistent fault
  // steps it.
  seen_with_fault(kScenes[2], "write TEMP.TXT");
  // A truncate only takes back a line whose flush failed.
  seen_with_fault(kScenes[0], "sync TEEVEND.TXT");
  for (const char* op :
       {"open", "read", "write", "truncate", "sync", "close", "rename", "remove", "sync_dir"}) {
    EXPECT_NE(std::find(seen.begin(), seen.end(), op), seen.end()) << op;
  }
}

// Cuts the power right after each file operation of each scene (the cut
// dropping every write not yet flushed, or tearing the last line), then
// starts the station again on what is left.
TEST(StationPowerCutTest, CutAfterEveryFileOperationOfAScan) {
  long cuts = 0;
  for (const Scene& s : kScenes) {
    const Outcome base = baseline(s);
    for (std::size_t torn : {std::size_t{0}, std::size_t{4}, std::size_t{11}}) {
      for (long n = 1; n <= base.operations; ++n) {
        SCOPED_TRACE(std::string(s.what) + ", cut after operation " + std::to_string(n) +
                     ", torn " + std::to_string(torn));
        ++cuts;
        MemFiles mem;
        put(mem, s);
        StationRun r(mem);
        // Nothing reaches the disk after operation n.
        r.faults.fail_at(n + 1, EIO, true);
        std::string out = r.scan(s.input);
        const bool dispensed = r.released() > 0;
        const bool card_saved = has(out, kCardSaved);
        mem.power_cut(torn);
        const File cards = mem.contents(kTestCards), log = mem.contents(kTicketLog);
        if (n == base.operations) {
          EXPECT_EQ(cards, base.cards);
          EXPECT_EQ(log, base.log);
        } else if (torn == 0) {
          EXPECT_TRUE(old_or_new(cards, s.cards, base.cards, false)) << cards.value_or("(missing)");
          EXPECT_TRUE(old_or_new(log, s.log, base.log, false) || log == base.untrimmed)
              << log.value_or("(missing)");
        }
        // Honoured only once its line is on the disk; the trim, after the
        // balls, may have been cut off.
        if (s.kind == Kind::ticket && dispensed) {
          EXPECT_TRUE(log == base.log || log == base.untrimmed) << log.value_or("(missing)");
        }
        if (card_saved) {
          EXPECT_EQ(cards, base.cards);
        }

        // Started again: what was honoured stays honoured, a torn line does
        // not swallow the next ticket, and new tickets are logged.
        scan_again(mem, s, base, torn == 0 || n == base.operations);
      }
    }
  }
  std::cout << "[ figures  ] power cuts at the station: " << cuts << "\n";
}

}  // namespace
}  // namespace teevend
