// A ticket's fate, decided in one place: the test-card file, the ticket log
// and, with a shared registry, the claim and the outbox. The desk says what
// became of a ticket; the station shows it, records it and gives the balls.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/status.h"
#include "records/records.h"
#include "registry/outage.h"
#include "registry/registry.h"

namespace teevend {

// The registry that the tickets of several stations share, as the desk asks
// it: the PostgreSQL client (RegistryTickets) at a station, one in memory in
// the tests.
class TicketRegistry {
 public:
  // Claims `ticket` (asking `balls`, scanned at `at_ms`) for this station;
  // no answer before the monotonic `deadline_ns` is offline. `*why` tells
  // why when it is not claimed.
  virtual ClaimResult claim(const std::string& ticket, int balls, std::int64_t at_ms,
                            bool issued_required, std::int64_t deadline_ns, std::string* why) = 0;
  // Takes back this station's claim of `ticket` made at `at_ms`, if the
  // registry holds it.
  virtual Status withdraw(const std::string& ticket, std::int64_t at_ms,
                          std::int64_t deadline_ns) = 0;

 protected:
  ~TicketRegistry() = default;
};

// What must reach the registry later, kept durably here and delivered by
// the registry's worker.
class ClaimOutbox {
 public:
  // Queues the claim of `ticket`, durably; `*id` gets its place for unqueue.
  virtual Status queue_claim(const std::string& ticket, int balls, std::int64_t at_ms,
                             std::int64_t* id) = 0;
  // Takes the claim queued as `id` back out, durably.
  virtual Status unqueue(std::int64_t id) = 0;
  // Queues the withdrawal of this station's claim of `ticket` made at `at_ms`.
  virtual Status queue_withdrawal(const std::string& ticket, std::int64_t at_ms) = 0;
  // There is something new to deliver.
  virtual void wake() = 0;

 protected:
  ~ClaimOutbox() = default;
};

// The PostgreSQL client as the desk's registry.
class RegistryTickets final : public TicketRegistry {
 public:
  explicit RegistryTickets(Registry& registry) : registry_(registry) {}
  ClaimResult claim(const std::string& ticket, int balls, std::int64_t at_ms, bool issued_required,
                    std::int64_t deadline_ns, std::string* why) override {
    return registry_.claim(ticket, balls, at_ms, issued_required, deadline_ns, why);
  }
  Status withdraw(const std::string& ticket, std::int64_t at_ms,
                  std::int64_t deadline_ns) override {
    return registry_.withdraw(ticket, at_ms, deadline_ns);
  }

 private:
  Registry& registry_;
};

// The registry and how a ticket is treated while it does not answer.
struct SharedTickets {
  TicketRegistry* registry = nullptr;  // the station thread's connection; none: the log alone
  ClaimOutbox* outbox = nullptr;       // none: a claim cannot be queued
  int timeout_s = 2;                   // how long a scan waits for the registry (real time)
  bool refuse_offline = false;         // refuse a ticket while it does not answer
  bool issued_required = false;        // honour only tickets the till issued
  // Set once the registry told that the range takes only issued tickets
  // (the worker, at each check of the log; a claim refused by the range's
  // rule): tickets are then refused while it does not answer, as with
  // issued_required. May be null.
  std::atomic<bool>* range_issued_required = nullptr;
  RegistryOutage* outage = nullptr;  // shared with the worker: the return told once
};

// What became of a ticket.
enum class Decision {
  honoured,          // in the log now: its balls are to be given, then the trim made
  test_card,         // a test card: its balls are to be given, nothing logged
  all_out,           // no hopper works: looked up only, not used
  used,              // already in the log, or claimed by another station
  bad_characters,    // a control character: never stored
  log_failed,        // the log (or the outbox) could not be written or read
  not_issued,        // the registry holds no such issued ticket
  expired,           // the ticket's validity has run out
  registry_offline,  // no answer, and tickets are refused meanwhile
  registry_refused,  // the registry refuses this station (its set-up)
  claim_rejected,    // the registry refuses this claim
  voided,            // the owner voided this issued ticket
};

struct TicketVerdict {
  Decision decision = Decision::log_failed;
  // honoured: the log's trim, to be made (finish_trim) once the balls are
  // given. Null otherwise.
  PendingTrim* trim = nullptr;
  // What the operator is told of a refusal, once the customer's screen has
  // shown it.
  std::vector<std::string> told_after = {};
};

class TicketDesk {
 public:
  // The record files are in `files`, the time is asked of `clock`; what
  // failed is told on `console`'s diagnostics. `trim_slot` (when given)
  // keeps the trim a ticket leaves until its balls are given, so that a stop
  // meanwhile can still make it.
  TicketDesk(Files& files, Clock& clock, Console& console, PendingTrim* trim_slot,
             SharedTickets shared)
      : files_(files),
        clock_(clock),
        console_(console),
        trim_slot_(trim_slot != nullptr ? trim_slot : &own_trim_),
        shared_(shared) {}
  TicketDesk(const TicketDesk&) = delete;
  TicketDesk& operator=(const TicketDesk&) = delete;

  // Decides the ten-character token `data`; `can_give` is false when no
  // hopper works (the ticket is then only looked up).
  TicketVerdict decide(const std::string& data, bool can_give);

 private:
  TicketVerdict decide_now(const std::string& data, bool can_give);
  // Tells `line` on the diagnostics after the decision's console text.
  void later(std::string line) { after_.push_back(std::move(line)); }
  TicketVerdict shared_ticket(const std::string& data);
  // Writes the log line of a ticket the registry let through (`claimed`)
  // or that the local log alone decided (`local`, which found it absent),
  // claimed at `at`.
  TicketVerdict log_and_give(const std::string& data, LookedUp&& local, bool claimed,
                             std::int64_t at);
  // The log line could not be written: tells why.
  void log_failed(const RecordResult& r, bool written);
  void withdraw_later(const std::string& data, std::int64_t at);
  void answered(ClaimResult r);
  std::int64_t registry_deadline() const;

  Files& files_;
  Clock& clock_;
  Console& console_;
  PendingTrim own_trim_;
  PendingTrim* trim_slot_;
  SharedTickets shared_;
  bool registry_away_told_ = false;  // the operator knows the registry does not answer
  Reminder registry_refused_;        // ... that it refuses this station
  std::vector<std::string> after_;   // the decision's told_after, as it is made
};

// Makes the ticket log's trim that `pending` holds, if any, and clears it; a
// failed trim is told to the operator (the next ticket's trim takes it up).
void finish_trim(Files& files, PendingTrim& pending, Console& console);

// The ball count a token asks for, from its last character.
int ball_count(const std::string& token);

}  // namespace teevend
