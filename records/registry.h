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
#include <vector>

#include "platform/pg.h"
#include "platform/status.h"

namespace teevend {

inline constexpr int kRegistrySchemaVersion = 1;
inline constexpr const char* kRegistrySchema = "teevend";
inline constexpr const char* kDefaultStationRole = "station";

enum class ClaimResult { claimed, already_claimed, not_issued, expired, offline };
const char* claim_result_name(ClaimResult r);

struct ClaimOwner {  // who holds a claim
  std::string station;
  std::int64_t at_ms = 0;
};

// One audit event of a station, as its local audit record holds it
// (records/audit.h, the table events).
struct RegistryEvent {
  std::int64_t id = 0;
  std::int64_t at_ms = 0;
  std::string day;
  std::string kind;
  std::optional<std::string> token;
  std::optional<int> asked, released, hopper1, hopper2, hopper3, hopper4, hopper;
  std::optional<std::string> outcome;
  std::string detail;
};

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

  // Claims `ticket` for this station: one row, unique on the ticket. With
  // `issued_required`, only a ticket issued, unexpired (by the registry's
  // clock) and unclaimed. No answer before the monotonic `deadline_ns`:
  // offline (the connection is dropped; `*why` tells why). already_claimed
  // fills *owner when given. Claiming again what this station claimed at
  // the same `at_ms` answers claimed: a claim whose answer was lost may be
  // tried again. Offline does not tell that the claim was not recorded: an
  // answer lost on its way back leaves it in the registry.
  ClaimResult claim(const std::string& ticket, int balls, std::int64_t at_ms, bool issued_required,
                    std::int64_t deadline_ns, std::string* why, ClaimOwner* owner = nullptr);
  // Takes back this station's claim of `ticket` (its local log could not be
  // written). Ok also when this station holds no claim of it.
  Status unclaim(const std::string& ticket, std::int64_t deadline_ns);
  // Takes back this station's claim of `ticket` made at `at_ms`, if the
  // registry holds it: a claim whose answer did not come in time (it may
  // have been recorded all the same) for a ticket that was then refused.
  // A later claim of the ticket is left alone.
  Status withdraw(const std::string& ticket, std::int64_t at_ms, std::int64_t deadline_ns);
  // A claim made while the registry was offline, delivered later: claimed,
  // or already_claimed when another station holds the ticket: a double use,
  // which the registry records (the table double_uses: the ticket, both
  // stations, both times). Delivering the same claim twice is harmless: this
  // station's own claim of the same ticket at the same time counts as
  // claimed, and a double use is recorded once.
  ClaimResult deliver_claim(const std::string& ticket, int balls, std::int64_t at_ms,
                            std::int64_t deadline_ns, std::string* why,
                            ClaimOwner* owner = nullptr);
  // Adds audit events of this station, idempotent on (station, id).
  Status add_events(const std::vector<RegistryEvent>& events, std::int64_t deadline_ns);
  // This station's claims made at or after `since_ms`, oldest first.
  Status claims_since(std::int64_t since_ms, std::vector<std::string>* tickets,
                      std::int64_t deadline_ns);
  // Records this station's last contact (every claim records it too).
  Status touch(std::int64_t deadline_ns);

  const std::string& station() const { return station_; }

 private:
  Status run(std::string_view op, const std::string& sql, const PgParams& params,
             std::int64_t deadline_ns, PgRows* out = nullptr);

  std::string conninfo_;
  std::string station_;
  int cancel_fd_;
  std::unique_ptr<PgConnection> conn_;
};

// What the registry answered a claim or a delivered claim (`st`, and the
// rows result, holder, holder_at_ms): offline, with `*why`, for a failure or
// an answer it cannot read; already_claimed fills *owner when given.
ClaimResult read_claim_answer(const Status& st, const PgRows& rows, std::string* why,
                              ClaimOwner* owner);

// What `init` did.
struct SchemaChange {
  int from = 0;  // the version found (0: none)
  int to = 0;    // the version now
};

// Creates the schema or upgrades it to kRegistrySchemaVersion, in one
// transaction, and (re)creates its functions; running it again changes
// nothing. A schema newer than this program's is refused (EPROTO).
// `conn` is the schema owner's (a database owner's) connection.
Status init_registry(PgConnection& conn, std::int64_t deadline_ns, SchemaChange* change);

// The GRANTs that the station role `role` needs, one statement a line.
std::string station_grants(const std::string& role);

// `name` as an SQL identifier, in double quotes.
std::string sql_identifier(const std::string& name);

}  // namespace teevend
