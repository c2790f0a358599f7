#include "tickets/ball_cards.h"

#include <utility>

#include "records/text.h"

namespace teevend {

std::int64_t BallCardDesk::deadline() const {
  return clock_.monotonic_ns() + std::int64_t{shared_.timeout_s} * 1'000'000'000;
}

void BallCardDesk::answered(bool answered) {
  if (!answered) return;
  const bool back = shared_.outage != nullptr ? shared_.outage->answers_again() : away_told_;
  if (back) console_.diagnostic("registry: it answers again", Priority::notice);
  if (away_told_ && shared_.outbox != nullptr) shared_.outbox->wake();
  away_told_ = false;
}

BallCardVerdict BallCardDesk::decide(const std::string& card, bool can_give) {
  BallCardVerdict v;
  if (!can_give) {
    // Nothing could be given: nothing is drawn.
    v.decision = BallCardDecision::all_out;
    return v;
  }
  // The draw is in the outbox before the registry is asked: whatever
  // becomes of the scan (an answer lost, a stop, a power cut), the worker
  // finds it and tells the registry how it ended.
  QueuedDraw q;
  q.card = card;
  q.ref = std::to_string(shared_.run) + "-" + std::to_string(++drawn_);
  q.at_ms = clock_.calendar_ms();
  std::int64_t id = 0;
  Status queued = shared_.outbox != nullptr ? shared_.outbox->queue_draw(q, &id)
                                            : Status{EIO, "no audit database"};
  if (!queued.ok()) {
    v.told_after.push_back("registry: " + queued.what + "; the draw of ball card " + card +
                           " cannot be queued: it was refused, nothing dispensed");
    return v;
  }
  std::string why;
  const DrawAnswer a = shared_.registry->draw(card, q.at_ms, q.ref, deadline(), &why);
  answered(a.result != DrawResult::offline && a.result != DrawResult::refused);
  if (a.result != DrawResult::refused && refused_.ended()) {
    console_.diagnostic("registry: it takes this station's draws again", Priority::notice);
  }
  if (a.result == DrawResult::offline) return offline(card, q.ref, id, why);
  if (a.result == DrawResult::drawn) {
    // Its end comes from the record, once the request is written there.
    v.decision = BallCardDecision::drawn;
    v.balls = a.balls;
    v.balance = a.balance;
    v.ref = q.ref;
    return v;
  }
  // Nothing was drawn: the outbox has nothing to tell of it.
  Status unqueued = shared_.outbox->unqueue(id);
  if (!unqueued.ok()) {
    v.told_after.push_back("registry: " + unqueued.what + "; the draw " + q.ref +
                           " that took nothing stays queued until the registry says so");
  }
  switch (a.result) {
    case DrawResult::short_balance:
      v.decision = BallCardDecision::short_balance;
      v.balance = a.balance;
      break;
    case DrawResult::voided:
      v.decision = BallCardDecision::voided;
      break;
    case DrawResult::expired:
      v.decision = BallCardDecision::expired;
      break;
    case DrawResult::unknown:
      v.decision = BallCardDecision::unknown;
      break;
    case DrawResult::refused:
      v.decision = BallCardDecision::refused;
      if (refused_.due(clock_.monotonic_ns())) {
        v.told_after.push_back(under_heading("registry", why) +
                               "; the registry refuses this station: ball cards are refused "
                               "until its set-up is mended");
      }
      break;
    default:  // rejected
      v.decision = BallCardDecision::refused;
      v.told_after.push_back(under_heading("registry", why) + "; the draw of ball card " + card +
                             " was refused, nothing dispensed");
      break;
  }
  return v;
}

BallCardVerdict BallCardDesk::offline(const std::string& card, const std::string& ref,
                                      std::int64_t id, const std::string& why) {
  BallCardVerdict v;
  v.decision = BallCardDecision::offline;
  int balls = 0, today = 0;
  Status known = Status::Ok();
  if (shared_.offline_draws > 0) known = shared_.outbox->ball_card_history(card, &balls, &today);
  if (!known.ok()) {
    v.told_after.push_back("audit: " + known.what + "; ball card " + card +
                           " cannot be drawn offline");
  }
  // Only a card drawn here before, whose draw the record holds, and within
  // its allowance: a card never seen could be any 16 letters.
  const bool allowed = known.ok() && shared_.offline_draws > 0 && balls >= 1 && balls <= 4 &&
                       today < shared_.offline_draws;
  if (!away_told_) {
    console_.diagnostic(under_heading(
        "registry", why + (shared_.offline_draws > 0
                               ? "; ball cards draw on their offline allowance until it answers"
                               : "; ball cards are refused until it answers")));
    away_told_ = true;
    if (shared_.outage != nullptr) shared_.outage->told_away();
  }
  // The draw may have reached the registry though its answer did not: a
  // refused one is ended having given nothing (credited back, if it was
  // taken); one drawn offline is delivered under the same reference.
  Status requeued = shared_.outbox->requeue_draw(
      id, allowed ? QueuedDraw::offline : QueuedDraw::end, allowed ? balls : 0);
  if (!requeued.ok()) {
    v.told_after.push_back("registry: " + requeued.what + "; the draw of ball card " + card +
                           " stays queued as asked: it is told as open if it was taken");
    return v;
  }
  shared_.outbox->wake();
  if (allowed) {
    v.decision = BallCardDecision::drawn_offline;
    v.balls = balls;
    v.ref = ref;
  }
  return v;
}

}  // namespace teevend
