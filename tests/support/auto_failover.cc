/*
 * Builds a live pg_auto_failover pair for a test, breaks and restarts its nodes on request, and
 * tears it down. The constructor does the work in a fixed order: folder, watcher, monitor, node_a
 * alone, then node_b as its standby, and it returns once the monitor reports the pair formed.
 * Programs are forked as the servers' user, and their pids in monitor_ and nodes_ decide what may
 * be killed, restarted or noted for the watcher. SQL goes through short-lived connections over the
 * Unix sockets, while state() and wait_for() ask the monitor how far a failover has come.
 */
#include "tests/support/auto_failover.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>

#include "platform/clock.h"
#include "registry/registry.h"
#include "tests/sql_text.h"
#include "tests/support/child.h"
#include "tests/support/postgres.h"

namespace teevend::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kAutoctl[] = "/usr/bin/pg_autoctl";
// The engine is built for this server's version.
constexpr char kServerBin[] = "/usr/lib/postgresql/15/bin";
// 30 s, added to monotonic_ns() at each connect and each query to give that call its own deadline.
constexpr std::int64_t kQueryNs = 30'000'000'000;

// The monitor's checks (test_sql::monitor_settings) are quick for the
// tests: a node that does not answer for 2 s is unhealthy; the standby is
// promoted 5 s after its primary was told to demote, which a primary that
// can reach neither the monitor nor its standby does by itself after 3 s
// (the keeper's network_partition_timeout), so that two primaries never write.
constexpr char kNetworkPartitionS[] = "3";

// The watcher: as in tests/support/postgres.cc, a shell on the reading end
// of a pipe whose one writing end this process holds. When the pipe closes
// without "stopped", it kills each service's process group (the ids in
// the folder's *.pgid files) and removes the folder. $1 is the folder.
constexpr char kWatcher[] =
    "read -r word\n"
    "[ \"$word\" = stopped ] && exit 0\n"
    "for f in \"$1\"/*.pgid; do [ -f \"$f\" ] && /bin/kill -s KILL -- \"-$(cat \"$f\")\"; done\n"
    "sleep 1\n"
    "exec rm -rf \"$1\"\n";

// 32 random hexadecimal digits.
std::string random_password() {
  // Eight rounds of 16 bits give 8 x 4 = 32 digits. The zero padding keeps the length fixed: 0x2b
  // becomes "002b". part holds four digits and the terminating zero.
  std::random_device random;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    char part[5];
    std::snprintf(part, sizeof part, "%04x", random() & 0xffff);
    out += part;
  }
  return out;
}

// Sets `role`'s password (hexadecimal digits only: nothing to quote).
std::string password_sql(const std::string& role, const std::string& password) {
  return with_value(with_identifier(test_sql::set_password, "role", role), "password", password);
}

// A TCP port on 127.0.0.1 that is free now.
int free_port() {
  // The port in addr is left 0, so bind() lets the kernel choose a free one and getsockname()
  // reads back which. It comes in network byte order, hence ntohs() on return.
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd.get() < 0 || bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("no free port on 127.0.0.1");
  }
  return ntohs(addr.sin_port);
}

// The mode 0600 counts only when the file is created here; a file that exists keeps its owner and
// mode, as the configuration files made by initdb do. A short write is a failure too, and the
// descriptor is closed before the throw.
void write_text(const std::string& path, const std::string& text, bool append) {
  int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0600);
  bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (fd >= 0) ::close(fd);
  if (!ok) throw std::runtime_error("cannot write " + path);
}

// Ends the child `pid` (a pg_autoctl run, the leader of its group) with
// SIGTERM, which stops its server; SIGKILL of the group after 60 s.
void end_group(pid_t pid) {
  ::kill(pid, SIGTERM);
  // SIGTERM goes to the leader alone, which then shuts its server down in order. Up to 3000 polls
  // of 20 ms make the 60 s; the last waitpid() reaps the leader after SIGKILL, so no zombie keeps
  // the pid.
  int status = 0;
  for (int waited = 0; waited < 60000; waited += 20) {
    if (waitpid(pid, &status, WNOHANG) == pid) return;
    sleep_ms(20);
  }
  ::kill(-pid, SIGKILL);
  waitpid(pid, &status, 0);
}

}  // namespace

