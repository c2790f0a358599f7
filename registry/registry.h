// The shared ticket registry: the tickets of every station of a range in one
// PostgreSQL database, so that a ticket works once at the range, not once at
// each station. A claim is one row, unique on the ticket: the unique key
// decides which station wins, in one round trip.
//
// Everything lives in the schema `teevend`, owned by the role that runs
// `teevend-registry init`. A station's role gets no privilege on the tables
// that hold tickets: it runs the functions below (SECURITY DEFINER, each
// doing one narrow thing for the station it names) and reads the stations'
// last contact and the double uses, for `teevend-registry status`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audit/event_store.h"
#include "platform/pg.h"
#include "platform/status.h"
#include "registry/sql_text.h"

namespace teevend {

// The schema's version: the number of its steps, registry/sql/steps/*.sql.
inline constexpr int kRegistrySchemaVersion = sql::kSchemaVersion;
inline constexpr const char* kDefaultStationRole = "station";

// refused: the registry refuses this station (its login, its name, a
// privilege: a fault of the set-up, not an outage); rejected: it refuses
// this claim (an argument it does not take): neither is offline.
enum class ClaimResult {
  claimed,
  already_claimed,
  not_issued,
  expired,
  offline,
  refused,
  rejected,
  voided  // the owner voided this issued ticket (teevend-registry void)
};

struct ClaimOwner {  // who holds a claim
  std::string station;
  std::int64_t at_ms = 0;
};

// What the registry answered a ball card's draw: short, its balance holds
// less than the card's draw (nothing taken); offline, refused and rejected
// as for a claim.
enum class DrawResult {
  drawn,
  short_balance,
  voided,
  expired,
  unknown,
  offline,
  refused,
  rejected
};

struct DrawAnswer {
  DrawResult result = DrawResult::offline;
  int balls = 0;    // drawn: the balls the draw took, to be given
  int balance = 0;  // drawn: the balance left; short: the balance
};

// What the registry made of a draw's end: credited, the balls not given
// went back to the card; no_draw, it holds no such draw of this station;
// open, asked only, the draw has no end.
enum class DrawEnd { ended, credited, no_draw, open };

// A ball card: 16 letters of kBallCardLetters, keys at the same place on
// the common keyboard layouts, so that a scanner types them unchanged on
// any; no digit, so that no ticket (ten characters, the last a digit) is
// ever one.
inline constexpr std::string_view kBallCardLetters = "BCDEFGHJKLNPRSTUVX";
inline constexpr std::size_t kBallCardLength = 16;
bool is_ball_card(std::string_view token);

// One audit event of a station, as its local audit record holds it.
using RegistryEvent = EventRow;

// What the registry found when a station's ticket log was checked against it.
struct Reconciled {
  std::string ticket;
  enum Kind { claimed_again, double_use, not_dispensed } kind = claimed_again;
  std::string holder;      // double_use: the station whose claim holds it
  std::int64_t at_ms = 0;  // double_use: the holder's time; not_dispensed: the claim's
};

// A double use of a ticket, both sides: `station`'s claim holds it (at
// `at_ms`), `other_station` honoured it too (at `other_at_ms`). A void one
// was none after all: `station` took its claim back (it never dispensed
// the ticket), and `other_station`'s claim holds the ticket instead.
struct DoubleUseSeen {
  std::string ticket;
  std::string station;
  std::int64_t at_ms = 0;
  std::string other_station;
  std::int64_t other_at_ms = 0;
  bool voided = false;
};

// The balls a request for `ticket` (its bytes) can release, as the
// registry's teevend.ticket_balls counts them: a last byte 1 to 4 that many,
// 5 to 9 none, any other one.
int ticket_balls(std::string_view ticket);
// What the range lost to a double use of a ticket of `balls` balls: "the
// range lost 3 balls"; of none, "the range lost nothing (...)".
std::string balls_lost_words(int balls);
// A double use of `ticket` (its bytes) in the words every view uses, its two
// uses in the order they were honoured: "honoured first at A at T1, again at
// B at T2; the range lost 3 balls".
std::string double_use_words(std::string_view ticket, const std::string& first,
                             const std::string& first_at, const std::string& again,
                             const std::string& again_at);

// A ticket's bytes in the registry's ticket code: printable ASCII as it is,
// every other byte and the backslash as \xHH (lower-case hex), so that the
// registry keeps any byte a station read, whatever its encoding; and back.
std::string ticket_code(std::string_view bytes);
std::string ticket_bytes(std::string_view code);

// A station's name: 1 to 32 letters, digits, '.', '_' or '-'.
bool is_station_name(std::string_view name);

class Registry {  // one connection, made on first use, remade after a failure
 public:
  // cancel_fd < 0: waits on the station's thread (a stop signal throws StopRequested);
  // cancel_fd >= 0: waits on a worker thread, ending early (offline) when it is readable.
  Registry(std::string conninfo, std::string station, int cancel_fd = -1);
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The run of the station (a random number of each start) that its claims
  // carry: a check of the log leaves the claims of its own run alone.
  void set_run(std::int64_t run) { run_ = run; }
  std::int64_t run_id() const { return run_; }
  // The audit record (its random id) whose events add_events sends.
  void set_record(std::int64_t record) { record_ = record; }
  // The key this station proves its name with (registry.key), sent with
  // every call; none (empty) where its login alone is its proof.
  void set_key(std::string key) { key_ = std::move(key); }

