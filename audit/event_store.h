// The event store: the one owner of TEEVEND.DB, the station's audit record.
// It alone knows the schema and its version, the columns of an event, the
// names of its kinds, the outbox, the shipping mark and the other meta keys;
// the station (through Audit, which keeps a scan's events until they are
// written), the registry's worker, the report and `teevend-registry status`
// read and write the record through it and hold no SQL of their own against
// it. The registry's copy of the events has the same columns and kinds.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audit/report_data.h"
#include "audit/sql_text.h"
#include "platform/files.h"
#include "platform/sqlite.h"
#include "platform/status.h"

namespace teevend {

inline constexpr const char* kAuditFile = "TEEVEND.DB";
// The database's application id ("TVDB"), which tells TEEVEND's record from
// another program's database.
inline constexpr std::int64_t kAuditApplicationId = 0x54564442;
// The schema's version, as `PRAGMA user_version` holds it: a new database is
// made at version 1 (kAuditSchema) and brought up by the steps of
// kAuditUpgrades, in order. Each is a file of audit/sql/steps/.
inline constexpr int kAuditSchemaVersion = audit_sql::kSchemaVersion;

// A new record, at version 1 (steps/0001.sql): its tables, its application
// id and its version.
inline constexpr const char* kAuditSchema = audit_sql::steps[0];

// One step of the schema: the SQL that brings a database of version `to - 1`
// to version `to`, run in a transaction of its own; it sets `user_version`.
struct AuditUpgrade {
  int to;
  const char* sql;
};
// Every step after version 1, oldest first; the last one's `to` is
// kAuditSchemaVersion.
inline constexpr AuditUpgrade kAuditUpgrades[] = {
    {1, ""},                   // version 1 is kAuditSchema itself
    {2, audit_sql::steps[1]},  // the UTC offset of each event
    {3, audit_sql::steps[2]},  // the record's random id
};
static_assert(std::size(kAuditUpgrades) == kAuditSchemaVersion);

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
  // A double use recorded here before that was none (the other station's
  // claim was taken back: it never dispensed the ticket); detail: the
  // double use's own words, which it takes off the list to make good.
  double_use_void,
  ticket_voided,  // refused: the range's owner voided this issued ticket
  // Ball cards (with a shared registry); token: the card; detail: the
  // draw's reference, where it has one.
  ball_card_drawn,          // a request: the card's draw, answered by the registry
  ball_card_drawn_offline,  // a request: drawn while the registry did not answer
  ball_card_short,          // refused: its balance holds less than its draw
  ball_card_voided,         // refused: the range's owner voided the card
  ball_card_expired,        // refused: the card's validity has run out
  ball_card_unknown,        // refused: the registry holds no such card
  ball_card_offline,        // refused: the registry did not answer
  ball_card_refused,        // refused: the registry refuses this station or this draw
  ball_card_failed,         // refused: the draw could not be queued in the outbox
  ball_card_all_out,        // not drawn: no hopper works
  ball_card_credited,       // the balls a draw did not give went back to the card
  ball_card_open,           // a draw of an earlier run whose balls nobody can tell
  ball_card_below_zero,     // an offline draw took the card's balance below zero
};
// The name of each kind, as the column `kind` holds it; in the order of
// AuditKind.
inline constexpr const char* kAuditKindNames[] = {
    "start",
    "stop",
    "ticket_honoured",
    "ticket_used",
    "ticket_all_out",
    "log_failed",
    "bad_characters",
    "wrong_length",
    "short_token",
    "test_card",
    "digit_key",
    "service_code_right",
    "service_code_wrong",
    "service_code_locked",
    "card_registered",
    "card_duplicate",
    "card_too_long",
    "card_bad_characters",
    "card_not_saved",
    "card_timed_out",
    "hopper_timeout",
    "all_hoppers_out",
    "ticket_not_issued",
    "ticket_expired",
    "registry_offline",
    "claim_not_dispensed",
    "request_lost",
    "double_use",
    "registry_refused",
    "claim_refused",
    "event_refused",
    "double_use_void",
    "ticket_voided",
    "ball_card_drawn",
    "ball_card_drawn_offline",
    "ball_card_short",
    "ball_card_voided",
    "ball_card_expired",
    "ball_card_unknown",
    "ball_card_offline",
    "ball_card_refused",
    "ball_card_failed",
    "ball_card_all_out",
    "ball_card_credited",
    "ball_card_open",
    "ball_card_below_zero",
};
static_assert(std::size(kAuditKindNames) ==
              static_cast<std::size_t>(AuditKind::ball_card_below_zero) + 1);
const char* audit_kind_name(AuditKind kind);

// How a request ended.
enum class RequestEnd {
  complete,  // every ball it asked for was released
  stopped,   // a stop ended it before its last ball
  all_out,   // every hopper was out of service before its last ball
  none,      // it asked for no count from 1 to 4, which gives nothing
};
const char* request_end_name(RequestEnd end);