// Both programs must be executable: pg_autoctl runs the services, and make_cluster() calls initdb
// from kServerBin.
bool AutoFailover::installed() {
  return access(kAutoctl, X_OK) == 0 &&
         access((std::string(kServerBin) + "/initdb").c_str(), X_OK) == 0;
}

// server_user_for() decides whom the services run as; a negative uid_ means that no chown or
// setuid is done anywhere in this class.
AutoFailover::AutoFailover() : dir_(fs::temp_directory_path().string(), "teevend-pg-failover") {
  bin_ = kServerBin;
  const ServerUser user = server_user_for(dir_.path());
  uid_ = user.uid;
  gid_ = user.gid;
  // These are the folders the services write to as their own user: the sockets, and the three XDG
  // folders that spawn_autoctl() names in their environment.
  for (const char* sub : {"sock", "config", "data", "run"}) {
    std::string path = dir_.file(sub);
    if (mkdir(path.c_str(), 0700) != 0 ||
        (uid_ >= 0 && chown(path.c_str(), static_cast<uid_t>(uid_), static_cast<gid_t>(gid_)))) {
      throw std::runtime_error("cannot make " + path);
    }
  }
  // Started before the first service, so that there is no moment when a service runs unwatched. It
  // stands outside the try because nothing needs stopping if it fails.
  watch();
  try {
    // The engine's roles log in over TCP with these, from the password
    // file in the services' home.
    for (std::string* password : {&monitor_password_, &replication_password_}) {
      *password = random_password();
    }
    // libpq looks for .pgpass in HOME, which spawn_autoctl() sets to this folder. Each line is
    // host:port:database:user:password with * for anything. libpq ignores the file if group or
    // others can read it, so the 0600 of write_text() matters, as does giving it to the user that
    // reads it.
    const std::string pgpass = dir_.file(".pgpass");
    write_text(pgpass,
               "127.0.0.1:*:*:autoctl_node:" + monitor_password_ +
                   "\n127.0.0.1:*:*:pgautofailover_replicator:" + replication_password_ + "\n",
               false);
    if (uid_ >= 0 && chown(pgpass.c_str(), static_cast<uid_t>(uid_), static_cast<gid_t>(gid_))) {
      throw std::runtime_error("cannot give " + pgpass + " to the servers' user");
    }
    // All ports are settled before anything starts, since monitor_uri and the nodes' configuration
    // name them.
    monitor_port_ = free_port();
    for (int& port : ports_) port = free_port();
    make_cluster(dir_.file("monitor"), monitor_port_);
    run_autoctl({"create", "monitor", "--pgctl", bin_ + "/pg_ctl", "--pgdata", dir_.file("monitor"),
                 "--pgport", std::to_string(monitor_port_), "--hostname", "127.0.0.1", "--auth",
                 "scram-sha-256", "--no-ssl"},
                "monitor-create.log");
    // Set between create and run, so that the service finds it on its first start.
    run_autoctl({"config", "set", "--pgdata", dir_.file("monitor"), "postgresql.listen_addresses",
                 "127.0.0.1"},
                "monitor-create.log");
    monitor_ = start_service(dir_.file("monitor"), "monitor.log");
    note_groups();
    // The monitor answers once its service has started its server.
    std::string last;
    // A pass that fails anywhere starts again from the connection, so the statements must bear
    // being run twice. waited adds up the sleeps alone, not the time spent connecting; the loop
    // gives up on the failure at which it has passed 30000.
    for (int waited = 0;; waited += 50) {
      std::unique_ptr<PgConnection> conn;
      Status st = PgConnection::connect({monitor_conninfo(), "teevend-test"},
                                        monotonic_ns() + kQueryNs, &conn);
      PgRows rows;
      if (st.ok()) {
        // No password is needed to get in here, as local connections are trusted. The one set now
        // is for autoctl_node, the role the nodes register with, so it has to be in place before
        // the first node is created.
        st = conn->query("test", password_sql("autoctl_node", monitor_password_), {},
                         monotonic_ns() + kQueryNs, &rows);
      }
      if (st.ok()) {
        for (const std::string& setting : sql_statements(test_sql::monitor_settings)) {
          if (st.ok()) st = conn->query("test", setting, {}, monotonic_ns() + kQueryNs, &rows);
        }
        // The reload comes last, once every setting has been accepted, so that the running server
        // takes them all up together.
        if (st.ok()) {
          st = conn->query("test", test_sql::reload_settings, {}, monotonic_ns() + kQueryNs, &rows);
        }
        if (st.ok()) break;
      }
      last = st.what;
      if (waited > 30000) throw std::runtime_error("the monitor does not answer: " + last);
      sleep_ms(50);
    }
    // Carries no password: libpq takes it from .pgpass, whose autoctl_node line matches this host
    // and user. This keeps it out of the command line and the logs.
    const std::string monitor_uri =
        "postgres://autoctl_node@127.0.0.1:" + std::to_string(monitor_port_) +
        "/pg_auto_failover?sslmode=disable";
    // The nodes are made strictly one after the other. node_b can be created only when the monitor
    // already knows node_a as a running single node, since it is copied from it.
    for (int node = 0; node < kNodes; ++node) {
      const std::string pgdata = dir_.file(node_name(node));
      // The standby's folder is copied from the primary by the engine.
      if (node == 0) make_cluster(pgdata, ports_[node]);
      run_autoctl({"create",     "postgres",
                   "--pgctl",    bin_ + "/pg_ctl",
                   "--pgdata",   pgdata,
                   "--pgport",   std::to_string(ports_[node]),
                   "--pghost",   dir_.file("sock"),
                   "--listen",   "127.0.0.1",
                   "--hostname", "127.0.0.1",
                   "--username", kAdmin,
                   "--dbname",   "postgres",
                   "--name",     node_name(node),
                   "--monitor",  monitor_uri,
                   "--auth",     "scram-sha-256",
                   "--no-ssl"},
                  node_name(node) + "-create.log");
      run_autoctl({"config", "set", "--pgdata", pgdata, "timeout.network_partition_timeout",
                   kNetworkPartitionS},
                  node_name(node) + "-create.log");
      // What it follows a primary with, once it is a standby.
      run_autoctl(
          {"config", "set", "--pgdata", pgdata, "replication.password", replication_password_},
          node_name(node) + "-create.log");
      // Started only after both config commands, so the service's first run already has the
      // timeout and the replication password. The groups are noted right after it, which brings
      // the new pid under the watcher.
      nodes_[node] = start_service(pgdata, node_name(node) + ".log");
      note_groups();
      if (node == 0) {
        // The empty second entry makes wait_for() leave node_b out, which does not exist yet.
        if (!wait_for({"single/single", ""}, 60000)) {
          throw std::runtime_error("node_a is not the single primary: " + state(0));
        }
        // The role the standby copies and follows node_a with, a superuser.
        set_password(0, "pgautofailover_replicator", replication_password_);
      }
    }
    if (!wait_for({"primary/primary", "secondary/secondary"}, 60000)) {
      throw std::runtime_error("the pair does not form: " + state(0) + ", " + state(1));
    }
    // Done on node_a once the pair stands, so the owner role reaches the standby by replication
    // instead of being made twice.
    query(0, "postgres", with_identifier(test_sql::make_owner, "owner", PostgresServer::kOwner));
  } catch (const std::exception& e) {
    // A constructor that throws gets no destructor call, so the services are stopped here, nodes
    // before the monitor. logs() is read now because the folder goes away with the object.
    for (pid_t& pid : nodes_) stop_service(pid);
    stop_service(monitor_);
    throw std::runtime_error(std::string(e.what()) + "\n" + logs());
  }
}

