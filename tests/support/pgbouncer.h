// A private PgBouncer in front of a private PostgreSQL server, for the
// registry's tests and the benchmark: Debian's pgbouncer in transaction mode,
// started in a temporary folder of its own (mode 0700) with its own
// configuration and its own auth file, reached only through a Unix socket
// in that folder (no TCP at all), reaching the server through the server's
// socket. Its clients log in with a password (SCRAM): a fresh one is set
// on the server for each login, the auth file holds its SCRAM secret as the
// server keeps it, and a password file in the folder gives libpq the
// password. It logs in to the server as each client's role, so that the
// server applies that role's own settings. When the tests run as root it runs as the server's user.
// It is stopped by its pid (SIGTERM) when the object goes, and also when the thread that started it
// ends without that (a crash, a kill).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/postgres.h"
#include "tests/support/scratch_dir.h"

namespace teevend::testing {

struct PoolerOptions {
  int pool_size = 4;          // server connections a role's pool may hold
  int max_client_conn = 100;  // client connections it takes at once
  // The folder to make the pooler's folder in; empty: the system's
  // temporary folder.
  std::string parent = "";
  // The folder where it looks for the server's socket; empty: the server's
  // own (one without a socket is a server that is down).
  std::string server_dir = "";
  // How long a client waits for a server session, and how long after a
  // failed log-in to the server it tries again (seconds; 0: its default).
  int query_wait_timeout = 0;
  int server_login_retry = 0;
  // Non-empty: the one role the pooler logs in to the server as, whoever
  // its client (one pool for them all; the server must let it in without a
  // password). Its clients are then the pooler's own logins, each with the
  // SCRAM secret of its password in the auth file (as a range has it),
  // none of them a role of the server.
  std::string pool_user = "";
};

class Pooler {
 public:
  // Started in front of database `db` of `server`, for the login roles
  // `users`; throws on failure.
  Pooler(PostgresServer& server, const std::string& db, const std::vector<std::string>& users,
         PoolerOptions options = {});
  ~Pooler();  // stopped
  Pooler(const Pooler&) = delete;
  Pooler& operator=(const Pooler&) = delete;

  // The connection string for `user` through the pooler (its password in
  // the folder's password file, none in the string).
  std::string conninfo(const std::string& user) const;
  pid_t pid() const { return pid_; }
  const std::string& dir() const { return dir_.path(); }
  // Its log, for a failure's message.
  std::string log() const;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::string db_;
};

}  // namespace teevend::testing
