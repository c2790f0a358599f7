// A ticket registry and an outbox in memory, for in-process tests of the
// ticket desk: the registry holds claims as the real one does (one a
// ticket), and either can be told to answer as a registry that is away,
// refuses or fails would.
#pragma once

#include <cerrno>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tickets/ticket_desk.h"

namespace teevend::testing {

class MemRegistry final : public TicketRegistry {
 public:
  struct Claim {
    std::string station;
    std::int64_t at_ms = 0;
  };

  // Every claim from now on is answered `r` (offline: and, with `lost`, it
  // was recorded all the same, its answer lost on the way back).
  void answer(ClaimResult r, bool lost = false) {
    answer_ = r;
    lost_ = lost;
  }
  // A withdrawal from now on fails (the registry went away meanwhile).
  void fail_withdrawals() { withdrawals_fail_ = true; }
  // `ticket` is held by another station.
  void held_elsewhere(const std::string& ticket) { claims_[ticket] = {"other", 1}; }

  ClaimResult claim(const std::string& ticket, int, std::int64_t at_ms, bool issued_required,
                    std::int64_t, std::string* why) override {
    ++claims_asked;
    issued_asked = issued_required;
    if (answer_) {
      *why = "the registry's answer in this test";
      if (*answer_ == ClaimResult::offline && lost_) claims_[ticket] = {"here", at_ms};
      return *answer_;
    }
    auto it = claims_.find(ticket);
    if (it != claims_.end() && !(it->second.station == "here" && it->second.at_ms == at_ms)) {
      return ClaimResult::already_claimed;
    }
    claims_[ticket] = {"here", at_ms};
    return ClaimResult::claimed;
  }
  Status withdraw(const std::string& ticket, std::int64_t at_ms, std::int64_t) override {
    if (withdrawals_fail_) return Status{ETIMEDOUT, "withdraw: no answer in time"};
    auto it = claims_.find(ticket);
    if (it != claims_.end() && it->second.station == "here" && it->second.at_ms == at_ms) {
      claims_.erase(it);
    }
    return Status::Ok();
  }

  // Whether this station's claim of `ticket` is held.
  bool holds(const std::string& ticket) const {
    auto it = claims_.find(ticket);
    return it != claims_.end() && it->second.station == "here";
  }

  int claims_asked = 0;
  bool issued_asked = false;

 private:
  std::map<std::string, Claim> claims_;
  std::optional<ClaimResult> answer_;
  bool lost_ = false;
  bool withdrawals_fail_ = false;
};

class MemOutbox final : public ClaimOutbox {
 public:
  struct Item {
    std::string kind;  // claim or withdraw
    std::string ticket;
    std::int64_t at_ms = 0;
    std::int64_t id = 0;
  };

  // Every write from now on fails, as an audit database that cannot be
  // written does.
  void fail() { failing_ = true; }

  Status queue_claim(const std::string& ticket, int, std::int64_t at_ms,
                     std::int64_t* id) override {
    if (failing_) return Status{EIO, "queue claim: disk I/O error"};
    *id = ++last_id_;
    items.push_back({"claim", ticket, at_ms, *id});
    return Status::Ok();
  }
  Status unqueue(std::int64_t id) override {
    if (failing_) return Status{EIO, "unqueue: disk I/O error"};
    std::erase_if(items, [id](const Item& i) { return i.id == id; });
    return Status::Ok();
  }
  Status queue_withdrawal(const std::string& ticket, std::int64_t at_ms) override {
    if (failing_) return Status{EIO, "queue withdrawal: disk I/O error"};
    items.push_back({"withdraw", ticket, at_ms, ++last_id_});
    return Status::Ok();
  }
  void wake() override { ++wakes; }

  // The kinds of what it holds, in order: "claim withdraw ...".
  std::string kinds() const {
    std::string out;
    for (const Item& i : items) out += (out.empty() ? "" : " ") + i.kind;
    return out;
  }

  std::vector<Item> items;
  int wakes = 0;

 private:
  bool failing_ = false;
  std::int64_t last_id_ = 0;
};

}  // namespace teevend::testing