AutoFailover::~AutoFailover() {
  // The nodes first, so that the monitor sees no failure.
  for (pid_t& pid : nodes_) stop_service(pid);
  // "stopped" is written after the last service has ended: it makes the watcher exit at once,
  // without killing groups or removing the folder.
  stop_service(monitor_);
  (void)!::write(watcher_.get(), "stopped\n", 8);
}

// Takes the pid by reference and sets it to -1, so a second call does nothing. The guard matters:
// kill() with -1 would signal every process this user may signal.
void AutoFailover::stop_service(pid_t& pid) {
  if (pid <= 0) return;
  end_group(pid);
  pid = -1;
}

void AutoFailover::watch() {
  int fds[2];
  // Close-on-exec keeps the writing end out of the programs started later. If one of them held it,
  // the pipe would stay open after this process ended and the watcher would never wake.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe for the watcher");
  UniqueFd read_end(fds[0]);
  watcher_.reset(fds[1]);
  // The arguments are built before the fork, so the child only has to pass them on. The "sh"
  // becomes $0 of the script and the folder $1.
  std::vector<std::string> args = {"/bin/sh", "-c", kWatcher, "sh", dir_.path()};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    // A session of its own keeps the watcher out of reach of signals sent to the test's process
    // group or terminal, such as an interrupt from the keyboard.
    if (setsid() < 0) _exit(1);
    // The second fork lets the middle process exit at once. The watcher is then no child of the
    // test, so nobody here has to wait for it, and the waitpid() below returns quickly.
    pid_t watcher = fork();
    if (watcher != 0) _exit(watcher < 0 ? 1 : 0);
    // The pipe becomes standard input, where the script's read waits. dup2() gives a copy without
    // close-on-exec, so this one survives the exec.
    if (dup2(read_end.get(), 0) < 0) _exit(126);
    int null_fd = ::open("/dev/null", O_WRONLY);
    if (null_fd < 0 || dup2(null_fd, 1) < 0 || dup2(null_fd, 2) < 0) _exit(126);
    // Closes null_fd and anything else inherited from the test, so that the long-lived shell holds
    // no file or socket of it open.
    close_range(3, ~0U, 0);
    // A signal mask passes through exec; it is emptied so that signals blocked in the test are not
    // blocked in the shell.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Status 0 says that setsid() and the second fork worked, as the middle process exits before the
  // shell is executed.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("the watcher did not start");
  }
}