  // Claims `ticket` for this station: one row, unique on the ticket. With
  // `issued_required` (or when the registry takes only issued tickets),
  // only a ticket issued, unexpired (by the registry's clock) and unclaimed.
  // No answer before the monotonic `deadline_ns`: offline (the connection
  // is dropped; `*why` tells why). already_claimed fills *owner when given.
  // Claiming again what this station claimed at the same `at_ms` answers
  // claimed: a claim whose answer was lost may be tried again. Offline does
  // not tell that the claim was not recorded: an answer lost on its way
  // back leaves it in the registry. `balls` is the count the ticket asks
  // for (a count past 4 gives nothing and is sent as 0).
  ClaimResult claim(const std::string& ticket, int balls, std::int64_t at_ms, bool issued_required,
                    std::int64_t deadline_ns, std::string* why, ClaimOwner* owner = nullptr);
  // Takes back this station's claim of `ticket` made at `at_ms`, if the
  // registry holds it: a claim whose answer did not come in time (it may
  // have been recorded all the same) for a ticket that was then refused.
  // A later claim of the ticket is left alone.
  Status withdraw(const std::string& ticket, std::int64_t at_ms, std::int64_t deadline_ns);
  // A claim made while the registry was offline, delivered later: claimed,
  // or already_claimed when another station holds the ticket: a double use,
  // which the registry records (the table double_uses: the ticket, both
  // stations, both times). Delivering the same claim twice is harmless, and
  // this station's own claim of the ticket counts as claimed: a station
  // never makes a double use with itself.
  ClaimResult deliver_claim(const std::string& ticket, int balls, std::int64_t at_ms,
                            std::int64_t deadline_ns, std::string* why,
                            ClaimOwner* owner = nullptr);
  // Draws the bucket of the ball card `card` for this station, as the
  // draw `ref` (this station's run and a number, "<run>-<n>"), scanned at
  // `at_ms`: one round trip. The same draw asked again (its answer lost) is
  // this very draw, taken once. Offline, refused and rejected as for claim.
  DrawAnswer draw(const std::string& card, std::int64_t at_ms, const std::string& ref,
                  std::int64_t deadline_ns, std::string* why);
  // Tells what the draw `ref` gave: the balls not given are credited back
  // to the card at once. Told twice, the second changes nothing. `given`
  // below 0 only asks whether the draw is open.
  Status end_draw(const std::string& ref, int given, std::int64_t deadline_ns, DrawEnd* end);
  // A draw honoured while the registry did not answer, delivered later:
  // recorded once by its `ref`, the balance allowed below zero. drawn
  // (`*balance` the card's balance after it), unknown (no such card: set
  // aside), or offline, refused, rejected.
  DrawResult deliver_draw(const std::string& card, int balls, std::int64_t at_ms,
                          const std::string& ref, std::int64_t deadline_ns, std::string* why,
                          int* balance);
  // Adds audit events of this station's record, at most 100 a statement,
  // idempotent on (station, record, id).
  Status add_events(const std::vector<RegistryEvent>& events, std::int64_t deadline_ns);
  // Checks the ticket log `tickets` against the registry at `at_ms` (see
  // teevend.reconcile): what it found goes to `*found`.
  Status reconcile(const std::vector<std::string>& tickets, std::int64_t at_ms,
                   std::vector<Reconciled>* found, std::int64_t deadline_ns);
  // The double uses this station is a side of and was not told of yet, and
  // those it was told of that are void since; and the mark that it was
  // told of one as `use` says (a double use, or its void).
  Status double_uses_untold(std::vector<DoubleUseSeen>* out, std::int64_t deadline_ns);
  Status double_use_told(const DoubleUseSeen& use, std::int64_t deadline_ns);
  // Sets aside what the registry refused (`kind` claim or event; `item` and
  // `reason` in short, printable), for `teevend-registry status`.
  Status set_aside(const std::string& kind, const std::string& item, const std::string& reason,
                   std::int64_t deadline_ns);
  // Records this station's last contact (every claim records it too).
  Status touch(std::int64_t deadline_ns);

