#include "records/audit.h"

#include <cerrno>
#include <utility>

#include "platform/clock.h"

namespace teevend {

const char* audit_kind_name(AuditKind kind) {
  switch (kind) {
    case AuditKind::start:
      return "start";
    case AuditKind::stop:
      return "stop";
    case AuditKind::ticket_honoured:
      return "ticket_honoured";
    case AuditKind::ticket_used:
      return "ticket_used";
    case AuditKind::ticket_all_out:
      return "ticket_all_out";
    case AuditKind::log_failed:
      return "log_failed";
    case AuditKind::bad_characters:
      return "bad_characters";
    case AuditKind::wrong_length:
      return "wrong_length";
    case AuditKind::short_token:
      return "short_token";
    case AuditKind::test_card:
      return "test_card";
    case AuditKind::digit_key:
      return "digit_key";
    case AuditKind::service_code_right:
      return "service_code_right";
    case AuditKind::service_code_wrong:
      return "service_code_wrong";
    case AuditKind::service_code_locked:
      return "service_code_locked";
    case AuditKind::card_registered:
      return "card_registered";
    case AuditKind::card_duplicate:
      return "card_duplicate";
    case AuditKind::card_too_long:
      return "card_too_long";
    case AuditKind::card_bad_characters:
      return "card_bad_characters";
    case AuditKind::card_not_saved:
      return "card_not_saved";
    case AuditKind::card_timed_out:
      return "card_timed_out";
    case AuditKind::hopper_timeout:
      return "hopper_timeout";
    case AuditKind::all_hoppers_out:
      return "all_hoppers_out";
  }
  return "unknown";
}

const char* request_end_name(RequestEnd end) {
  switch (end) {
    case RequestEnd::complete:
      return "complete";
    case RequestEnd::stopped:
      return "stopped";
    case RequestEnd::all_out:
      return "all_out";
    case RequestEnd::none:
      return "none";
  }
  return "unknown";
}

namespace {

// Tells TEEVEND's record from another database: its application id, or an
// empty database that has none yet.
Status check_ours(Database& db, bool* empty) {
  std::int64_t id = 0;
  Status st = db.query_int("PRAGMA application_id", &id);
  if (!st.ok()) return st;
  std::int64_t tables = 0;
  st = db.query_int("SELECT count(*) FROM sqlite_schema", &tables);
  if (!st.ok()) return st;
  *empty = id == 0 && tables == 0;
  if (id == kAuditApplicationId || *empty) return Status::Ok();
  return Status{EBADMSG, "read " + db.name() + ": not a TEEVEND audit database"};
}

}  // namespace

Status open_audit_for_reading(const std::string& name, std::unique_ptr<Database>* out) {
  std::unique_ptr<Database> db;
  Status st = Database::open(name, Database::Mode::read_only, 2000, &db);
  if (!st.ok()) return st;
  bool empty = false;
  st = check_ours(*db, &empty);
  if (!st.ok()) return st;
  if (empty) return Status{EBADMSG, "read " + name + ": not a TEEVEND audit database"};
  *out = std::move(db);
  return Status::Ok();
}

}  // namespace teevend
