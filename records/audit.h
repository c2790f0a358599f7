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

#include "hoppers/events.h"
#include "platform/files.h"
#include "platform/sqlite.h"

namespace teevend {

inline constexpr const char* kAuditFile = "TEEVEND.DB";
inline constexpr int kDefaultAuditDays = 400;
inline constexpr int kMaxAuditDays = 36'500;
// The database's application id ("TVDB"), which tells TEEVEND's record from
// another program's database.
inline constexpr std::int64_t kAuditApplicationId = 0x54564442;
// The schema's version, as `PRAGMA user_version` holds it: a new database is
// made at version 1 (kAuditSchema) and brought up by the steps of
// kAuditUpgrades, in order.
inline constexpr int kAuditSchemaVersion = 3;

// The one table. A scan that asks for balls (a ticket honoured, a test card,
// a digit key) is a request: its row carries the balls released, from each
// hopper, and how it ended.
inline constexpr const char* kAuditSchema = R"sql(
CREATE TABLE IF NOT EXISTS events (
  id INTEGER PRIMARY KEY,  -- in the order the events happened
  at INTEGER NOT NULL,     -- Unix time in milliseconds
  day TEXT NOT NULL,       -- the station's local date, YYYY-MM-DD
  kind TEXT NOT NULL,      -- see AuditKind
  token TEXT,              -- the token scanned; never a service code
  asked INTEGER,           -- the balls a scan asked for
  released INTEGER,        -- requests: the balls released
  hopper1 INTEGER,         -- requests: of which from hopper 1 (release pulses given)
  hopper2 INTEGER,
  hopper3 INTEGER,
  hopper4 INTEGER,
  hopper INTEGER,          -- hopper_timeout: the hopper
  outcome TEXT,            -- requests: complete, stopped, all_out, none
  detail TEXT              -- start: the settings; stop: its cause
);
CREATE INDEX IF NOT EXISTS events_by_day ON events(day);
-- What the shared registry must still be told, in order.
CREATE TABLE IF NOT EXISTS outbox (
  id INTEGER PRIMARY KEY,
  -- claim: a ticket honoured by the log alone; withdraw: a claim whose
  -- answer did not come, for a ticket then refused, to be taken back.
  kind TEXT NOT NULL DEFAULT 'claim',
  ticket TEXT NOT NULL,
  balls INTEGER NOT NULL,
  at INTEGER NOT NULL      -- Unix time in milliseconds of the scan
);
-- shipped_events: the last event id the registry holds; last_event: the
-- last event id given (never given again, whatever was removed); record:
-- this database's random id, which keeps its events apart in the registry
-- from those of a database it replaced; servcode_wrong,
-- servcode_locked_until: the service code's wrong codes in a row and the
-- Unix time in milliseconds its lock-out ends.
CREATE TABLE IF NOT EXISTS meta (
  key TEXT PRIMARY KEY,
  value INTEGER NOT NULL
);
)sql";

// One step of the schema: the SQL that brings a database of version `to - 1`
// to version `to`, run in the transaction that sets `user_version`.
struct AuditUpgrade {
  int to;
  const char* sql;
};
// Every step after version 1, oldest first; the last one's `to` is
// kAuditSchemaVersion.
inline constexpr AuditUpgrade kAuditUpgrades[] = {
    {1, ""},  // version 1 is kAuditSchema itself
    // How far the station's clock was ahead of UTC at each event, in
    // seconds: its days and times as it saw them, wherever they are read.
    // NULL in the events of version 1.
    {2, "ALTER TABLE events ADD COLUMN utc_offset INTEGER;"},
    // The record's random id (a database started anew gets a new one).
    {3,
     "INSERT OR IGNORE INTO meta (key, value) VALUES ('record', (random() & 9223372036854775807) | "
     "1);"},
};

