/*
 * Wraps SQLite's C interface so that result codes come back as Status values, all made by
 * sqlite_status. Database::open creates the connection, and prepare hands out Statements that use
 * the same connection. A Statement is bound, stepped until no row is left, and reset before it is
 * bound again. A failed bind is held in the Statement and comes out of the next step().
 * Transactions are plain SQL sent through exec, while backup_to opens a second connection of its
 * own for the copy.
 */
#include "platform/sqlite.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstring>

#include "platform/sql_text.h"

namespace teevend {
namespace {

int errno_for(int rc) {
  // The low byte is the primary code; extended codes add detail above it. SQLITE_IOERR_WRITE is
  // 778, and 778 & 0xff is 10, SQLITE_IOERR, which ends as EIO.
  switch (rc & 0xff) {
    case SQLITE_FULL:
      return ENOSPC;
    case SQLITE_READONLY:
      return EROFS;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return EBADMSG;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return EBUSY;
    case SQLITE_CANTOPEN:
      return ENOENT;
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return EACCES;
    case SQLITE_NOMEM:
      return ENOMEM;
    default:
      return EIO;
  }
}

// A write that failed (SQLITE_IOERR_WRITE, or a truncate that grows a file)
// because the file would grow beyond the file-size limit: its errno is
// EFBIG. SQLite keeps the errno of each file's last failed call; the write
// that failed may be the main file's or its write-ahead log's.
bool refused_for_size(sqlite3* db, int rc) {
  if (rc != SQLITE_IOERR_WRITE && rc != SQLITE_IOERR_TRUNCATE) return false;
  if (sqlite3_system_errno(db) == EFBIG) return true;
  int err = 0;
  sqlite3_file* log = nullptr;
  // The handle is that of the rollback journal or of the write-ahead log. Its pMethods is null
  // while that file is not open, so it is tested before the call through it.
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) == SQLITE_OK &&
      log != nullptr && log->pMethods != nullptr &&
      log->pMethods->xFileControl(log, SQLITE_FCNTL_LAST_ERRNO, &err) == SQLITE_OK &&
      err == EFBIG) {
    return true;
  }
  err = 0;
  return sqlite3_file_control(db, "main", SQLITE_FCNTL_LAST_ERRNO, &err) == SQLITE_OK &&
         err == EFBIG;
}

}  // namespace

Status sqlite_status(sqlite3* db, int rc, const std::string& op, const std::string& name) {
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return Status::Ok();
  // sqlite3_errmsg tells of the connection's latest call, so this must run before another call on
  // db replaces the text. Without a connection the text comes from rc alone.
  std::string text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  int code = errno_for(rc);
  // A write the file-size limit (ulimit -f) refused: a full disk in all but
  // its name, and said so.
  if (db != nullptr && refused_for_size(db, rc)) {
    code = EFBIG;
    text += std::string(" (") + std::strerror(EFBIG) + ": the file-size limit is reached)";
  }
  return Status{code, op + " " + name + ": " + text};
}

Statement::~Statement() {
  sqlite3_finalize(stmt_);
}

Statement& Statement::bind(int i, std::int64_t v) {
  int rc = sqlite3_bind_int64(stmt_, i, v);
  // Only the first failure is kept, so binds can be chained unchecked and step() still tells which
  // error came first.
  if (rc != SQLITE_OK && bind_error_.ok()) bind_error_ = sqlite_status(db_, rc, "bind", name_);
  return *this;
}

Statement& Statement::bind(int i, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may be gone by the time of
  // step(). A view whose data() is null binds NULL, not an empty text.
  int rc = sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK && bind_error_.ok()) bind_error_ = sqlite_status(db_, rc, "bind", name_);
  return *this;
}

Statement& Statement::bind(int i, const std::optional<std::string>& v) {
  return v ? bind(i, std::string_view(*v)) : bind_null(i);
}

Statement& Statement::bind_null(int i) {
  int rc = sqlite3_bind_null(stmt_, i);
  if (rc != SQLITE_OK && bind_error_.ok()) bind_error_ = sqlite_status(db_, rc, "bind", name_);
  return *this;
}

Status Statement::step(bool* row) {
  *row = false;
  // Stops before the statement runs, since a parameter whose bind failed would not hold the
  // caller's value.
  if (!bind_error_.ok()) return bind_error_;
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) {
    *row = true;
    return Status::Ok();
  }
  if (rc == SQLITE_DONE) return Status::Ok();
  // A statement that only reads failed to read; any other failed to write.
  Status st = sqlite_status(db_, rc, sqlite3_stmt_readonly(stmt_) != 0 ? "read" : "write", name_);
  // Reset only once the Status holds the error text. This ends the failed run; the bindings stay.
  sqlite3_reset(stmt_);
  return st;
}

// Rows that do come are stepped over and dropped.
Status Statement::run() {
  bool row = true;
  while (row) {
    Status st = step(&row);
    if (!st.ok()) return st;
  }
  return Status::Ok();
}

void Statement::reset() {
  // The result is ignored because it only repeats the last step's error, which step() has returned
  // already. A reset keeps the bindings, hence the separate clearing; a parameter not bound again
  // is then NULL.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  bind_error_ = Status::Ok();
}

std::int64_t Statement::column_int(int i) const {
  return sqlite3_column_int64(stmt_, i);
}