// Called after each start or kill, so that the files match what runs. A service's pid is also its
// group id, since it leads its group. The file of a node that is not running is removed, or the
// watcher might later signal a group that has taken over the number.
void AutoFailover::note_groups() {
  write_text(dir_.file("monitor.pgid"), std::to_string(monitor_) + "\n", false);
  for (int node = 0; node < kNodes; ++node) {
    if (nodes_[node] > 0) {
      write_text(dir_.file(node_name(node) + ".pgid"), std::to_string(nodes_[node]) + "\n", false);
    } else {
      ::unlink(dir_.file(node_name(node) + ".pgid").c_str());
    }
  }
}

// Runs initdb to its end and then writes the server's configuration. The server is not started
// here; the pg_autoctl service does that. On failure the exception carries initdb.log, which
// logs() does not include.
void AutoFailover::make_cluster(const std::string& pgdata, int port) {
  // initdb as the servers' user, through pg_autoctl's environment.
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  std::string log = dir_.file("initdb.log");
  if (pid == 0) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    // The order is fixed: supplementary groups, then group, then user. After setuid() the process
    // is no longer root and could not change the other two.
    if (uid_ >= 0 && (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(gid_)) != 0 ||
                      setuid(static_cast<uid_t>(uid_)) != 0)) {
      _exit(126);
    }
    std::string initdb = bin_ + "/initdb";
    execl(initdb.c_str(), initdb.c_str(), "-D", pgdata.c_str(), "-A", "trust", "-U", kAdmin, "-E",
          "UTF8", "--locale=C", "--no-sync", "--no-instructions", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("initdb failed: " + read_file(log));
  }
  // Without the disk's flushes, as the other servers of the tests; with
  // full-page writes, which pg_rewind needs to make the old primary a
  // standby. Local connections only; the engine adds the host lines its own roles
  // need, on 127.0.0.1.
  write_text(pgdata + "/pg_hba.conf",
             "local all all trust\n"
             "local replication all trust\n",
             false);
  // Appended to what initdb wrote: when a setting appears twice in postgresql.conf, the last one
  // counts.
  write_text(pgdata + "/postgresql.conf",
             "port = " + std::to_string(port) +
                 "\nlisten_addresses = '127.0.0.1'\n"
                 "unix_socket_directories = '" +
                 dir_.file("sock") +
                 "'\n"
                 "max_connections = 40\nfsync = off\n",
             true);
}