  const std::string& station() const { return station_; }
  // Whether the range takes only issued tickets (`init --issued required`),
  // as the registry last told it (each check of the log; a claim refused as
  // not issued or expired that this station did not ask to be); nullopt
  // before it told.
  std::optional<bool> range_issued_required() const { return range_issued_required_; }
  // Closes the connection (the next call makes a new one): a worker with
  // nothing to do holds no server session.
  void release() {
    conn_.reset();
    login_alone_.reset();
  }

 private:
  // `prepared`: a statement of every scan, prepared on the server session.
  Status run(std::string_view op, const std::string& sql, const PgParams& params,
             std::int64_t deadline_ns, PgRows* out = nullptr, bool prepared = false);
  // Whether a statement of every scan (the claim, the draw) may be prepared
  // on this connection's server session: only where its login is this
  // station's alone, as `login_alone_` keeps it.
  bool may_prepare(const char* op, std::int64_t deadline_ns);

  std::string conninfo_;
  std::string station_;
  int cancel_fd_;
  std::int64_t run_ = 0;
  std::int64_t record_ = 0;
  std::optional<bool> range_issued_required_;
  std::string key_;
  std::unique_ptr<PgConnection> conn_;
  // Whether the connection's login is this station's alone (asked once a
  // connection): only then are the claim and the draw prepared on its
  // server session.
  std::optional<bool> login_alone_;
};

// What the registry answered a claim or a delivered claim (`st`, and the
// rows result, holder, holder_at_ms): refused for a registry that refuses
// this station, rejected for a claim whose data it refuses, offline for any
// other failure or an answer it cannot read (each with `*why`);
// already_claimed fills *owner when given.
ClaimResult read_claim_answer(const Status& st, const PgRows& rows, std::string* why,
                              ClaimOwner* owner);
// What the registry answered a draw (`st`, and the rows result, balls,
// balance), read as read_claim_answer reads a claim's.
DrawAnswer read_draw_answer(const Status& st, const PgRows& rows, std::string* why);

// What `init` did.
struct SchemaChange {
  int from = 0;  // the version found (0: none)
  int to = 0;    // the version now
};

// What init sets besides the schema, in the same transaction.
struct InitAsked {
  // The role given what a station needs (station_grants), checked given:
  // a GRANT that fails, or one the server takes without giving the right
  // (only a warning), undoes the whole. Empty: none.
  std::string station_role;
  // Whether the range takes only issued tickets; nullopt: as it was.
  std::optional<bool> issued_required;
};

// Creates the schema or upgrades it to kRegistrySchemaVersion, in one
// transaction, and (re)creates its functions, with what `asked` sets;
// running it again changes nothing. A schema newer than this program's is
// refused (EPROTO); a role that cannot be given its rights (refused, also
// one that does not exist) leaves everything as it was.
// `conn` is the schema owner's (a database owner's) connection.
Status init_registry(PgConnection& conn, std::int64_t deadline_ns, SchemaChange* change,
                     const InitAsked& asked = {});

// The GRANTs that the station role `role` needs, one statement a line.
std::string station_grants(const std::string& role);

// A station's key, which proves its name to the registry: 32 random bytes
// as 64 lower-case hex digits. The registry keeps only its SHA-256.
std::string new_station_key();
bool is_station_key(std::string_view key);

// Adds the station `name` for the login role `login` (the owner's
// connection `conn`): EEXIST when the name is taken (by `*holder`'s login,
// when given), ENOENT when no such role exists. With `key`, the station
// gets a fresh key (in `*key`, to be shown once), which it must then give
// with every call: the only way to tell apart stations that share one
// login (a pooler's one role towards the server).
Status add_station(PgConnection& conn, const std::string& name, const std::string& login,
                   std::int64_t deadline_ns, std::string* holder = nullptr,
                   std::string* key = nullptr);

// A login that add_station makes for its station: in the group role
// `group`, with the server's time limits for a station (statement_timeout
// `statement_timeout`, client_connection_check_interval 500 ms) and a fresh
// random password, which goes to the server only as its SCRAM secret. The
// password (to be shown once) and the secret come back here.
struct NewLogin {
  std::string group = kDefaultStationRole;
  std::string statement_timeout = "6s";
  std::string password;  // out
  std::string secret;    // out: SCRAM-SHA-256$...
};

// add_station, making its login `login` too, as `*made` says, in one
// transaction: nothing is made when any part fails. EEXIST when a role of
// that name exists already (add it with add_station for that login) or
// the name is taken; ENOENT when there is no group role.
Status add_station_with_login(PgConnection& conn, const std::string& name, const std::string& login,
                              std::int64_t deadline_ns, NewLogin* made, std::string* key);

// A fresh login for a pooler's auth file only (a login to the pooler, not
// to the server): its password and SCRAM secret for `login`, made here.
Status new_pooler_login(PgConnection& conn, const std::string& login, NewLogin* made);

// Retires the station `name`: its name (and so its login, for it) claims
// and records nothing any more; its claims, events and double uses stay.
// ENOENT when there is no such station, EALREADY when it is retired.
Status remove_station(PgConnection& conn, const std::string& name, std::int64_t deadline_ns);

// An issued ticket as `teevend-registry tickets` lists it.
struct TicketListed {
  std::string ticket;  // its code
  int balls = 0;
  std::int64_t issued_ms = 0, valid_until_ms = 0;
  std::string state;    // unused, used, expired, voided
  std::string station;  // used: the station whose claim holds it
  std::int64_t used_ms = 0;
  std::int64_t voided_ms = 0;
};
Status list_tickets(PgConnection& conn, std::int64_t deadline_ns, std::vector<TicketListed>* out);

// Voids the issued tickets `tickets` (their codes) not used: each is
// refused at every station from then on. Nothing is voided when any is
// used (`*used`, with where), never issued or archived (`*unknown`);
// those voided before stay so (`*already`).
struct VoidRefused {
  std::vector<std::string> used, unknown, already;
};
Status void_tickets(PgConnection& conn, const std::vector<std::string>& tickets,
                    std::int64_t deadline_ns, VoidRefused* refused);

// Gives the station `name` a fresh key (in `*key`): the one it had proves
// nothing any more. ENOENT when there is no such station.
Status new_key(PgConnection& conn, const std::string& name, std::int64_t deadline_ns,
               std::string* key);

// `values` as a PostgreSQL array literal of text (NULL for nullopt), one
// parameter however many values.
std::string pg_array(const std::vector<std::optional<std::string>>& values);

// The statements of `script`, each without its ";" and without the
// comments and blank lines before it; a ";" in a comment, a quoted text or
// a $$-quoted body ends none.
std::vector<std::string> sql_statements(std::string_view script);

// `name` as an SQL identifier, in double quotes.
std::string sql_identifier(const std::string& name);

}  // namespace teevend
