// A range's pair under pg_auto_failover, for the failover tests: a monitor
// and two nodes (node_a made first, the primary; node_b its standby), each a
// `pg_autoctl run` service with its PostgreSQL server, all in one temporary
// folder (mode 0700) of their own. The tests reach the servers through Unix
// sockets in that folder; the monitor and the nodes reach one another over
// TCP on 127.0.0.1 only, the engine's own roles alone, each with a random
// password (SCRAM) from a password file in the folder (but the health
// checks' role, which the engine trusts there and which can do nothing). Each server is made by
// initdb with kSuperuser and the registry's owner, as tests/support/postgres.h makes one. The
// monitor's checks are quick, so that a failed primary is failed over in seconds, and a primary
// that loses the monitor and its standby demotes itself before the monitor promotes the standby.
// When the tests run as root the services run as an unprivileged user (tests/support/postgres.h).
// Each service runs in a process group of its own, stopped when the object goes; a watcher kills
// the groups and removes the folder when this process ends without that.
#pragma once

#include <sys/types.h>

#include <array>
#include <string>
#include <vector>

#include "platform/pg.h"
#include "platform/posix.h"
#include "tests/support/scratch_dir.h"

namespace teevend::testing {

class AutoFailover {
 public:
  static constexpr int kNodes = 2;

  // True when pg_autoctl is installed (postgresql-15-auto-failover).
  static bool installed();

  // Made and started; returns once node_a is primary and node_b its
  // secondary. Throws on failure.
  AutoFailover();
  ~AutoFailover();
  AutoFailover(const AutoFailover&) = delete;
  AutoFailover& operator=(const AutoFailover&) = delete;

  static std::string node_name(int node) { return node == 0 ? "node_a" : "node_b"; }

  // As a crash of its machine ends it: SIGKILL of node's service and its
  // server, all at once.
  void kill_node(int node);
  // Its service started again as it was, with its folder as it was left.
  void start_node(int node);

  // The states the monitor holds for `node`: "reported/assigned".
  std::string state(int node);
  // Waits until every node's state is the one given ("primary/primary"),
  // at most `ms`; false when it was not.
  bool wait_for(const std::array<std::string, kNodes>& states, int ms);

  // The connection string for `user` to `db` that lists both nodes, node_a
  // first, and takes the one that writes (as `pg_autoctl show uri` gives,
  // over the sockets).
  std::string conninfo(const std::string& db, const std::string& user) const;
  // The same for one node alone.
  std::string node_conninfo(int node, const std::string& db, const std::string& user) const;

  // Runs `sql` on `db` of `node` as `user`; throws on an error. The rows as
  // text (NULL as "<null>").
  std::vector<std::vector<std::string>> query(int node, const std::string& db,
                                              const std::string& sql, const PgParams& params = {},
                                              const std::string& user = kAdmin);
  std::string value(int node, const std::string& db, const std::string& sql);
  // value() of a statement with parameters.
  std::string value_of(int node, const std::string& db, const std::string& sql,
                       const PgParams& params);

  // What the services wrote, for a failure's message.
  std::string logs() const;

 private:
  static constexpr const char* kAdmin = "teevend_admin";

  // Starts pg_autoctl with `args` as the servers' user, its output to the
  // folder's file `log`, in a process group of its own if `own_group`.
  pid_t spawn_autoctl(const std::vector<std::string>& args, const std::string& log, bool own_group);
  // Runs pg_autoctl with `args` to its end as the servers' user; throws
  // when it fails.
  void run_autoctl(const std::vector<std::string>& args, const std::string& log);
  // Starts `pg_autoctl run` for the server in `pgdata`, in a process group
  // of its own; its pid.
  pid_t start_service(const std::string& pgdata, const std::string& log);
  void stop_service(pid_t& pid);
  // A cluster by initdb in `pgdata`, on `port`, its socket in the folder.
  void make_cluster(const std::string& pgdata, int port);
  std::string monitor_conninfo() const;
  // ALTER ROLE `role` PASSWORD `password` on `node`.
  void set_password(int node, const std::string& role, const std::string& password);
  void watch();
  void note_groups();

  TempDir dir_;
  int uid_ = -1;
  int gid_ = -1;
  std::string bin_;
  std::string monitor_password_;      // autoctl_node's on the monitor
  std::string replication_password_;  // pgautofailover_replicator's on the nodes
  int monitor_port_ = 0;
  std::array<int, kNodes> ports_{};
  pid_t monitor_ = -1;
  std::array<pid_t, kNodes> nodes_{-1, -1};
  UniqueFd watcher_;
};

}  // namespace teevend::testing