// One event as the table `events` holds it, column by column, and as the
// registry's copy of the events holds it too.
struct EventRow {
  std::int64_t id = 0;
  std::int64_t at_ms = 0;
  std::string day;
  std::string kind;
  std::optional<std::string> token;
  std::optional<int> asked, released, hopper1, hopper2, hopper3, hopper4, hopper;
  std::optional<std::string> outcome;
  std::string detail;             // none: empty
  std::optional<int> utc_offset;  // the station's lead over UTC in seconds; none if unknown
};

// The columns of an event, in the order of EventRow (as the local table and
// the registry's add_events take them).
inline constexpr const char* kEventColumns[] = {
    "id",      "at",      "day",     "kind",   "token",   "asked",  "released",   "hopper1",
    "hopper2", "hopper3", "hopper4", "hopper", "outcome", "detail", "utc_offset",
};
inline constexpr std::size_t kEventColumnCount = std::size(kEventColumns);
// Each field of `e` as text (none for NULL), in the order of kEventColumns.
std::vector<std::optional<std::string>> event_fields(const EventRow& e);

// The keys of the table meta.
inline constexpr const char* kMetaRecord = "record";           // the record's random id
inline constexpr const char* kMetaLastEvent = "last_event";    // the last event id given
inline constexpr const char* kMetaShipped = "shipped_events";  // the last id the registry holds
inline constexpr const char* kMetaServcodeWrong = "servcode_wrong";
inline constexpr const char* kMetaServcodeLockedUntil = "servcode_locked_until";

// The audit database `name` and the files SQLite keeps beside it (`-wal`,
// `-shm`), those that exist, are each a regular file: EINVAL ("open <file>:
// not a regular file") for a FIFO, a device, a socket or a folder, which
// could block SQLite or take its writes.
Status check_audit_files(Files& files, const std::string& name);

// Tells TEEVEND's record from another database: its application id, or an
// empty database that has none yet (`*empty`). EBADMSG for another's.
Status check_audit_ours(Database& db, bool* empty);

// A record of a newer version than kAuditSchemaVersion (a newer station
// wrote it, and may again) is neither written nor read: ENOTSUP, saying
// both versions.
Status check_audit_version(Database& db);

// Opens the audit database `name` for reading only, checking that it is
// TEEVEND's record: ENOENT when it is missing, EBADMSG when it is another
// program's database or no database at all, ENOTSUP when it is of a newer
// version than kAuditSchemaVersion.
Status open_audit_for_reading(const std::string& name, std::unique_ptr<Database>* out);

// One event as it is kept until it is written.
struct AuditEvent {
  std::int64_t at_ms = 0;
  int utc_offset_s = 0;  // local time's lead over UTC at at_ms
  AuditKind kind = AuditKind::start;
  std::optional<std::string> token;
  std::optional<int> asked;
  bool request = false;
  int from_hopper[4] = {};  // requests: the balls each hopper released
  int released() const {    // requests: the balls released
    return from_hopper[0] + from_hopper[1] + from_hopper[2] + from_hopper[3];
  }
  int hopper = 0;
  std::optional<RequestEnd> outcome;
  std::string detail;
};

// The station's own writes, made through Audit on its open record `db`.
// `*id_floor`: no event id at or below it is given again (the last id given
// before old days were removed).
//   set_up_record: WAL, a full flush a commit; the schema made when `empty`
//     and brought up to kAuditSchemaVersion a step a transaction; *id_floor
//     read.
//   remove_days_before: the days before `cutoff`, a day a transaction, the
//     last id given kept first.
//   write_events: `events` in one transaction (none of them on a failure).
Status set_up_record(Database& db, bool empty, std::int64_t* id_floor);
Status remove_days_before(Database& db, const std::string& cutoff, std::int64_t* id_floor);
Status write_events(Database& db, const std::vector<AuditEvent>& events, std::int64_t* id_floor);
// The events of `kind`; whether a request (or a request lost) of `token` is
// recorded.
Status count_kind(Database& db, AuditKind kind, std::int64_t* n);
Status request_recorded(Database& db, const std::string& token, bool* recorded);
// The token of the last ticket request (or request lost) recorded, none if
// none is; and the time of the last event before the latest start, in Unix
// milliseconds (0 if none).
Status last_ticket_recorded(Database& db, std::optional<std::string>* token,
                            std::int64_t* before_start_ms);
// The service code's lock-out: the wrong codes in a row and the Unix time in
// milliseconds it ends; `*kept` when either was kept. Written in one
// transaction.
Status read_lockout(Database& db, bool* kept, std::int64_t* wrong, std::int64_t* until);
Status write_lockout(Database& db, std::int64_t wrong, std::int64_t until);

// A claim or a withdrawal waiting in the outbox.
struct QueuedClaim {
  std::int64_t id = 0;
  std::string ticket;
  int balls = 0;
  std::int64_t at_ms = 0;
  bool withdraw = false;
};

