#include "tickets/ticket_desk.h"

#include <cerrno>
#include <utility>

#include "platform/clock.h"
#include "records/text.h"

namespace teevend {
namespace {

const Status kNoOutbox{EIO, "no audit database"};

}  // namespace

int ball_count(const std::string& token) {
  char last = token.empty() ? '\0' : token.back();
  return last >= '1' && last <= '9' ? last - '0' : 1;
}

void finish_trim(Files& files, PendingTrim& pending, Console& console) {
  Status trimmed = trim(files, kTicketLog, pending);
  pending = PendingTrim{};
  if (!trimmed.ok()) {
    console.diagnostic("ticket log: " + trimmed.what +
                       "; the log was not trimmed, it will be at the next ticket");
  }
}

TicketVerdict TicketDesk::decide(const std::string& data, bool can_give) {
  after_.clear();
  TicketVerdict verdict = decide_now(data, can_give);
  verdict.told_after = std::move(after_);
  after_.clear();
  return verdict;
}

TicketVerdict TicketDesk::decide_now(const std::string& data, bool can_give) {
  if (!storable(data)) return {Decision::bad_characters};
  // A test-card file that cannot be read means "not a test card".
  const RecordResult card = filehandling(files_, kTestCards, data, kTestCardsMax, Save::look_up);
  if (card.found == Found::present) return {Decision::test_card};
  if (card.found == Found::failed)
    console_.diagnostic("test-card file: " + card.cause.what + "; taken as no test card");
  if (can_give && shared_.registry != nullptr) return shared_ticket(data);
  // When no hopper works the ticket could give nothing: it is not used up,
  // only looked up, and works once a hopper does. Only the ticket's line
  // must be on the disk before its balls: the log's trim waits until they
  // are given. A stop in between leaves the log a line long, which the next
  // ticket's trim takes off.
  const RecordResult logged = filehandling(files_, kTicketLog, data, kTicketLogMax,
                                           can_give ? Save::add : Save::look_up, trim_slot_);
  switch (logged.found) {
    case Found::absent:
      if (!can_give) return {Decision::all_out};
      return {Decision::honoured, trim_slot_};
    case Found::present:
      return {Decision::used};
    case Found::failed:
      break;
  }
  log_failed(logged, true);
  return {Decision::log_failed};
}

void TicketDesk::log_failed(const RecordResult& r, bool written) {
  later("ticket log: " + r.cause.what + "; the ticket was refused, nothing dispensed");
  if (written && !r.undo.ok()) {
    later("ticket log: " + r.undo.what +
          "; the ticket could not be taken back out of the log and stays used");
  }
}

std::int64_t TicketDesk::registry_deadline() const {
  return clock_.monotonic_ns() + std::int64_t{shared_.timeout_s} * 1'000'000'000;
}

void TicketDesk::answered(ClaimResult r) {
  if (r != ClaimResult::offline && r != ClaimResult::refused) {
    // Its return is told once, by the desk or by the worker.
    const bool back =
        shared_.outage != nullptr ? shared_.outage->answers_again() : registry_away_told_;
    if (back) console_.diagnostic("registry: it answers again", Priority::notice);
    // What waits in the outbox goes now, not after the worker's pause.
    if (registry_away_told_ && shared_.outbox != nullptr) shared_.outbox->wake();
    registry_away_told_ = false;
  }
  if (r != ClaimResult::refused && registry_refused_.ended()) {
    console_.diagnostic("registry: it takes this station's claims again", Priority::notice);
  }
}

TicketVerdict TicketDesk::shared_ticket(const std::string& data) {
  // The local log first: a ticket it holds was used here.
  // The line is added to the log as this look-up read it.
  LookedUp local = look_up(files_, kTicketLog, data);
  if (local.result.found == Found::present) return {Decision::used};
  if (local.result.found == Found::failed) {
    log_failed(local.result, false);
    return {Decision::log_failed};
  }
  // The claim before the log line: a stop between the two leaves a claim
  // that was never dispensed (found at the next start), never a ticket that
  // another station could honour again. The claim and, when it goes
  // unanswered, its copy in the outbox carry the same time: a claim that
  // reached the registry though its answer was lost is then known as this
  // very claim when the copy is delivered.
  std::string why;
  const std::int64_t at = clock_.calendar_ms();
  const ClaimResult r = shared_.registry->claim(data, ball_count(data), at, shared_.issued_required,
                                                registry_deadline(), &why);
  answered(r);
  if (!shared_.issued_required && shared_.range_issued_required != nullptr &&
      (r == ClaimResult::not_issued || r == ClaimResult::expired)) {
    shared_.range_issued_required->store(true);  // the range's rule, not the station's
  }
  switch (r) {
    case ClaimResult::claimed:
      return log_and_give(data, std::move(local), true, at);
    case ClaimResult::already_claimed:
      return {Decision::used};
    case ClaimResult::not_issued:
      return {Decision::not_issued};
    case ClaimResult::expired:
      return {Decision::expired};
    case ClaimResult::voided:
      return {Decision::voided};
    case ClaimResult::refused: {
      // A registry that refuses this station (a password or a .pgpass it
      // does not take, a station name of another login, a missing
      // privilege) is no outage: nothing is dispensed until its set-up is
      // mended, and the operator is told why, again every few minutes.
      if (registry_refused_.due(clock_.monotonic_ns())) {
        later(under_heading("registry", why) +
              "; the registry refuses this station: tickets are refused until its set-up is "
              "mended");
      }
      return {Decision::registry_refused};
    }
    case ClaimResult::rejected:
      // The registry takes no such claim: not an outage, and never honoured.
      later(under_heading("registry", why) + "; the claim of " + shown(data) +
            " was refused, nothing dispensed");
      return {Decision::claim_rejected};
    case ClaimResult::offline:
      break;
  }
  const bool refuse =
      shared_.refuse_offline || shared_.issued_required ||
      (shared_.range_issued_required != nullptr && shared_.range_issued_required->load());
  if (!registry_away_told_) {
    console_.diagnostic(
        under_heading("registry", why + (refuse ? "; tickets are refused until it answers"
                                                : "; the ticket log decides alone, claims wait "
                                                  "in the outbox")));
    registry_away_told_ = true;
    if (shared_.outage != nullptr) shared_.outage->told_away();
  }
  if (!refuse) return log_and_give(data, std::move(local), false, at);
  // The claim may have reached the registry though its answer did not: it
  // is taken back once the registry answers.
  withdraw_later(data, at);
  return {Decision::registry_offline};
}

void TicketDesk::withdraw_later(const std::string& data, std::int64_t at) {
  Status queued =
      shared_.outbox != nullptr ? shared_.outbox->queue_withdrawal(data, at) : kNoOutbox;
  if (!queued.ok()) {
    later("registry: " + queued.what + "; the claim of " + data +
          " may stay in the registry: the ticket may be refused everywhere");
  } else {
    shared_.outbox->wake();
  }
}

TicketVerdict TicketDesk::log_and_give(const std::string& data, LookedUp&& local, bool claimed,
                                       std::int64_t at) {
  std::int64_t queued_id = 0;
  if (!claimed) {
    // The local log decides: the claim waits in the outbox, on the disk
    // before the log line and the balls, so that a ticket used elsewhere
    // meanwhile is found. A claim that cannot be queued would never reach
    // the registry: the ticket is refused, as for a log that cannot be
    // written.
    Status queued = shared_.outbox != nullptr
                        ? shared_.outbox->queue_claim(data, ball_count(data), at, &queued_id)
                        : kNoOutbox;
    if (!queued.ok()) {
      later("registry: " + queued.what + "; the claim of " + shown(data) +
            " cannot be queued: the ticket was refused, nothing dispensed");
      return {Decision::log_failed};
    }
  }
  const RecordResult logged =
      add_looked_up(files_, kTicketLog, data, kTicketLogMax, std::move(local), trim_slot_);
  if (logged.found == Found::absent) {
    if (!claimed) shared_.outbox->wake();
    return {Decision::honoured, trim_slot_};
  }
  // Not in the log a moment ago: only a failure gets here.
  log_failed(logged, true);
  if (claimed) {
    Status undone = shared_.registry->withdraw(data, at, registry_deadline());
    if (!undone.ok()) withdraw_later(data, at);
  } else if (logged.undo.ok()) {
    // The queued claim goes with the log line; one that stays is found by
    // the check of the log as a claim never dispensed.
    Status unqueued = shared_.outbox->unqueue(queued_id);
    if (!unqueued.ok()) {
      later("registry: " + unqueued.what + "; the claim of " + shown(data) +
            " stays queued though nothing was dispensed");
    }
  }
  return {Decision::log_failed};
}

}  // namespace teevend
