// The audit database's outbox as the ticket desk's, and the registry's worker
// woken for each item queued.
#pragma once

#include <cstdint>
#include <string>

#include "audit/audit.h"
#include "platform/waker.h"
#include "tickets/ball_cards.h"
#include "tickets/ticket_desk.h"

namespace teevend {

class AuditOutbox final : public ClaimOutbox, public DrawOutbox {
 public:
  // `waker` (when given) is the worker's, poked for each item queued.
  AuditOutbox(Audit& audit, Waker* waker) : audit_(audit), waker_(waker) {}
  Status queue_claim(const std::string& ticket, int balls, std::int64_t at_ms,
                     std::int64_t* id) override {
    return audit_.queue_claim(ticket, balls, at_ms, id);
  }
  Status unqueue(std::int64_t id) override { return audit_.unqueue(id); }
  Status queue_withdrawal(const std::string& ticket, std::int64_t at_ms) override {
    return audit_.queue_withdrawal(ticket, at_ms);
  }
  Status queue_draw(const QueuedDraw& draw, std::int64_t* id) override {
    return audit_.queue_draw(draw, id);
  }
  Status requeue_draw(std::int64_t id, QueuedDraw::Kind kind, int balls) override {
    return audit_.requeue_draw(id, kind, balls);
  }
  Status ball_card_history(const std::string& card, int* balls, int* offline_today) override {
    return audit_.ball_card_history(card, balls, offline_today);
  }
  void wake() override {
    if (waker_ != nullptr) waker_->poke();
  }

 private:
  Audit& audit_;
  Waker* waker_;
};

}  // namespace teevend