// Forks and executes pg_autoctl without waiting for it; the caller owns the returned pid and must
// reap it. A failure in the child shows only as its exit status: 126 when the preparation failed,
// 127 when the exec did.
pid_t AutoFailover::spawn_autoctl(const std::vector<std::string>& args, const std::string& log_name,
                                  bool own_group) {
  std::string log = dir_.file(log_name);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    // Opened before the change of user and handed over with fchown(), so that the services' user
    // owns its log. Appending lets several commands, or a node's later runs, share one log.
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
      if (uid_ >= 0 && fchown(fd, static_cast<uid_t>(uid_), static_cast<gid_t>(gid_)) != 0)
        _exit(126);
      dup2(fd, 1);
      dup2(fd, 2);
    }
    if (uid_ >= 0 && (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(gid_)) != 0 ||
                      setuid(static_cast<uid_t>(uid_)) != 0)) {
      _exit(126);
    }
    // The whole environment of the program, nothing is inherited from the test. HOME leads libpq
    // to .pgpass, the XDG folders keep pg_autoctl's own files inside this object's folder, and
    // PGHOST and PGUSER point its connections at the sockets and kAdmin.
    std::vector<std::string> env = {
        "HOME=" + dir_.path(),
        "XDG_CONFIG_HOME=" + dir_.file("config"),
        "XDG_DATA_HOME=" + dir_.file("data"),
        "XDG_RUNTIME_DIR=" + dir_.file("run"),
        "PATH=" + bin_ + ":/usr/bin:/bin",
        "PGHOST=" + dir_.file("sock"),
        "PGUSER=" + std::string(kAdmin),
        "LANG=C.UTF-8",
    };
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // execve() wants pointers to writable characters, which args cannot give as it is const. copy
    // must stay untouched once argv points into it.
    std::vector<std::string> copy = args;
    std::string program = kAutoctl;
    std::vector<char*> argv = {program.data()};
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0) dup2(null_fd, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Made in the child as well as in the parent, since either may run first. With one side alone,
    // a kill of the group could come before the group exists, or the program could start before it
    // leads one.
    if (own_group && setpgid(0, 0) != 0) _exit(126);
    close_range(3, ~0U, 0);
    execve(kAutoctl, argv.data(), envp.data());
    _exit(127);
  }
  // Also here, so that the group is there before anything is killed.
  if (own_group) setpgid(pid, pid);
  return pid;
}

