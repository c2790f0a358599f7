// Station control: start-up, the main loop, scan input and the service mode
// that registers test cards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "audit/audit.h"
#include "hoppers/hoppers.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/files.h"
#include "records/records.h"
#include "records/text.h"
#include "settings/settings.h"
#include "station/code_check.h"
#include "tickets/ball_cards.h"
#include "tickets/ticket_desk.h"

namespace teevend {

inline constexpr std::size_t kMaxToken = 99;  // longer tokens are cut to their first 99 characters
// "Scan TEST card :" waits this long unless the station is told otherwise.
inline constexpr std::int64_t kDefaultCardTimeoutMs = std::int64_t{kDefaultServiceTimeoutS} * 1000;

// What inputscan read.
struct Scan {
  enum Kind {
    ended,         // no token can be read any more
    service_code,  // the service code: a test card is to be registered
    token,         // any other token, in `data`
  };
  Kind kind = ended;
  std::string data;  // the token read
};

// What a station is made with, besides its platform.
struct StationSetup {
  // The service code's hash; without one there is no service mode.
  std::optional<std::string> servcode;
  // How long the test-card prompt waits for a card, in milliseconds of
  // wall-clock time.
  std::int64_t card_timeout_ms = kDefaultCardTimeoutMs;
  // Reads the service code's hash from TEEVEND.CFG again whenever the file
  // has changed (looked at when a six-digit token is scanned), so that a new
  // code works, and the old one stops working, without a restart.
  bool follow_settings = false;
  // The log's trim that a ticket leaves until its balls are given is kept
  // here meanwhile, so that a stop in the middle of the request can still
  // make it once every line is off (finish_trim).
  PendingTrim* trim_slot = nullptr;
  // Records every scan and what the hoppers did, written when each scan is
  // done (before the next prompt).
  Audit* audit = nullptr;
  // The registry each ticket is claimed in before it is honoured, if any.
  SharedTickets shared;
  // The registry each ball card is drawn on, if any: none, and a card's
  // scan is what it always was (a token of a wrong length).
  SharedBallCards ball_cards;
};

class Station {
 public:
  // `clock` is the station's clock, which times the service code's
  // lock-out. What the hoppers do is told to `setup.audit`, when given.
  Station(Hoppers& hoppers, Clock& clock, Console& console, Files& files, StationSetup setup);
  // A station with nothing but its service code's hash: no audit, no registry.
  Station(Hoppers& hoppers, Clock& clock, Console& console, Files& files,
          std::optional<std::string> servcode)
      : Station(hoppers, clock, console, files, with_servcode(std::move(servcode))) {}

  // Clears the screen, shows the banner, brings every line to a known state
  // and refills the hoppers that are not loaded.
  void startup();
  // One pass of the main loop: drain, read one scan, act on it. False once
  // the input has ended.
  bool pass();
  void run() {
    while (pass()) {
    }
  }

  // Discards keystrokes that arrived while the station was busy.
  void kbclrbuffer();
  // Prompts, reads one token and confirms it on the console; tells the
  // service code from any other token.
  Scan inputscan();

 private:
  static StationSetup with_servcode(std::optional<std::string> servcode) {
    StationSetup setup;
    setup.servcode = std::move(servcode);
    return setup;
  }
  // A ten-character token: what the desk decided, shown, recorded and,
  // when it asks for balls, given.
  void ticket(const std::string& data);
  // A ball card: its draw decided, shown, recorded and given.
  void ball_card(const std::string& card);
  // The service mode: the alert on, one test card read and registered, the
  // alert off. False when the input ended at the card prompt.
  bool service_mode();
  void register_card(const std::string& data);
  // What the scan `scan` led to, as pass() does it; false once the input ended.
  bool act(const Scan& scan);
  // A request of `balls` balls for the scan `data` of kind `kind`, recorded.
  void give(AuditKind kind, const std::string& data, int balls);
  void record(AuditKind kind, std::optional<std::string> token = {}, std::optional<int> asked = {});
  // Tells the operator that the record file `what` failed, why, and the
  // outcome; and, when the token's line could not be taken back out, that
  // too with its outcome `stuck`.
  void file_failed(const char* what, const RecordResult& r, const char* outcome, const char* stuck);

  // What the hoppers did, to the record, with the balls of the request in
  // progress counted.
  class Counted final : public HopperEvents {
   public:
    explicit Counted(Audit* audit) : audit_(audit) {}
    void ball_released(int hopper) override {
      ++released;
      if (audit_ != nullptr) audit_->ball_released(hopper);
    }
    void hopper_timed_out(int hopper) override {
      if (audit_ != nullptr) audit_->hopper_timed_out(hopper);
    }
    void all_hoppers_out() override {
      if (audit_ != nullptr) audit_->all_hoppers_out();
    }
    int released = 0;

   private:
    Audit* audit_;
  };

  Hoppers& h_;
  Console& console_;
  Files& files_;
  std::int64_t card_timeout_ms_;
  Audit* audit_;
  ServiceCodeCheck codes_;
  TicketDesk desk_;
  BallCardDesk ball_cards_;
  Counted counted_;
  bool drew_ = false;  // the scan drew on a ball card: its end follows its record
};

}  // namespace teevend