// The kinds of what the outbox holds, as its column `kind` has them.
inline constexpr const char* kOutboxClaim = "claim";
inline constexpr const char* kOutboxWithdraw = "withdraw";

// A ball card's draw in the outbox, from before the registry was asked
// until the registry knows how it ended: open (asked of the registry, its
// end to come from the record), offline (honoured while the registry did
// not answer: to be delivered, its end from the record too) or end (told
// `balls` given: none, for a draw refused while its answer did not come).
// Its row holds the card and the draw's reference, "<card> <run>-<n>".
struct QueuedDraw {
  enum Kind { open, offline, end };
  std::int64_t id = 0;
  Kind kind = open;
  std::string card;
  std::string ref;
  int balls = 0;  // offline: the balls taken; end: those given
  std::int64_t at_ms = 0;
};
inline constexpr const char* kOutboxDraw = "draw";
inline constexpr const char* kOutboxDrawOffline = "draw_offline";
inline constexpr const char* kOutboxDrawEnd = "draw_end";
const char* outbox_draw_kind(QueuedDraw::Kind kind);
Status queue_draw_in_outbox(Database& db, const QueuedDraw& draw, std::int64_t* id);
// The draw queued as `id` becomes `kind` with `balls`, durably.
Status requeue_draw(Database& db, std::int64_t id, QueuedDraw::Kind kind, int balls);
// What the record holds of the ball card `card`: the balls of its last
// draw recorded (0: none), and its offline draws of the day `day`.
Status ball_card_history(Database& db, const std::string& card, const std::string& day, int* balls,
                         int* offline_on_day);

// Puts `kind` of `ticket` (asking `balls`, scanned at `at_ms`) in the outbox
// of `db`, durably (a statement of its own); `*id` gets its place.
Status queue_in_outbox(Database& db, const char* kind, const std::string& ticket, int balls,
                       std::int64_t at_ms, std::int64_t* id);
// Takes the item `id` out of the outbox of `db`, durably.
Status remove_from_outbox(Database& db, std::int64_t id);

// The record as the registry's worker uses it: opened anew each round,
// read and written beside the station, only when of this program's version.
class EventStore {
 public:
  // Opens `name` for reading and writing: EAGAIN when it is not (yet) of
  // kAuditSchemaVersion (the station brings an older one up), ENOTSUP when
  // it is newer.
  static Status open(const std::string& name, std::unique_ptr<EventStore>* out);

  // The value kept under `key`; `fallback` when there is none.
  std::int64_t meta(const char* key, std::int64_t fallback);
  Status set_meta(const char* key, std::int64_t value);

  // Up to `limit` events after the id `after`, in order.
  Status events_after(std::int64_t after, int limit, std::vector<EventRow>* out);
  // Up to `limit` claims and withdrawals of the outbox, in order.
  Status queued(int limit, std::vector<QueuedClaim>* out);
  // Up to `limit` ball card draws of the outbox, in order.
  Status queued_draws(int limit, std::vector<QueuedDraw>* out);
  // The balls the request of the draw `ref` asked for and released, as the
  // record holds it: `*recorded` false when it holds no such request.
  Status draw_given(const std::string& ref, bool* recorded, int* asked, int* given);
  Status unqueue(std::int64_t id) { return remove_from_outbox(*db_, id); }
  // Adds an event of `kind` at `now_ms` (with this machine's UTC offset)
  // with the next id of the record, never one given before.
  Status add_event(AuditKind kind, const std::string& token, const std::string& detail,
                   std::int64_t now_ms);

 private:
  explicit EventStore(std::unique_ptr<Database> db) : db_(std::move(db)) {}
  std::unique_ptr<Database> db_;
};

// What the outbox of the record `name` holds, for `teevend-registry status`.
struct OutboxWaiting {
  bool used = false;        // the station of this folder has used the registry
  std::int64_t claims = 0;  // claims and withdrawals
  std::int64_t draws = 0;   // ball card draws, their ends, offline draws
  std::int64_t events = 0;  // not yet shipped
};
// ENOENT when there is no record.
Status outbox_waiting(const std::string& name, OutboxWaiting* out);

// The figures of `day` that the columns of the day figures hold
// (audit/sql/parts/day_figures.sql, which a station's record and the
// registry's copy of its events answer alike), in their order: the one
// reading of them, for either database's answer.
constexpr std::size_t kDayFigureColumns = 18;
DayFigures day_figures_of(std::string day,
                          const std::array<std::int64_t, kDayFigureColumns>& columns);

// The station's date at Unix time `now_ms`: in the zone of its latest
// event that has its UTC offset; without one, this machine's local date.
Status station_today(Database& db, std::int64_t now_ms, std::string* today);

// Reads the figures of the days `from` to `to` (valid dates, `from` first)
// from the audit database `db`: its days are the station's dates, and the
// times of what is to be made good the station's too (this machine's local
// time for an event of a record that has not its UTC offset).
Status read_report(Database& db, const std::string& from, const std::string& to, Report* out);

}  // namespace teevend
