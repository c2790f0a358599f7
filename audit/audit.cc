#include "audit/audit.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "platform/clock.h"
#include "records/records.h"

namespace teevend {

namespace {

// Events kept while the database cannot be written, at most; beyond that the
// oldest are dropped (and the operator told once).
constexpr std::size_t kMaxKept = 100'000;
constexpr int kBusyMs = 2000;

// The names beside the database that SQLite makes: its journal and its index.
const char* const kCompanions[] = {"-wal", "-shm"};

// The name a bad database is moved to: "TEEVEND.DB.bad-20261222-213000".
std::string aside_name(const std::string& name, std::int64_t ms) {
  std::string t = local_time(ms);  // "YYYY-MM-DD HH:MM:SS"
  std::string stamp;
  for (char c : t) {
    if (c == ' ') {
      stamp += '-';
    } else if (c != '-' && c != ':') {
      stamp += c;
    }
  }
  return name + ".bad-" + stamp;
}

}  // namespace

Audit::Audit(Files& files, std::string name, int days, Tell tell,
             std::function<std::int64_t()> now_ms)
    : files_(files),
      name_(std::move(name)),
      days_(days),
      tell_(std::move(tell)),
      now_ms_(now_ms ? std::move(now_ms) : std::function<std::int64_t()>(calendar_ms)) {}

Audit::~Audit() = default;

AuditEvent& Audit::add(AuditKind kind) {
  if (pending_.size() >= kMaxKept) {
    if (!dropped_told_) {
      tell_("audit: " + std::to_string(kMaxKept) +
            " events are waiting to be written; the oldest are dropped");
      dropped_told_ = true;
    }
    pending_.erase(pending_.begin());
    if (request_) {
      if (*request_ == 0) {
        request_.reset();
      } else {
        --*request_;
      }
    }
  }
  AuditEvent& e = pending_.emplace_back();
  e.at_ms = now_ms_();
  e.utc_offset_s = utc_offset_s(e.at_ms);
  e.kind = kind;
  return e;
}

void Audit::started(const std::string& settings) {
  add(AuditKind::start).detail = settings;
}

namespace {

// A request released fewer balls than it could give: one of 1 to 4 balls
// that gave fewer than it asked for. One of 0 or 5 to 9 gives none by design.
bool gave_short(const AuditEvent& e) {
  int asked = e.asked.value_or(0);
  return asked >= 1 && asked <= 4 && e.released() < asked;
}

}  // namespace

void Audit::stopped(const std::string& cause) {
  if (request_) {
    // A stop in the refill after a request's last ball cut nothing short.
    if (gave_short(pending_[*request_])) pending_[*request_].outcome = RequestEnd::stopped;
    request_done();
  }
  add(AuditKind::stop).detail = cause;
  commit();
  if (!pending_.empty()) {
    tell_("audit: " + std::to_string(pending_.size()) +
          " events could not be written before the stop and are lost");
  }
}

void Audit::scan(AuditKind kind, std::optional<std::string> token, std::optional<int> asked) {
  AuditEvent& e = add(kind);
  if (token && !token->empty()) e.token = std::move(token);
  e.asked = asked;
}

void Audit::request(AuditKind kind, std::string token, int asked, std::string detail) {
  AuditEvent& e = add(kind);
  e.token = std::move(token);
  e.detail = std::move(detail);
  e.asked = asked;
  e.request = true;
  request_ = pending_.size() - 1;
}

void Audit::ball_released(int hopper) {
  if (!request_ || hopper < 1 || hopper > 4) return;
  AuditEvent& e = pending_[*request_];
  ++e.from_hopper[hopper - 1];
}

void Audit::request_done() {
  if (!request_) return;
  AuditEvent& e = pending_[*request_];
  if (!e.outcome) {
    int asked = e.asked.value_or(0);
    if (asked < 1 || asked > 4) {
      e.outcome = RequestEnd::none;
    } else if (e.released() >= asked) {
      e.outcome = RequestEnd::complete;
    } else {
      e.outcome = RequestEnd::all_out;
    }
  }
  request_.reset();
}

void Audit::hopper_timed_out(int hopper) {
  add(AuditKind::hopper_timeout).hopper = hopper;
}

void Audit::all_hoppers_out() {
  add(AuditKind::all_hoppers_out);
  // Also told by the recount after a request's last refill, and for a
  // request that asks for no count from 1 to 4: only one that is still owed
  // balls ends as all_out.
  if (request_ && gave_short(pending_[*request_]))
    pending_[*request_].outcome = RequestEnd::all_out;
}

void Audit::failed(const Status& st) {
  if (failing_) return;
  failing_ = true;
  if (st.code == ENOTSUP) {
    tell_("audit: " + st.what +
          ": it is left as it is, unwritten; the station goes on serving, the events are kept in "
          "memory");
    return;
  }
  tell_("audit: " + st.what + "; the station goes on serving, the events are kept to be written");
}

void Audit::move_aside(const std::string& why) {
  db_.reset();
  std::string aside = aside_name(name_, now_ms_());
  Status st = files_.rename(name_, aside);
  if (!st.ok() && !st.not_found()) {
    tell_("audit: " + why + "; moving it aside failed: " + st.what);
    return;
  }
  for (const char* suffix : kCompanions) {
    Status moved = files_.rename(name_ + suffix, aside + suffix);
    if (!moved.ok() && !moved.not_found()) (void)files_.remove(name_ + suffix);  // told below
  }
  (void)files_.sync_dir();  // a lost rename only means the bad file is found again
  tell_("audit: " + why + "; it was moved aside to " + aside + " and a new one started");
}

Status Audit::open_database() {
  Status st = check_audit_files(files_, name_);
  if (!st.ok()) return st;
  std::unique_ptr<Database> db;
  st = Database::open(name_, Database::Mode::create, kBusyMs, &db);
  if (!st.ok()) return st;
  bool empty = false;
  st = check_audit_ours(*db, &empty);
  if (st.code == EBADMSG) {
    move_aside(st.what);
    st = Database::open(name_, Database::Mode::create, kBusyMs, &db);
    if (!st.ok()) return st;
    st = check_audit_ours(*db, &empty);
  }
  if (!st.ok()) return st;
  // Before anything is written, the journal mode too.
  st = set_up_record(*db, empty, &id_floor_);
  if (!st.ok()) return st;
  db_ = std::move(db);
  return Status::Ok();
}

Status Audit::remove_old_days(const std::string& today) {
  // The record keeps `days_` days: today and the days before it.
  Status st = remove_days_before(*db_, local_day_before(now_ms_(), days_ - 1), &id_floor_);
  if (!st.ok()) return st;
  retention_day_ = today;
  return Status::Ok();
}

Status Audit::write_pending() {
  return write_events(*db_, pending_, &id_floor_);
}

void Audit::check_last_ticket(const std::string& log) {
  if (!db_) return;
  const std::vector<std::string> lines = record_lines(log);
  if (lines.empty()) return;
  const std::string& last = lines.back();
  std::int64_t starts = 0;
  Status st = count_kind(*db_, AuditKind::start, &starts);
  if (!st.ok() || starts < 2) return;  // a record begun now knows nothing of before
  // The tickets of the log after the record's last one. A stop cuts off at
  // most the request in progress: more than one is a record older than the
  // log (a copy put back), whose tickets were served and are no loss.
  std::optional<std::string> last_recorded;
  std::int64_t ends_ms = 0;
  if (!last_ticket_recorded(*db_, &last_recorded, &ends_ms).ok()) return;
  std::size_t later = lines.size();
  if (last_recorded) {
    for (std::size_t i = lines.size(); i-- > 0;) {
      if (lines[i] == *last_recorded) {
        later = lines.size() - 1 - i;
        break;
      }
    }
  }
  if (later >= 2) {
    tell_("audit: " + name_ + " ends at " + local_time(ends_ms) + "; the log's " +
          std::to_string(later) +
          " later tickets are not in it: the record is older than the ticket log (a copy put "
          "back), not cut short by a stop; nothing is to be made good for them");
    return;
  }
  bool recorded = true;
  if (!request_recorded(*db_, last, &recorded).ok() || recorded) return;
  AuditEvent& e = add(AuditKind::request_lost);
  e.token = last;
  e.detail = "in the ticket log, but the station ended before its request was recorded";
  tell_("audit: ticket " + last +
        " is in the ticket log but its request was never recorded: the station ended in the "
        "middle of it; its balls may not all have been given");
  commit();
}

Status Audit::queue(const char* kind, const std::string& ticket, int balls, std::int64_t at_ms,
                    std::int64_t* id) {
  if (!db_) {
    Status st = open_database();
    if (!st.ok()) return st;
  }
  return queue_in_outbox(*db_, kind, ticket, balls, at_ms, id);
}

bool Audit::lockout(std::optional<Lockout>* out, std::string* why) {
  out->reset();
  bool kept = false;
  std::int64_t wrong = 0, until = 0;
  Status st = db_ ? Status::Ok() : open_database();
  if (st.ok()) st = read_lockout(*db_, &kept, &wrong, &until);
  if (!st.ok()) {
    // Read where it cannot be written: the count stands all the same. A
    // missing record keeps none.
    FileInfo record;
    if (files_.info(name_, &record).not_found()) return true;
    if (!read_unwritable_lockout(&kept, &wrong, &until)) {
      if (why != nullptr) *why = st.what;
      return false;
    }
  }
  if (kept) {
    *out = Lockout{static_cast<int>(std::clamp<std::int64_t>(wrong, 0, 1'000'000)),
                   std::max<std::int64_t>(until - now_ms_(), 0)};
  }
  return true;
}

bool Audit::read_unwritable_lockout(bool* kept, std::int64_t* wrong, std::int64_t* until) {
  if (!check_audit_files(files_, name_).ok()) return false;
  // Read-only, as a report reads it (a read-only file system, a newer
  // version's record); failing that (no room for SQLite's -shm index of the
  // write-ahead log), exclusive from the first read, which keeps that index
  // in memory. Neither writes to the record: only a select runs, and the
  // log is not folded in at the close.
  for (Database::Mode mode : {Database::Mode::read_only, Database::Mode::read_write}) {
    std::unique_ptr<Database> db;
    if (!Database::open(name_, mode, kBusyMs, &db).ok()) continue;
    db->keep_log_at_close();
    if (mode == Database::Mode::read_write && !db->exec(audit_sql::exclusive_lock).ok()) {
      continue;
    }
    if (read_lockout(*db, kept, wrong, until).ok()) return true;
  }
  return false;
}

Status Audit::keep_lockout(const Lockout& lockout) {
  Status st = db_ ? Status::Ok() : open_database();
  if (st.ok()) {
    st = write_lockout(*db_, lockout.wrong, lockout.left_ms > 0 ? now_ms_() + lockout.left_ms : 0);
  }
  return st;
}

Status Audit::queue_claim(const std::string& ticket, int balls, std::int64_t at_ms,
                          std::int64_t* id) {
  return queue(kOutboxClaim, ticket, balls, at_ms, id);
}

Status Audit::queue_withdrawal(const std::string& ticket, std::int64_t at_ms) {
  return queue(kOutboxWithdraw, ticket, 0, at_ms, nullptr);
}

Status Audit::queue_draw(const QueuedDraw& draw, std::int64_t* id) {
  if (!db_) {
    Status st = open_database();
    if (!st.ok()) return st;
  }
  return queue_draw_in_outbox(*db_, draw, id);
}

Status Audit::requeue_draw(std::int64_t id, QueuedDraw::Kind kind, int balls) {
  if (!db_) return Status{EIO, "requeue: " + name_ + " is not open"};
  return teevend::requeue_draw(*db_, id, kind, balls);
}

Status Audit::ball_card_history(const std::string& card, int* balls, int* offline_today) {
  if (!db_) {
    Status st = open_database();
    if (!st.ok()) return st;
  }
  return teevend::ball_card_history(*db_, card, local_day(now_ms_()), balls, offline_today);
}

Status Audit::unqueue(std::int64_t id) {
  if (!db_) return Status{EIO, "unqueue: " + name_ + " is not open"};
  return remove_from_outbox(*db_, id);
}

void Audit::commit() {
  // A request in progress is written when it is done; what came before it
  // is not held up for it.
  if (request_) return;
  if (!db_) {
    Status st = open_database();
    if (!st.ok()) {
      failed(st);
      return;
    }
  }
  std::string today = local_day(now_ms_());
  if (retention_day_ != today) {
    Status st = remove_old_days(today);
    if (!st.ok()) {
      tell_("audit: " + st.what + "; old events were not removed");
      retention_day_ = today;  // tried again tomorrow, not at every scan
    }
  }
  if (pending_.empty()) return;
  Status st = write_pending();
  if (st.code == EBADMSG) {
    // Corrupt: moved aside; the events go to a new database.
    move_aside(st.what);
    st = open_database();
    if (st.ok()) st = write_pending();
  } else if (!st.ok() && st.code != ENOSPC && st.code != EFBIG && st.code != EBUSY) {
    db_.reset();  // opened again at the next write
  }
  if (!st.ok()) {
    failed(st);
    return;
  }
  pending_.clear();
  unfolded_ = true;
  if (failing_) {
    tell_("audit: the events are written again");
    failing_ = false;
  }
  dropped_told_ = false;
}

void Audit::fold_log() {
  if (!db_ || !unfolded_) return;
  // A reader's snapshot may hold some of the log back; the rest comes at
  // the next idle prompt. A failure leaves the events in the log, as safe.
  bool whole = false;
  if (db_->checkpoint(&whole).ok() && whole) unfolded_ = false;
}

}  // namespace teevend