// For commands that end by themselves; there is no time limit. The child stays in the test's own
// process group. Arguments, if given, must be at least two, as the message names the first two
// ("create monitor"); the log in it also holds earlier commands that used the same file.
void AutoFailover::run_autoctl(const std::vector<std::string>& args, const std::string& log_name) {
  pid_t pid = spawn_autoctl(args, log_name, false);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("pg_autoctl " + (args.empty() ? "" : args[0] + " " + args[1]) +
                             " failed (" + std::to_string(exit_code(status)) +
                             "): " + read_file(dir_.file(log_name)));
  }
}

pid_t AutoFailover::start_service(const std::string& pgdata, const std::string& log) {
  // A service leads a process group of its own, which holds its server.
  return spawn_autoctl({"run", "--pgdata", pgdata}, log, true);
}

// Signals the whole group, so the service cannot restart its server or shut it down in order.
// Returns when the server is gone too, or after 10 s of polling.
void AutoFailover::kill_node(int node) {
  pid_t pid = nodes_.at(node);
  if (pid <= 0) throw std::runtime_error(node_name(node) + " is not running");
  ::kill(-pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  // Marks the node as down: start_node() accepts it again, and stop_service() passes over it.
  nodes_[node] = -1;
  // Its server is no child of ours: gone once its socket's lock file is no
  // longer held (the postmaster's pid in it no process).
  const std::string lock = dir_.file("sock/.s.PGSQL." + std::to_string(ports_[node]) + ".lock");
  for (int waited = 0; waited < 10000; waited += 10) {
    // A killed postmaster leaves its lock file behind, so the file alone proves nothing. Its first
    // line is the pid, and atol() stops at the line's end: "4711\n..." gives 4711. Signal 0 sends
    // nothing and only asks whether that process exists; ESRCH means it does not.
    std::string text = read_file(lock);
    pid_t postmaster = static_cast<pid_t>(std::atol(text.c_str()));
    if (text == "<missing>" || postmaster <= 0 || (::kill(postmaster, 0) != 0 && errno == ESRCH))
      break;
    sleep_ms(10);
  }
  note_groups();
}

// Uses the same folder, port and log as before. It returns as soon as the service is forked; use
// wait_for() to learn when the node has joined again.
void AutoFailover::start_node(int node) {
  if (nodes_.at(node) > 0) throw std::runtime_error(node_name(node) + " runs already");
  nodes_[node] = start_service(dir_.file(node_name(node)), node_name(node) + ".log");
  note_groups();
}

// Does not use query(), whose exception quotes the statement and would put the password into the
// test's output.
void AutoFailover::set_password(int node, const std::string& role, const std::string& password) {
  // The service may be starting its server again: tried until it answers.
  // What fails is told without the statement, which holds the password.
  std::string last;
  // At most 601 tries, at 0, 50, ... 30000 ms of sleep; the first that succeeds returns.
  for (int waited = 0; waited <= 30000; waited += 50) {
    std::unique_ptr<PgConnection> conn;
    Status st = PgConnection::connect({node_conninfo(node, "postgres", kAdmin), "teevend-test"},
                                      monotonic_ns() + kQueryNs, &conn);
    PgRows rows;
    if (st.ok()) {
      st = conn->query("test", password_sql(role, password), {}, monotonic_ns() + kQueryNs, &rows);
    }
    if (st.ok()) return;
    last = st.what;
    sleep_ms(50);
  }
  throw std::runtime_error("cannot set the password of " + role + ": " + last);
}

std::string AutoFailover::monitor_conninfo() const {
  return "host=" + dir_.file("sock") + " port=" + std::to_string(monitor_port_) +
         " dbname=pg_auto_failover user=" + kAdmin;
}

// An error comes back as its text in parentheses, and a node the monitor has no state for as "".
// Neither equals a state such as "primary/primary", so wait_for() just keeps polling while the
// monitor is not ready.
std::string AutoFailover::state(int node) {
  std::unique_ptr<PgConnection> conn;
  Status st =
      PgConnection::connect({monitor_conninfo(), "teevend-test"}, monotonic_ns() + kQueryNs, &conn);
  PgRows rows;
  if (st.ok()) {
    st = conn->query("test", test_sql::node_state, {node_name(node)}, monotonic_ns() + kQueryNs,
                     &rows);
  }
  if (!st.ok()) return "(" + st.what + ")";
  if (rows.rows.empty() || rows.rows[0].empty() || !rows.rows[0][0]) return "";
  return *rows.rows[0][0];
}

// An empty entry in states means that node does not matter. The check comes before the sleep, so
// ms = 0 still asks once. Only the sleeps are counted: 60000 allows 1201 passes, however long each
// takes.
bool AutoFailover::wait_for(const std::array<std::string, kNodes>& states, int ms) {
  for (int waited = 0;; waited += 50) {
    bool all = true;
    for (int node = 0; node < kNodes; ++node) {
      if (!states[node].empty() && state(node) != states[node]) all = false;
    }
    if (all) return true;
    if (waited >= ms) return false;
    sleep_ms(50);
  }
}

// libpq pairs hosts and ports by position, so the one socket folder is listed twice: "host=S,S
// port=5001,5002". read-write makes it pass over a server that accepts no writes, so the same
// string leads to node_b after a failover.
std::string AutoFailover::conninfo(const std::string& db, const std::string& user) const {
  const std::string sock = dir_.file("sock");
  return "host=" + sock + "," + sock + " port=" + std::to_string(ports_[0]) + "," +
         std::to_string(ports_[1]) + " dbname=" + db + " user=" + user +
         " target_session_attrs=read-write";
}

// Has no target_session_attrs, so it also connects to a standby, which a test needs to look at
// one. A node outside 0 and 1 throws from at().
std::string AutoFailover::node_conninfo(int node, const std::string& db,
                                        const std::string& user) const {
  return "host=" + dir_.file("sock") + " port=" + std::to_string(ports_.at(node)) +
         " dbname=" + db + " user=" + user;
}

// Opens a connection for this call alone, so nothing set in a session lasts until the next one,
// and a killed node leaves no broken connection behind.
std::vector<std::vector<std::string>> AutoFailover::query(int node, const std::string& db,
                                                          const std::string& sql,
                                                          const PgParams& params,
                                                          const std::string& user) {
  std::unique_ptr<PgConnection> conn;
  Status st = PgConnection::connect({node_conninfo(node, db, user), "teevend-test"},
                                    monotonic_ns() + kQueryNs, &conn);
  PgRows rows;
  if (st.ok()) st = conn->query("test", sql, params, monotonic_ns() + kQueryNs, &rows);
  if (!st.ok()) throw std::runtime_error(st.what + " (" + sql + ")");
  std::vector<std::vector<std::string>> out;
  for (const auto& row : rows.rows) {
    std::vector<std::string> r;
    for (const auto& v : row) r.push_back(v.value_or("<null>"));
    out.push_back(std::move(r));
  }
  return out;
}

std::string AutoFailover::value(int node, const std::string& db, const std::string& sql) {
  return value_of(node, db, sql, {});
}

std::string AutoFailover::value_of(int node, const std::string& db, const std::string& sql,
                                   const PgParams& params) {
  auto rows = query(node, db, sql, params);
  if (rows.empty() || rows[0].empty()) return "<none>";
  return rows[0][0];
}

std::string AutoFailover::logs() const {
  std::string out;
  for (const char* name : {"monitor-create.log", "monitor.log", "node_a-create.log", "node_a.log",
                           "node_b-create.log", "node_b.log"}) {
    std::string text = read_file(dir_.file(name));
    // Keeps the end of a long log, where the failure usually is: of 10000 bytes, those from 6000
    // on.
    if (text.size() > 4000) text = "…" + text.substr(text.size() - 4000);
    out += std::string("== ") + name + "\n" + text + "\n";
  }
  return out;
}

}  // namespace teevend::testing
