// A PostgreSQL client connection: the shared ticket registry lives in a
// PostgreSQL database that every station of a range reaches. This wrapper is
// the only code that talks to libpq.
//
// Nothing here ever blocks without a deadline: the connection is made and
// every statement is sent and answered without blocking, waiting on the
// connection's socket until a monotonic deadline. The wait is one of two:
//   - on the station's thread (cancel_fd < 0) through wait_until_ready, so
//     that a stop signal ends it at once (StopRequested propagates and the
//     connection is dropped);
//   - on a worker thread (cancel_fd >= 0), whose signals stay blocked, a
//     plain poll that also ends when `cancel_fd` becomes readable.
// Statements take their values as parameters only ($1, $2, ...): no value is
// ever put into the text of a statement.
//
// Errors are Status values with the text "registry: <operation>: <what>" and
// a Fault (platform/status.h): timed_out when the deadline passed, cancelled
// when the cancel descriptor became readable, lost when the connection failed
// or was lost (it is then unusable), and by the server's SQLSTATE: refused
// when the server
// refuses this login or what it may do (class 28: a password or role
// refused; 42: a privilege, function or table missing; 3D, 3F: no such
// database or schema; also a log-in for which libpq had no password, and
// one that a pooler turned down as a broken link, 08P01: no such database,
// a password it does not take, unless it said it is full or cannot reach
// the server, which is an outage; a TLS set-up that does not check: a
// server certificate that the root certificate does not sign or that names
// another host, a root certificate or client key that cannot be read, a
// server without TLS where it is required),
// rejected when it refuses what was sent (22: a value it cannot store or an
// argument a function refused; 23: a rule of a table), read_only when no server
// that answers takes writes (each one target_session_attrs=read-write
// turned down was read-only, or a statement met a read-only server, 25006:
// a standby not yet promoted), outage for any other
// error (out of resources, a lock, a server starting or stopping), which
// passes. libpq's messages never hold a password; a
// connection string that is shown goes through mask_conninfo first.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/interface.h"
#include "platform/status.h"

struct pg_conn;

namespace teevend {

// `conninfo` (key/value or URI) as it may be shown or stored. libpq's own
// parser finds its secrets (password, sslpassword; in every form libpq
// takes, also in a connection string that its dbname holds): without one it
// is shown as written; with one, what libpq reads is written out anew in
// key/value form, each secret as "***". A string that libpq cannot read is
// not shown at all.
std::string mask_conninfo(std::string_view conninfo);

// The options libpq reads in `conninfo`, each (key, value), in libpq's
// order: only those the string sets. False when libpq cannot read it.
using ConninfoOptions = std::vector<std::pair<std::string, std::string>>;
bool conninfo_options(const std::string& conninfo, ConninfoOptions* out);

// True when libpq reads `conninfo` as a valid connection string or URI;
// false, with libpq's reason in `*why` (when given), otherwise.
bool conninfo_valid(const std::string& conninfo, std::string* why = nullptr);

// True when `conninfo` holds a password (or sslpassword) that is not empty,
// as libpq reads it; also when libpq cannot read it.
bool conninfo_has_password(const std::string& conninfo);

// How `conninfo` may be answered by a server other than the range's own: the
// first server it names that is reached over TCP without TLS checking the
// server's certificate and name (sslmode=verify-full), as "HOST over TCP with
// sslmode=MODE". A loopback address counts: any user of that machine may
// listen on a port the server left free; a Unix socket is the server's own
// folder. Empty when every server is reached through a Unix socket or with
// verify-full, and when libpq cannot read the string. libpq's environment
// (PGHOST, PGHOSTADDR, PGSSLMODE) counts as libpq reads it; a service file
// is not read (with `service` and no host given, the server is taken to be
// reached over TCP).
std::string unchecked_server(const std::string& conninfo);

// The values of a statement's parameters, as text; nullopt is NULL.
using PgParams = std::vector<std::optional<std::string>>;

// What one statement returned: its rows, each a column's text or nullopt
// for NULL; on an error the server's SQLSTATE ("23505", "42501", ...).
struct PgRows {
  std::vector<std::vector<std::optional<std::string>>> rows;
  std::string sqlstate;
};

class PgConnection : public Interface {
 public:
  struct Options {
    std::string conninfo;          // libpq's connection string or URI
    std::string application_name;  // how the server's views name this connection
    int cancel_fd = -1;            // >= 0: waits on a worker thread, ended by this descriptor
  };
  // Makes a connection, with TCP keepalives on, before the monotonic
  // deadline `deadline_ns`. It sends no server setting at start-up (a
  // pooler in transaction mode would refuse or drop it): what a session
  // needs is set per role, or per transaction (SET LOCAL).
  static Status connect(const Options& options, std::int64_t deadline_ns,
                        std::unique_ptr<PgConnection>* out);
  ~PgConnection() override;

  // Runs one statement `sql` with `params`, waiting for its answer until
  // `deadline_ns`; `op` names it in an error's text. The rows go to `*out`
  // (when given). After timed_out, cancelled or lost (and a stop) the
  // connection is broken and must be made anew.
  Status query(std::string_view op, const std::string& sql, const PgParams& params,
               std::int64_t deadline_ns, PgRows* out = nullptr);

  // The same as query, for a statement run again and again: prepared on
  // the server session once, then only its values are sent (no parse and
  // no plan each time). Works through a pooler in transaction mode too.
  Status query_prepared(std::string_view op, const std::string& sql, const PgParams& params,
                        std::int64_t deadline_ns, PgRows* out = nullptr);

  // Transaction control (BEGIN, COMMIT, ROLLBACK), run as query runs a
  // statement.
  Status begin(std::string_view op, std::int64_t deadline_ns);
  Status commit(std::string_view op, std::int64_t deadline_ns);
  Status rollback(std::string_view op, std::int64_t deadline_ns);

  // False once the connection is lost or left in the middle of a statement.
  bool usable() const;

  // The SCRAM-SHA-256 secret of `password` for the role `user`, as the
  // server keeps it, made here (libpq's PQencryptPasswordConn): the
  // password itself never goes to the server.
  Status scram_secret(const std::string& user, const std::string& password, std::string* out);

 private:
  explicit PgConnection(pg_conn* conn, int cancel_fd) : conn_(conn), cancel_fd_(cancel_fd) {}
  // Waits until the socket is ready or the deadline passes: ok, timed_out
  // or cancelled.
  Status wait(bool readable, bool writable, std::int64_t deadline_ns, std::string_view op);
  Status lost(std::string_view op);
  // Reads the answer of the statement sent.
  Status answer(std::string_view op, std::int64_t deadline_ns, PgRows* out);

  pg_conn* conn_;
  int cancel_fd_;
  bool broken_ = false;
  std::set<std::string> prepared_;  // the statements this session was given
};

}  // namespace teevend
