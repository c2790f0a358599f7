#include "records/audit.h"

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
  return asked >= 1 && asked <= 4 && e.released[0] < asked;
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

void Audit::request(AuditKind kind, std::string token, int asked) {
  AuditEvent& e = add(kind);
  e.token = std::move(token);
  e.asked = asked;
  e.request = true;
  request_ = pending_.size() - 1;
}

void Audit::released(int hopper) {
  if (!request_ || hopper < 1 || hopper > 4) return;
  AuditEvent& e = pending_[*request_];
  ++e.released[0];
  ++e.released[hopper];
}

void Audit::request_done() {
  if (!request_) return;
  AuditEvent& e = pending_[*request_];
  if (!e.outcome) {
    int asked = e.asked.value_or(0);
    if (asked < 1 || asked > 4) {
      e.outcome = RequestEnd::none;
    } else if (e.released[0] >= asked) {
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

// Brings the schema up to kAuditSchemaVersion, a step a transaction, so that
// a stop in between leaves a database of one version or the next.
Status Audit::upgrade(Database& db) {
  std::int64_t version = 0;
  Status st = db.query_int("PRAGMA user_version", &version);
  if (!st.ok()) return st;
  for (const AuditUpgrade& step : kAuditUpgrades) {
    if (step.to <= version) continue;
    st = db.exec(std::string("BEGIN IMMEDIATE;") + step.sql +
                     "PRAGMA user_version=" + std::to_string(step.to) + "; COMMIT;",
                 "upgrade");
    if (!st.ok()) {
      (void)db.exec("ROLLBACK");
      return st;
    }
    version = step.to;
  }
  return Status::Ok();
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
  st = check_audit_version(*db);
  if (!st.ok()) return st;
  // WAL: a report reads while the station writes; synchronous FULL: a
  // commit is on the disk when it returns; a small cache, as the station
  // only appends.
  st = db->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA cache_size=-128;",
                "set up");
  if (!st.ok()) return st;
  db->keep_log_at_close();
  if (empty) {
    st = db->exec(std::string("BEGIN IMMEDIATE;") + kAuditSchema + "PRAGMA application_id=" +
                      std::to_string(kAuditApplicationId) + "; PRAGMA user_version=1; COMMIT;",
                  "create");
    if (!st.ok()) {
      (void)db->exec("ROLLBACK");  // the transaction is gone with the error, or goes now
      return st;
    }
  }
  st = upgrade(*db);
  if (!st.ok()) return st;
  // The last event id given before old days were removed: none is given twice.
  st = db->query_int(
      std::string("SELECT coalesce((SELECT value FROM meta WHERE key = '") + kMetaLastEvent +
          "'), 0)",
      &id_floor_);
  if (!st.ok()) return st;
  db_ = std::move(db);
  return Status::Ok();
}

Status Audit::remove_old_days(const std::string& today) {
  // The record keeps `days_` days: today and the days before it.
  std::string cutoff = local_day_before(now_ms_(), days_ - 1);
  std::unique_ptr<Statement> oldest;
  Status st = db_->prepare("SELECT min(day) FROM events", &oldest);
  if (!st.ok()) return st;
  std::unique_ptr<Statement> remove;
  st = db_->prepare("DELETE FROM events WHERE day = ?1", &remove);
  if (!st.ok()) return st;
  // A day at a time, each in a transaction of its own, so that a long-idle
  // station's first start does not hold the database for one huge delete.
  bool floor_kept = false;
  for (;;) {
    oldest->reset();
    bool row = false;
    st = oldest->step(&row);
    if (!st.ok()) return st;
    if (!row || oldest->column_null(0)) break;
    std::string day = oldest->column_text(0);
    oldest->reset();
    if (day >= cutoff) break;
    if (!floor_kept) {
      // The last id given is kept before any event goes, so that no id is
      // given twice (the registry keys on them), whatever goes.
      st = db_->exec(
          "INSERT INTO meta (key, value) SELECT 'last_event', max(coalesce((SELECT max(id) FROM "
          "events), 0), coalesce((SELECT value FROM meta WHERE key = 'last_event'), 0))"
          " WHERE true ON CONFLICT (key) DO UPDATE SET value = excluded.value");
      if (!st.ok()) return st;
      st = db_->query_int("SELECT value FROM meta WHERE key = 'last_event'", &id_floor_);
      if (!st.ok()) return st;
      floor_kept = true;
    }
    remove->reset();
    remove->bind(1, day);
    st = remove->run();
    if (!st.ok()) return st;
  }
  retention_day_ = today;
  return Status::Ok();
}

namespace {

// The insert of an event: every column of kEventColumns, bound in its order
// (?1 the id, ?2 the time, ...).
const std::string& insert_sql() {
  static const std::string sql = [] {
    std::string cols, values;
    for (std::size_t i = 0; i < kEventColumnCount; ++i) {
      if (i > 0) {
        cols += ", ";
        values += ", ";
      }
      cols += kEventColumns[i];
      values += "?" + std::to_string(i + 1);
    }
    return "INSERT INTO events (" + cols + ") VALUES (" + values + ")";
  }();
  return sql;
}

}  // namespace

Status Audit::write_pending() {
  std::unique_ptr<Statement> insert;
  Status st = db_->prepare(insert_sql(), &insert);
  if (!st.ok()) return st;
  st = db_->exec("BEGIN IMMEDIATE");
  if (!st.ok()) return st;
  // An event's id is never given twice in a record, also once old days (or
  // every event) were removed: the registry keys on it. Past the last id
  // given before (id_floor_), SQLite's next id is the next one.
  std::int64_t id = 0;
  if (id_floor_ > 0) {
    st = db_->query_int("SELECT coalesce(max(id), 0) FROM events", &id);
    if (!st.ok()) {
      (void)db_->exec("ROLLBACK");
      return st;
    }
    id = id < id_floor_ ? id_floor_ : 0;
  }
  for (const AuditEvent& e : pending_) {
    insert->reset();
    if (id > 0) {
      insert->bind(1, ++id);
    } else {
      insert->bind_null(1);
    }
    insert->bind(2, e.at_ms)
        .bind(3, zone_day(e.at_ms, e.utc_offset_s))
        .bind(4, audit_kind_name(e.kind));
    insert->bind(5, e.token);
    if (e.asked) {
      insert->bind(6, std::int64_t{*e.asked});
    } else {
      insert->bind_null(6);
    }
    for (int i = 0; i <= 4; ++i) {
      if (e.request) {
        insert->bind(7 + i, std::int64_t{e.released[i]});
      } else {
        insert->bind_null(7 + i);
      }
    }
    if (e.kind == AuditKind::hopper_timeout) {
      insert->bind(12, std::int64_t{e.hopper});
    } else {
      insert->bind_null(12);
    }
    if (e.outcome) {
      insert->bind(13, std::string_view(request_end_name(*e.outcome)));
    } else {
      insert->bind_null(13);
    }
    if (e.detail.empty()) {
      insert->bind_null(14);
    } else {
      insert->bind(14, e.detail);
    }
    insert->bind(15, std::int64_t{e.utc_offset_s});
    st = insert->run();
    if (!st.ok()) break;
  }
  if (st.ok()) st = db_->exec("COMMIT");
  if (st.ok() && id_floor_ > 0) id_floor_ = 0;  // the ids are past it now
  if (!st.ok()) (void)db_->exec("ROLLBACK");  // nothing of the batch stays; it is kept to retry
  return st;
}

void Audit::check_last_ticket(const std::string& log) {
  if (!db_) return;
  const std::vector<std::string> lines = record_lines(log);
  if (lines.empty()) return;
  const std::string& last = lines.back();
  std::int64_t starts = 0;
  Status st = db_->query_int("SELECT count(*) FROM events WHERE kind = 'start'", &starts);
  if (!st.ok() || starts < 2) return;  // a record begun now knows nothing of before
  std::unique_ptr<Statement> q;
  st = db_->prepare(
      "SELECT count(*) FROM events WHERE token = ?1 AND kind IN (" +
          sql_kinds(std::array{AuditKind::ticket_honoured, AuditKind::request_lost}) + ")",
      &q);
  if (!st.ok()) return;
  q->bind(1, last);
  bool row = false;
  if (!q->step(&row).ok() || !row || q->column_int(0) != 0) return;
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

std::optional<Audit::Lockout> Audit::lockout() {
  if (!db_ && !open_database().ok()) return std::nullopt;
  std::unique_ptr<Statement> q;
  if (!db_->prepare("SELECT key, value FROM meta WHERE key IN ('servcode_wrong',"
                    " 'servcode_locked_until')",
                    &q)
           .ok()) {
    return std::nullopt;
  }
  std::optional<Lockout> out;
  for (;;) {
    bool row = false;
    if (!q->step(&row).ok()) return std::nullopt;
    if (!row) break;
    if (!out) out = Lockout{};
    std::int64_t value = q->column_int(1);
    if (q->column_text(0) == kMetaServcodeWrong) {
      out->wrong = static_cast<int>(std::clamp<std::int64_t>(value, 0, 1'000'000));
    } else {
      out->left_ms = std::max<std::int64_t>(value - now_ms_(), 0);
    }
  }
  return out;
}

void Audit::keep_lockout(const Lockout& lockout) {
  Status st = db_ ? Status::Ok() : open_database();
  std::unique_ptr<Statement> q;
  if (st.ok()) {
    st = db_->prepare(
        "INSERT INTO meta (key, value) VALUES (?1, ?2)"
        " ON CONFLICT (key) DO UPDATE SET value = excluded.value",
        &q);
  }
  if (st.ok()) st = db_->exec("BEGIN IMMEDIATE");
  if (st.ok()) {
    q->bind(1, kMetaServcodeWrong).bind(2, std::int64_t{lockout.wrong});
    st = q->run();
  }
  if (st.ok()) {
    q->reset();
    q->bind(1, kMetaServcodeLockedUntil)
        .bind(2, lockout.left_ms > 0 ? now_ms_() + lockout.left_ms : 0);
    st = q->run();
  }
  if (st.ok()) st = db_->exec("COMMIT");
  if (!st.ok()) {
    if (db_) (void)db_->exec("ROLLBACK");
    if (!lockout_failing_) {
      tell_("audit: " + st.what +
            "; the service code's lock-out holds only until the station stops");
    }
    lockout_failing_ = true;
    return;
  }
  lockout_failing_ = false;
}

Status Audit::queue_claim(const std::string& ticket, int balls, std::int64_t at_ms,
                          std::int64_t* id) {
  return queue(kOutboxClaim, ticket, balls, at_ms, id);
}

Status Audit::queue_withdrawal(const std::string& ticket, std::int64_t at_ms) {
  return queue(kOutboxWithdraw, ticket, 0, at_ms, nullptr);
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
