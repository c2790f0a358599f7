// A ball card's fate, decided in one place beside the ticket desk: the draw
// in the shared registry (a card's balance lives there alone), the outbox
// that holds the draw until the registry knows how it ended, and the
// allowance of offline draws. A card never goes into the ticket log: the
// registry's row lock, not a local file, keeps a card from giving more than
// it holds. The station shows the verdict, gives the balls and records the
// request with the draw's reference, from which the registry's worker tells
// the registry what was given (and so what goes back to the card).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "audit/event_store.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/status.h"
#include "registry/outage.h"
#include "registry/registry.h"

namespace teevend {

// The registry as the card desk asks it: the PostgreSQL client at a station.
class BallCardRegistry {
 public:
  virtual DrawAnswer draw(const std::string& card, std::int64_t at_ms, const std::string& ref,
                          std::int64_t deadline_ns, std::string* why) = 0;

 protected:
  ~BallCardRegistry() = default;
};

class RegistryBallCards final : public BallCardRegistry {
 public:
  explicit RegistryBallCards(Registry& registry) : registry_(registry) {}
  DrawAnswer draw(const std::string& card, std::int64_t at_ms, const std::string& ref,
                  std::int64_t deadline_ns, std::string* why) override {
    return registry_.draw(card, at_ms, ref, deadline_ns, why);
  }

 private:
  Registry& registry_;
};

// Where a draw waits, durably, for the registry's worker; and what the
// station's own record holds of a card.
class DrawOutbox {
 public:
  virtual Status queue_draw(const QueuedDraw& draw, std::int64_t* id) = 0;
  virtual Status requeue_draw(std::int64_t id, QueuedDraw::Kind kind, int balls) = 0;
  virtual Status unqueue(std::int64_t id) = 0;
  // The balls of the card's last draw recorded here (0: none) and its
  // offline draws today.
  virtual Status ball_card_history(const std::string& card, int* balls, int* offline_today) = 0;
  virtual void wake() = 0;

 protected:
  ~DrawOutbox() = default;
};

struct SharedBallCards {
  BallCardRegistry* registry = nullptr;  // none: no ball cards (a card's scan is what it was)
  DrawOutbox* outbox = nullptr;
  std::int64_t run = 0;  // this start's run, the first part of every draw's reference
  int timeout_s = 2;     // how long a scan waits for the registry (real time)
  // A card's draws a day while the registry does not answer (0: refused).
  int offline_draws = 0;
  RegistryOutage* outage = nullptr;  // shared with the ticket desk and the worker
};

enum class BallCardDecision {
  drawn,          // the registry took the draw: its balls are to be given
  drawn_offline,  // no answer, drawn on the allowance: its balls are to be given
  short_balance,  // the balance holds less than the card's draw
  voided,         // the range's owner voided the card
  expired,        // the card's validity has run out
  unknown,        // no such card in the registry
  offline,        // no answer, and cards are refused meanwhile
  refused,        // the registry refuses this station or this draw
  failed,         // the draw could not be queued: nothing asked
  all_out,        // no hopper works: nothing drawn
};

struct BallCardVerdict {
  BallCardDecision decision = BallCardDecision::failed;
  int balls = 0;    // drawn, drawn_offline: the balls to give
  int balance = 0;  // drawn: the balance left once they are given; short: the balance
  std::string ref;  // drawn, drawn_offline: the draw's reference
  // What the operator is told, once the customer's screen has shown it.
  std::vector<std::string> told_after = {};
};

class BallCardDesk {
 public:
  BallCardDesk(Clock& clock, Console& console, SharedBallCards shared)
      : clock_(clock), console_(console), shared_(shared) {}
  BallCardDesk(const BallCardDesk&) = delete;
  BallCardDesk& operator=(const BallCardDesk&) = delete;

  // Whether `token` is taken as a ball card: the card form, with a registry.
  bool takes(const std::string& token) const {
    return shared_.registry != nullptr && is_ball_card(token);
  }
  // Decides the card `card`; `can_give` is false when no hopper works.
  BallCardVerdict decide(const std::string& card, bool can_give);
  // The draw's request is in the record: the worker can end it now.
  void recorded() {
    if (shared_.outbox != nullptr) shared_.outbox->wake();
  }

 private:
  BallCardVerdict offline(const std::string& card, const std::string& ref, std::int64_t id,
                          const std::string& why);
  void answered(bool answered);
  std::int64_t deadline() const;

  Clock& clock_;
  Console& console_;
  SharedBallCards shared_;
  std::int64_t drawn_ = 0;  // the draws of this run, the second part of their references
  bool away_told_ = false;
  Reminder refused_;
};

}  // namespace teevend
