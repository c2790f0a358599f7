// An embedded SQLite database: the audit record and the outbox live in one,
// beside the record files. This wrapper is the only code that talks to
// SQLite; SQLite's own file access stays behind it.
//
// Errors are Status values: `code` is an errno value chosen for what the
// database said (ENOSPC for a full disk, EFBIG for a write beyond the
// file-size limit, EROFS for a read-only file, EBADMSG for a file that is not
// a database or is corrupt, EBUSY for a lock held too long, EIO otherwise)
// and `what` is "<operation> <file>: <SQLite's text>", the operation what
// failed: "open", "read" (a query, or any statement on a database opened
// read-only), "write" (a statement that changes it), or the one the caller
// names.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/interface.h"
#include "platform/status.h"

struct sqlite3;
struct sqlite3_stmt;

namespace teevend {

// A prepared statement of one Database. Parameters are numbered from 1,
// columns from 0.
class Statement : public Interface {
 public:
  ~Statement() override;
  Statement& bind(int i, std::int64_t v);
  Statement& bind(int i, std::string_view v);
  Statement& bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
  Statement& bind(int i, const char* v) { return bind(i, std::string_view(v)); }
  Statement& bind(int i, const std::optional<std::string>& v);
  Statement& bind_null(int i);
  // One step: `*row` is true while a row is there to read, false when done.
  Status step(bool* row);
  // Runs a statement that returns no rows to its end.
  Status run();
  // Makes it ready to run again, its parameters cleared.
  void reset();
  std::int64_t column_int(int i) const;
  std::string column_text(int i) const;
  bool column_null(int i) const;

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt, std::string name)
      : db_(db), stmt_(stmt), name_(std::move(name)) {}
  sqlite3* db_;
  sqlite3_stmt* stmt_;
  std::string name_;
  Status bind_error_;
};

class Database : public Interface {
 public:
  enum class Mode {
    read_only,   // an existing file, never written
    read_write,  // an existing file
    create,      // created when missing
  };
  // Opens the database file `name` (never through a symlink). A busy
  // database is waited for at most `busy_ms` milliseconds.
  static Status open(const std::string& name, Mode mode, int busy_ms,
                     std::unique_ptr<Database>* out);
  ~Database() override;

  // Runs one or more statements that return no rows. A failure is told as
  // one of the operation `op` ("write", "upgrade"); without it, as a read
  // on a database opened read-only and as a write otherwise.
  Status exec(std::string_view sql);
  Status exec(std::string_view sql, const std::string& op);
  Status prepare(std::string_view sql, std::unique_ptr<Statement>* out);
  // A transaction: deferred (its snapshot taken at its first read) or
  // immediate (the write lock taken at once), then committed or rolled
  // back. A failure is told as exec tells it, or as one of `op`.
  enum class Begin { deferred, immediate };
  Status begin(Begin how = Begin::deferred);
  Status begin(Begin how, const std::string& op);
  Status commit();
  Status commit(const std::string& op);
  Status rollback();
  // The first column of the first row of `sql` as a whole number (0 when
  // there is no row).
  Status query_int(std::string_view sql, std::int64_t* out);
  std::int64_t last_insert_rowid() const;
  // Folds the write-ahead log into the database file as far as no reader
  // still reads from it (a passive checkpoint: it waits for nobody), so that
  // the file alone holds every transaction committed; `*whole` tells
  // whether it got all of them.
  Status checkpoint(bool* whole);
  // Copies the database, one consistent snapshot of it, into the new file
  // `dest` (a name that does not exist; never through a symlink) through
  // SQLite's online backup, in one step: a writer meanwhile is not held up.
  // The copy keeps no write-ahead log: it is one file, whole on its own.
  Status backup_to(const std::string& dest);
  // Closing leaves the write-ahead log to be folded in later (by the next
  // writer, as it grows), instead of folding it in with its flushes at the
  // close: a station's stop is not held up by them.
  void keep_log_at_close();
  const std::string& name() const { return name_; }

 private:
  Database(sqlite3* db, std::string name, bool read_only)
      : db_(db), name_(std::move(name)), read_only_(read_only) {}
  sqlite3* db_;
  std::string name_;
  bool read_only_;
};

// The Status for SQLite's result `rc` of `op` on the database `name`.
Status sqlite_status(sqlite3* db, int rc, const std::string& op, const std::string& name);

}  // namespace teevend