// The kinds of event, as the column `kind` holds them.
enum class AuditKind {
  start,                // the station started; detail: its settings
  stop,                 // the station stopped; detail: why
  ticket_honoured,      // a request
  ticket_used,          // refused: already in the ticket log
  ticket_all_out,       // not used: no hopper works, nothing dispensed
  log_failed,           // refused: the ticket log could not be written
  bad_characters,       // refused: a control character in a ticket
  wrong_length,         // 7 to 99 characters, or 8 or 9
  short_token,          // 2 to 6 characters: nothing is done
  test_card,            // a request
  digit_key,            // a request
  service_code_right,   // the test-card prompt follows
  service_code_wrong,   //
  service_code_locked,  // a six-digit token while the code is locked out: not checked
  card_registered,      //
  card_duplicate,       //
  card_too_long,        //
  card_bad_characters,  //
  card_not_saved,       // the test-card file could not be written
  card_timed_out,       // no card at the test-card prompt
  hopper_timeout,       // a hopper did not refill and is disabled; hopper: which
  all_hoppers_out,      // a request found no working hopper
  // With a shared registry:
  ticket_not_issued,    // refused: the registry holds no such issued ticket
  ticket_expired,       // refused: the ticket's validity has run out
  registry_offline,     // refused: the registry did not answer in time
  claim_not_dispensed,  // the registry holds this station's claim, its log not the ticket
  // Found at start-up: the ticket log's last ticket has no request recorded:
  // the station ended between its log line and the end of its request.
  request_lost,
  double_use,  // a ticket honoured here and at another station
  // With a shared registry, too:
  registry_refused,  // refused: the registry refuses this station (its set-up) or this claim
  claim_refused,     // the registry refused a claim of a ticket honoured here: set aside
  event_refused,     // the registry refused an event: set aside; detail: which and why
};
const char* audit_kind_name(AuditKind kind);

// How a request ended.
enum class RequestEnd {
  complete,  // every ball it asked for was released
  stopped,   // a stop ended it before its last ball
  all_out,   // every hopper was out of service before its last ball
  none,      // it asked for no count from 1 to 4, which gives nothing
};
const char* request_end_name(RequestEnd end);

// One event as it is kept until it is written.
struct AuditEvent {
  std::int64_t at_ms = 0;
  int utc_offset_s = 0;  // local time's lead over UTC at at_ms
  AuditKind kind = AuditKind::start;
  std::optional<std::string> token;
  std::optional<int> asked;
  bool request = false;
  int released[5] = {};  // [0] the sum, [1..4] per hopper
  int hopper = 0;
  std::optional<RequestEnd> outcome;
  std::string detail;
};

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
  // A request begins: a scan that asks for `asked` balls.
  void request(AuditKind kind, std::string token, int asked);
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
  // Puts the withdrawal of this station's claim of `ticket` made at `at_ms`
  // in the outbox, durably.
  Status queue_withdrawal(const std::string& ticket, std::int64_t at_ms);

  // The service code's lock-out, kept across restarts: the wrong codes in a
  // row, and how long from now no code is checked (0: none).
  struct Lockout {
    int wrong = 0;
    std::int64_t left_ms = 0;
  };
  // The lock-out as last kept; nothing when none was kept or the record
  // cannot be read.
  std::optional<Lockout> lockout();
  // Keeps `lockout`, durably (one transaction, one flush). A failure is told
  // once (the lock-out then holds only as long as the station runs).
  void keep_lockout(const Lockout& lockout);

  // What is kept and not yet written.
  std::size_t kept() const { return pending_.size(); }

 private:
  Status open_database();
  Status upgrade(Database& db);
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
  bool lockout_failing_ = false;
  bool unfolded_ = false;  // a commit since the log was last folded in whole
};

// The audit database `name` and the files SQLite keeps beside it (`-wal`,
// `-shm`), those that exist, are each a regular file: EINVAL ("open <file>:
// not a regular file") for a FIFO, a device, a socket or a folder, which
// could block SQLite or take its writes.
Status check_audit_files(Files& files, const std::string& name);

// A record of a newer version than kAuditSchemaVersion (a newer station
// wrote it, and may again) is neither written nor read: ENOTSUP, saying
// both versions.
Status check_audit_version(Database& db);

// Opens the audit database `name` for reading only, checking that it is
// TEEVEND's record: ENOENT when it is missing, EBADMSG when it is another
// program's database or no database at all, ENOTSUP when it is of a newer
// version than kAuditSchemaVersion.
Status open_audit_for_reading(const std::string& name, std::unique_ptr<Database>* out);

}  // namespace teevend
