// Station control: start-up, the main loop, scan input and the service mode
// that registers test cards.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "hoppers/hoppers.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/files.h"
#include "records/audit.h"
#include "records/records.h"
#include "records/text.h"
#include "station/settings.h"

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

class Registry;

// The registry that the tickets of several stations share, and what a scan
// does when it does not answer.
struct SharedTickets {
  Registry* registry = nullptr;              // the station thread's connection
  int timeout_s = kDefaultRegistryTimeoutS;  // how long a scan waits for it (real time)
  bool refuse_offline = false;               // refuse a ticket while it does not answer
  bool issued_required = false;              // honour only tickets the till issued
  // Called when a claim went to the outbox, to wake its worker.
  std::function<void()> queued;
};

class Station : private HopperEvents {
 public:
  // `servcode` is the service code's hash; without one there is no service
  // mode. `clock` is the station's clock, which times the service code's
  // lock-out.
  Station(Hoppers& hoppers, Clock& clock, Console& console, Files& files,
          std::optional<std::string> servcode);

  // How long the test-card prompt waits for a card, in milliseconds of
  // wall-clock time.
  void set_card_timeout(std::int64_t ms) { card_timeout_ms_ = ms; }
  // Reads the service code's hash from TEEVEND.CFG again whenever the file
  // has changed (looked at when a six-digit token is scanned), so that a new
  // code works, and the old one stops working, without a restart.
  void follow_settings_file() { follow_settings_ = true; }
  // The log's trim that a ticket leaves until its balls are given is kept in
  // `*slot` meanwhile, so that a stop in the middle of the request can still
  // make it once every line is off (finish_trim).
  void keep_trim_in(PendingTrim* slot) { trim_left_ = slot; }
  // Records every scan and what the hoppers did in `audit`, written when
  // each scan is done (before the next prompt).
  void record_in(Audit* audit);
  // Claims each ticket in the shared registry before it is honoured.
  void share_tickets(SharedTickets shared) { shared_ = std::move(shared); }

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
  // A ten-character token: a test card, or a ticket honoured once.
  void ticket(const std::string& data);
  // A ticket that is no test card, with a shared registry: the local log,
  // then the claim, then the log line; dispensed only when both are durable.
  void shared_ticket(const std::string& data);
  // Writes the log line of a ticket the registry let through (`claimed`) or
  // that the local log alone decided, claimed at `at`, and dispenses it.
  void log_and_give(const std::string& data, bool claimed, std::int64_t at);
  // Queues the withdrawal of the claim of `data` made at `at`, which the
  // registry may hold though the ticket was refused.
  void withdraw_later(const std::string& data, std::int64_t at);
  // When a call to the registry made now must have its answer.
  std::int64_t registry_deadline() const;
  // The service mode: the alert on, one test card read and registered, the
  // alert off. False when the input ended at the card prompt.
  bool service_mode();
  void register_card(const std::string& data);
  // True when `data` is the service code. Guessing is slowed down: after
  // three wrong codes in a row no code is checked for 30 s, and every further
  // wrong one doubles that, up to an hour; the right code resets the count.
  // With an audit record the count and the lock-out are kept in it, so that
  // a restart does not reset them.
  bool service_code_right(const std::string& data);
  // The count and the lock-out as the audit record kept them, once.
  void load_lockout();
  // Keeps `wrong` codes in a row and a lock-out of `locked_s` seconds from now.
  void keep_lockout(int wrong, std::int64_t locked_s);
  void reread_servcode();
  // What the scan `scan` led to, as pass() does it; false once the input ended.
  bool act(const Scan& scan);
  // A request of `balls` balls for the scan `data` of kind `kind`, recorded.
  void give(AuditKind kind, const std::string& data, int balls);
  void record(AuditKind kind, std::optional<std::string> token = {}, std::optional<int> asked = {});
  // HopperEvents, for the audit.
  void ball_released(int hopper) override;
  void hopper_timed_out(int hopper) override;
  void all_hoppers_out() override;
  // Tells the operator that the record file `what` failed, why, and the
  // outcome; and, when the token's line could not be taken back out, that
  // too with its outcome `stuck` (only a call that writes has one).
  void file_failed(const char* what, const RecordResult& r, const char* outcome,
                   const char* stuck = nullptr);

  Hoppers& h_;
  Clock& clock_;
  Console& console_;
  Files& files_;
  std::optional<std::string> servcode_;
  std::int64_t card_timeout_ms_ = kDefaultCardTimeoutMs;
  bool follow_settings_ = false;
  PendingTrim* trim_left_ = nullptr;
  Audit* audit_ = nullptr;
  SharedTickets shared_;
  bool registry_away_told_ = false;            // the operator knows the registry does not answer
  bool registry_refused_told_ = false;         // ... that it refuses this station
  std::int64_t registry_refused_told_ns_ = 0;  // when that was last told (monotonic)
  std::optional<std::string> settings_seen_;   // TEEVEND.CFG as last read
  int wrong_codes_ = 0;                        // wrong service codes in a row
  std::int64_t locked_until_ms_ = 0;           // no code is checked before this
  bool locked_ = false;
  bool lockout_loaded_ = false;  // the audit's count and lock-out were read
};

// Makes the ticket log's trim that `pending` holds, if any, and clears it; a
// failed trim is told to the operator (the next ticket's trim takes it up).
void finish_trim(Files& files, PendingTrim& pending, Console& console);

// The ball count a token asks for, from its last character.
int ball_count(const std::string& token);

}  // namespace teevend
