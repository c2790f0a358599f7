// A private PostgreSQL server for the registry's tests and the benchmark: a
// throwaway cluster made with Debian's initdb and pg_ctl in a temporary
// folder (mode 0700), reached through a Unix socket in that folder, trusted
// there, and on request also over TCP with TLS on 127.0.0.1. When the tests run as root the cluster
// runs as an unprivileged user that exists (postgres, else nobody), which owns the folder (the
// temporary folder must let that user through). It is stopped and removed when the object goes,
// also after a failed test; it may be stopped and started again in between. When this process ends
// without that (a crash, an abort, a kill at a time-out), a watcher of the server's stops it at
// once and removes its folder.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pg.h"
#include "platform/posix.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/sql_places.h"

namespace teevend::testing {

class PostgresServer;

// The user a server of the tests runs as: when we are root, an unprivileged
// user that exists (postgres, else nobody), given the folder `dir` (mode
// 0700); otherwise we ourselves (uid and gid -1), the folder made 0700.
struct ServerUser {
  int uid = -1;
  int gid = -1;
};
ServerUser server_user_for(const std::string& dir);

struct PostgresOptions {
  // Each commit flushed to the disk, as a real server does; the tests'
  // servers skip the flushes.
  bool durable = false;
  int max_connections = 40;
  // The folder to make the cluster's folder in; empty: the system's
  // temporary folder.
  std::string parent = "";
  // A streaming standby of this running server instead of a cluster of its
  // own: copied from it with pg_basebackup, following it (primary_conninfo)
  // under the name `standby_name`.
  const PostgresServer* standby_of = nullptr;
  std::string standby_name = "standby";
  // Also over TCP on 127.0.0.1, at a port free when it is made (the same
  // for each start), with TLS on: the server's certificate and key (PEM
  // files, copied into the cluster's folder). The cluster's pg_hba.conf
  // trusts TCP logins from 127.0.0.1, with TLS or without.
  bool tcp = false;
  std::string tls_cert = "";
  std::string tls_key = "";
};

class PostgresServer {
 public:
  // The cluster's superuser, and the role that owns each registry database.
  static constexpr const char* kSuperuser = "teevend_admin";
  static constexpr const char* kOwner = "registry_owner";

  explicit PostgresServer(PostgresOptions options = {});  // made and started; throws on failure
  // The one server of this test program, with the default options: made at
  // its first use, stopped and removed when the program's tests end.
  static PostgresServer& shared();
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  void start();
  void stop();  // pg_ctl stop -m fast
  // As a crash ends it: pg_ctl stop -m immediate, or SIGKILL of the
  // postmaster (its sessions then end as they find it gone).
  void stop_now();
  void kill_postmaster();
  // A standby becomes a primary that writes: pg_ctl promote, waited for.
  void promote();
  bool running() const { return running_; }

  // The connection string for `user` to database `db`, through the socket.
  std::string conninfo(const std::string& db, const std::string& user = kSuperuser) const;
  // The same over TCP to 127.0.0.1 (options.tcp only), without sslmode.
  std::string tcp_conninfo(const std::string& db, const std::string& user = kSuperuser) const;
  int tcp_port() const { return tcp_port_; }
  const std::string& socket_dir() const { return dir_.path(); }
  // One of the server's programs (pg_dump, psql, ...), by its path.
  std::string program(const std::string& tool) const { return bin_ + "/" + tool; }

  // Runs `sql` on `db` as `user`; throws on an error. The rows as text
  // (NULL as "<null>").
  std::vector<std::vector<std::string>> query(const std::string& db, const std::string& sql,
                                              const PgParams& params = {},
                                              const std::string& user = kSuperuser);
  // The first column of the first row of `sql`.
  std::string value(const std::string& db, const std::string& sql,
                    const std::string& user = kSuperuser);
  // value() of a statement with parameters.
  std::string value_of(const std::string& db, const std::string& sql, const PgParams& params,
                       const std::string& user = kSuperuser);

  // A new database `db` owned by kOwner with the registry made in it by
  // `teevend-registry init` (the program at `registry_bin`), and the login
  // role `station_role` given exactly the GRANTs init printed and its time
  // limits (statement_timeout 6 s, client_connection_check_interval 500 ms).
  void make_registry(const std::string& db, const std::string& registry_bin,
                     const std::string& station_role = "station");

 private:
  // Runs a program of the server's as the cluster's user; throws when it fails.
  void run_tool(const std::string& tool, const std::vector<std::string>& args);
  // The cluster as pg_basebackup copies it from options_.standby_of, started.
  void make_standby();
  // pg_ctl stop -m immediate; false when that failed.
  bool kill_now() noexcept;
  // Starts the watcher that stops the server when this process is gone.
  void watch();

  PostgresOptions options_;
  TempDir dir_;
  std::string bin_;  // the folder of initdb and pg_ctl
  int uid_ = -1;     // the cluster's user when we are root
  int gid_ = -1;
  int tcp_port_ = 0;  // 0: no TCP
  bool running_ = false;
  // The writing end of the watcher's pipe: the only one.
  UniqueFd watcher_;
};

// Runs `sql` on database `db` as `user`, the rows as text; throws on an error.
using RunQuery = std::function<std::vector<std::vector<std::string>>(
    const std::string& db, const std::string& sql, const PgParams& params,
    const std::string& user)>;

// PostgresServer::make_registry on any server `query` reaches, whose
// superuser is PostgresServer::kSuperuser and where PostgresServer::kOwner
// exists: `owner_conninfo` reaches `db` there as kOwner.
void make_registry_with(const RunQuery& query, const std::string& owner_conninfo,
                        const std::string& db, const std::string& registry_bin,
                        const std::string& station_role = "station");

// The statement that makes the database `db`, owned by `owner`.
std::string create_database(const std::string& db, const std::string& owner);

}  // namespace teevend::testing
