// The audit record: what the station did, event by event, in the SQLite
// database TEEVEND.DB beside the record files. The ticket log decides which
// tickets are used; this record only tells, and a station whose record
// cannot be written goes on serving.
//
// The station's events are kept in memory while it serves a request and are
// written in one transaction, with one flush, when the scan is done (before
// the next prompt): nothing is written between a scan and the balls. A stop
// writes what is kept before the exit; a power cut loses at most the scan in
// progress.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audit/event_store.h"
#include "hoppers/events.h"
#include "platform/files.h"
#include "platform/sqlite.h"

namespace teevend {

inline constexpr int kDefaultAuditDays = 400;
inline constexpr int kMaxAuditDays = 36'500;

class Audit final : public HopperEvents {
 public:
  // `tell` gets each line for the operator ("audit: <what>; <outcome>").
  // `now_ms` gives the calendar time of each event. Nothing is opened
  // before the first write.
  using Tell = std::function<void(const std::string&)>;
  Audit(Files& files, std::string name, int days, Tell tell,
        std::function<std::int64_t()> now_ms = nullptr);
  Audit(const Audit&) = delete;
  Audit& operator=(const Audit&) = delete;
  ~Audit();

  void started(const std::string& settings);
  // The stop and its cause; a request in progress that had not yet released
  // every ball it could give ends as stopped. Writes everything kept.
  void stopped(const std::string& cause);
  // A scan that asks for no balls. `token` is kept unless it is empty.
  void scan(AuditKind kind, std::optional<std::string> token, std::optional<int> asked = {});
  // A request begins: a scan that asks for `asked` balls (`detail`: a ball
  // card draw's reference).
  void request(AuditKind kind, std::string token, int asked, std::string detail = {});
  // The request in progress released one ball from `hopper` (1..4).
  void ball_released(int hopper) override;
  // The request in progress is over.
  void request_done();
  void hopper_timed_out(int hopper) override;
  // No hopper works; a request in progress that is still owed balls ends as
  // all_out.
  void all_hoppers_out() override;

  // Writes what is kept in one transaction, with one flush; once a day (and
  // at the first write) the events older than the retention go first. A
  // failure is told (once, until a write works again) and the events are
  // kept for the next write.
  void commit();

  // Folds what the commits wrote to the write-ahead log into the database
  // file (a passive checkpoint: it waits for nobody), so that the file alone
  // holds the whole record. Called while the station is idle at its prompt,
  // never between a scan and its balls; it does nothing when there is
  // nothing to fold.
  void fold_log();

  // At start-up, once the first write was made: when the last ticket of the
  // ticket log `log` (its text) has no request recorded, the station ended
  // between its log line and the end of its request without a safe stop (a
  // kill, a power cut): its balls may not have been given. That is recorded
  // (request_lost) and told. Nothing is looked at in a record that holds no
  // earlier start.
  void check_last_ticket(const std::string& log);

  // Puts the claim of `ticket` (asking `balls`, scanned at `at_ms`) in the
  // outbox, durably (its own transaction, one flush), for the registry's
  // worker to deliver.
  // `*id` (when given) gets its place in the outbox, for unqueue.
  Status queue_claim(const std::string& ticket, int balls, std::int64_t at_ms,
                     std::int64_t* id = nullptr);
  // Takes the claim queued as `id` back out of the outbox, durably.
  Status unqueue(std::int64_t id);
  // Puts the ball card draw `draw` in the outbox, durably (`*id` its
  // place); changes the one queued as `id` to `kind` with `balls`.
  Status queue_draw(const QueuedDraw& draw, std::int64_t* id);
  Status requeue_draw(std::int64_t id, QueuedDraw::Kind kind, int balls);
  // What the record holds of the ball card `card` (ball_card_history),
  // today by the station's clock.
  Status ball_card_history(const std::string& card, int* balls, int* offline_today);

  // Puts the withdrawal of this station's claim of `ticket` made at `at_ms`
  // in the outbox, durably.
  Status queue_withdrawal(const std::string& ticket, std::int64_t at_ms);

  // The service code's lock-out, kept across restarts: the wrong codes in a
  // row, and how long from now no code is checked (0: none).
  struct Lockout {
    int wrong = 0;
    std::int64_t left_ms = 0;
  };
  // The lock-out as last kept, into `*out` (nothing when none was kept).
  // A record that cannot be written (a read-only file system, a full disk,
  // a newer version's) is read as it is, without writing to it. False, and
  // `*why` (when given) why, when the record cannot be read at all.
  bool lockout(std::optional<Lockout>* out, std::string* why = nullptr);
  // Keeps `lockout`, durably (one transaction, one flush). A failure is
  // returned, not told: the service code's check tells it.
  Status keep_lockout(const Lockout& lockout);

  // What is kept and not yet written.
  std::size_t kept() const { return pending_.size(); }

 private:
  Status open_database();
  // The lock-out read from a record that open_database cannot open to write.
  bool read_unwritable_lockout(bool* kept, std::int64_t* wrong, std::int64_t* until);
  Status queue(const char* kind, const std::string& ticket, int balls, std::int64_t at_ms,
               std::int64_t* id);
  Status write_pending();
  Status remove_old_days(const std::string& today);
  void move_aside(const std::string& why);
  void failed(const Status& st);
  AuditEvent& add(AuditKind kind);

  Files& files_;
  std::string name_;
  int days_;
  Tell tell_;
  std::function<std::int64_t()> now_ms_;
  std::unique_ptr<Database> db_;
  std::vector<AuditEvent> pending_;
  std::optional<std::size_t> request_;  // the request in progress, in pending_
  std::string retention_day_;           // the day the old events were last removed
  std::int64_t id_floor_ = 0;           // no event id at or below this is given again
  bool failing_ = false;
  bool dropped_told_ = false;
  bool unfolded_ = false;  // a commit since the log was last folded in whole
};

}  // namespace teevend