std::string Statement::column_text(int i) const {
  // The text is fetched before its length: this call may convert the value, and
  // sqlite3_column_bytes then counts the converted form. NULL gives an empty string, which only
  // column_null tells from an empty text.
  const unsigned char* p = sqlite3_column_text(stmt_, i);
  if (p == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(p),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
}

bool Statement::column_null(int i) const {
  return sqlite3_column_type(stmt_, i) == SQLITE_NULL;
}

Status Database::open(const std::string& name, Mode mode, int busy_ms,
                      std::unique_ptr<Database>* out) {
  // Extended codes are needed by refused_for_size, which compares rc with two of them.
  int flags = SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_EXRESCODE;
  switch (mode) {
    case Mode::read_only:
      flags |= SQLITE_OPEN_READONLY;
      break;
    case Mode::read_write:
      flags |= SQLITE_OPEN_READWRITE;
      break;
    case Mode::create:
      flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
      break;
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Status st = sqlite_status(db, rc, "open", name);
    // A failed open usually still yields a connection, which holds the error text and must be
    // closed; closing null does nothing.
    sqlite3_close(db);
    return st;
  }
  sqlite3_busy_timeout(db, busy_ms);
  out->reset(new Database(db, name, mode == Mode::read_only));
  return Status::Ok();
}

Database::~Database() {
  // With a Statement still alive, close_v2 puts off the real close until the last one is
  // finalized, so either may be destroyed first.
  sqlite3_close_v2(db_);
}

Status Database::exec(std::string_view sql) {
  return exec(sql, read_only_ ? "read" : "write");
}

Status Database::exec(std::string_view sql, const std::string& op) {
  // sqlite3_exec needs a closing null byte, which a string_view does not promise.
  std::string text(sql);
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  return sqlite_status(db_, rc, op, name_);
}

Status Database::begin(Begin how) {
  return begin(how, read_only_ ? "read" : "write");
}

Status Database::begin(Begin how, const std::string& op) {
  // With BEGIN IMMEDIATE a lock held elsewhere shows here as EBUSY; with a plain BEGIN it shows at
  // a later statement.
  return exec(how == Begin::immediate ? "BEGIN IMMEDIATE" : "BEGIN", op);
}

Status Database::commit() {
  return exec("COMMIT");
}

Status Database::commit(const std::string& op) {
  return exec("COMMIT", op);
}

Status Database::rollback() {
  return exec("ROLLBACK");
}

Status Database::prepare(std::string_view sql, std::unique_ptr<Statement>* out) {
  sqlite3_stmt* stmt = nullptr;
  // Only the first statement in sql is compiled; with no tail pointer passed, text after it is
  // ignored.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    Status st = sqlite_status(db_, rc, "read", name_);
    sqlite3_finalize(stmt);
    return st;
  }
  out->reset(new Statement(db_, stmt, name_));
  return Status::Ok();
}

Status Database::query_int(std::string_view sql, std::int64_t* out) {
  *out = 0;
  std::unique_ptr<Statement> stmt;
  Status st = prepare(sql, &stmt);
  if (!st.ok()) return st;
  bool row = false;
  st = stmt->step(&row);
  if (!st.ok()) return st;
  if (row) *out = stmt->column_int(0);
  return Status::Ok();
}

void Database::keep_log_at_close() {
  sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

Status Database::checkpoint(bool* whole) {
  int log = 0, folded = 0;
  // A passive checkpoint can succeed without finishing: 120 frames in the log with 80 folded gives
  // an ok Status and `*whole` false. Without a write-ahead log both counts are set to -1, so they
  // match and `*whole` is true.
  int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &folded);
  *whole = rc == SQLITE_OK && folded == log;
  return sqlite_status(db_, rc, "checkpoint", name_);
}

Status Database::backup_to(const std::string& dest) {
  sqlite3* out = nullptr;
  int rc = sqlite3_open_v2(
      dest.c_str(), &out,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_EXRESCODE,
      nullptr);
  if (rc != SQLITE_OK) {
    Status st = sqlite_status(out, rc, "open", dest);
    sqlite3_close(out);
    return st;
  }
  sqlite3_backup* backup = sqlite3_backup_init(out, "main", db_, "main");
  if (backup == nullptr) {
    // sqlite3_backup_init leaves its error in the destination connection, so the text is taken
    // from out, not db_.
    Status st = sqlite_status(out, sqlite3_errcode(out), "back up " + name_ + " to", dest);
    sqlite3_close(out);
    return st;
  }
  // Every page in one step: one read transaction, one snapshot.
  rc = sqlite3_backup_step(backup, -1);
  // Called whatever the step gave, because it frees the backup. Its result replaces rc only after
  // SQLITE_DONE: a step stopped by SQLITE_BUSY or SQLITE_LOCKED is not reported by finish, so that
  // rc must be kept.
  int finished = sqlite3_backup_finish(backup);
  if (rc == SQLITE_DONE) rc = finished;
  // The copy is one file on its own, without a write-ahead log, readable
  // where nothing may be written beside it.
  if (rc == SQLITE_OK)
    rc = sqlite3_exec(out, platform_sql::one_file_copy, nullptr, nullptr, nullptr);
  Status st = sqlite_status(out, rc, "back up " + name_ + " to", dest);
  int closed = sqlite3_close(out);
  // A close error counts only when nothing failed earlier, so the first cause is the one told.
  if (st.ok() && closed != SQLITE_OK) st = sqlite_status(nullptr, closed, "close", dest);
  return st;
}

std::int64_t Database::last_insert_rowid() const {
  return sqlite3_last_insert_rowid(db_);
}

}  // namespace teevend
