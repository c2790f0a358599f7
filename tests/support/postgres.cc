/*
 * Runs a private PostgreSQL server in a temporary folder for tests, using the installed programs
 * as child processes. The constructor starts a watcher process first, then initialises a cluster
 * or copies a primary, and starts the server. From there the running_ flag and the watcher's pipe
 * decide who stops the server: the destructor, or the watcher when the pipe closes without its
 * word. Queries go through fresh connections built from the connection strings here, and the
 * registry helpers build on those queries to set up a database, a station role and the registry's
 * schema.
 */
#include "tests/support/postgres.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "platform/posix.h"
#include "registry/registry.h"
#include "registry/sql_text.h"
#include "tests/sql_text.h"
#include "tests/support/child.h"

namespace teevend::testing {
namespace {

namespace fs = std::filesystem;

// 60 seconds, counted from now for the connection and again for the statement, so one query() call
// may take up to about two minutes.
constexpr std::int64_t kQueryNs = 60'000'000'000;

// The watcher of a server: a shell with the reading end of a pipe as its
// input, whose one writing end the test process holds. When the test process
// has stopped the server it writes "stopped" and the watcher ends. When the
// pipe closes without that word, the process is gone with the server still
// up: the watcher stops it at once and removes its folder. $1 is the folder,
// the rest the command that stops the server.
constexpr char kWatcher[] =
    "read -r word\n"
    "[ \"$word\" = stopped ] && exit 0\n"
    "dir=$1\n"
    "shift\n"
    "\"$@\"\n"
    "exec rm -rf \"$dir\"\n";

// The newest installed server's programs: /usr/lib/postgresql/<version>/bin.
std::string server_bin() {
  std::vector<std::pair<int, std::string>> found;
  // With an error code the iterator does not throw when the folder is absent: the loop sees no
  // entries, and the message below tells what to install.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    std::string bin = e.path().string() + "/bin";
    if (access((bin + "/initdb").c_str(), X_OK) != 0) continue;
    // The version goes first as a number, so that 16 ranks above 9; compared as text, "9" would
    // win.
    found.emplace_back(std::atoi(e.path().filename().c_str()), bin);
  }
  if (found.empty()) {
    throw std::runtime_error(
        "no PostgreSQL server under /usr/lib/postgresql (apt install postgresql; "
        "scripts/deps installs it)");
  }
  return std::max_element(found.begin(), found.end())->second;
}

// A TCP port on 127.0.0.1 that is free now.
int free_port() {
  // The address keeps port 0, for which the kernel picks a free port at bind; getsockname then
  // reads back which. The socket closes on return, which leaves the number for the server to bind.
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

// Quotes a value for a libpq connection string, where a quote or backslash inside quotes needs a
// backslash before it: it's becomes 'it\'s'. An empty value becomes '', which still counts as a
// value.
std::string quote_value(const std::string& v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

}  // namespace

// Run as root, this picks the user postgres, or else nobody, and hands it the folder, since that
// user must create files there. Run as anyone else, the result keeps its defaults and the callers,
// which test for uid >= 0, change no user.
ServerUser server_user_for(const std::string& dir) {
  ServerUser user;
  if (geteuid() == 0) {
    const passwd* pw = getpwnam("postgres");
    if (pw == nullptr) pw = getpwnam("nobody");
    if (pw == nullptr) throw std::runtime_error("no unprivileged user to run the server as");
    user.uid = static_cast<int>(pw->pw_uid);
    user.gid = static_cast<int>(pw->pw_gid);
    if (chown(dir.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
      throw std::runtime_error("chown " + dir);
    }
  }
  chmod(dir.c_str(), 0700);
  return user;
}

PostgresServer::PostgresServer(PostgresOptions options)
    : options_(options),
      dir_(options.parent.empty() ? fs::temp_directory_path().string() : options.parent,
           "teevend-pg") {
  bin_ = server_bin();
  // initdb and the server refuse to run as root.
  const ServerUser user = server_user_for(dir_.path());
  uid_ = user.uid;
  gid_ = user.gid;
  // Before any tool runs, so that a process that dies during initdb or later still has its folder
  // removed. It needs bin_, uid_ and gid_, which is why they are set first.
  watch();
  try {
    if (options_.standby_of != nullptr) {
      make_standby();
      // make_standby has started the server already. The owner role is not made here: it comes
      // with the copy of the primary, and a standby takes no writes.
      return;
    }
    // "trust" lets every local login in without a password, so the connection strings below carry
    // none.
    run_tool("initdb", {"-D", dir_.file("data"), "-A", "trust", "-U", kSuperuser, "-E", "UTF8",
                        "--locale=C", "--no-sync", "--no-instructions"});
    if (options_.tcp) {
      // Chosen once and kept in tcp_port_, so that a later stop and start comes back on the same
      // port and earlier connection strings still hold.
      tcp_port_ = free_port();
      for (const auto& [from, to] : {std::pair{options_.tls_cert, std::string("server.crt")},
                                     std::pair{options_.tls_key, std::string("server.key")}}) {
        if (from.empty()) continue;
        dir_.write(to, read_file(from));
        // PostgreSQL refuses a private key that others can read, and the server's user must be
        // able to open it, so both mode and owner are set on the copies.
        if (chmod(dir_.file(to).c_str(), 0600) != 0 ||
            (uid_ >= 0 && chown(dir_.file(to).c_str(), static_cast<uid_t>(uid_),
                                static_cast<gid_t>(gid_)) != 0)) {
          throw std::runtime_error("cannot give the server " + dir_.file(to));
        }
      }
    }
    start();
    query("postgres", with_identifier(test_sql::make_owner, "owner", kOwner));
  } catch (const std::exception&) {
    // No destructor runs: the server goes now, before its folder does.
    if (running_) kill_now();
    // The watcher gets no "stopped" here. Its pipe closes as the members go, so it runs its own
    // stop and removes what is left of the folder.
    throw;
  }
}

// Tries an orderly stop, then an immediate one. No exception leaves the destructor; a server that
// withstands both is left to the watcher.
PostgresServer::~PostgresServer() {
  bool down = true;
  try {
    if (running_) stop();
  } catch (const std::exception&) {
    down = kill_now();  // else the watcher tries again
  }
  // Seven letters and the newline that ends the shell's read make 8 bytes. Without them the
  // closing pipe tells the watcher to stop the server itself.
  if (down) (void)!::write(watcher_.get(), "stopped\n", 8);
}

namespace {

// Guards shared_server and the registered flag in shared().
std::mutex shared_mutex;
PostgresServer* shared_server = nullptr;

// Stops and removes the program's shared server when its tests end.
class SharedServerEnd : public ::testing::Environment {
 public:
  void TearDown() override {
    std::lock_guard<std::mutex> lock(shared_mutex);
    delete shared_server;
    shared_server = nullptr;
  }
};

}  // namespace

// Started at the first call, so a program that never asks for it pays nothing. The flag and the
// pointer are separate because TearDown clears the pointer alone: with repeated test runs the next
// call makes a new server without registering a second environment.
PostgresServer& PostgresServer::shared() {
  std::lock_guard<std::mutex> lock(shared_mutex);
  static bool registered = false;
  if (!registered) {
    ::testing::AddGlobalTestEnvironment(new SharedServerEnd);
    registered = true;
  }
  if (shared_server == nullptr) shared_server = new PostgresServer();
  return *shared_server;
}

void PostgresServer::watch() {
  int fds[2];
  // Close-on-exec matters for the writing end: a copy inherited by the server or another started
  // program would keep the pipe open after this process died, and the watcher would wait on.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe for the server's watcher");
  UniqueFd read_end(fds[0]);
  watcher_.reset(fds[1]);
  // It runs as we do, so that it may remove the folder wherever it is, and
  // stops the server as the server's user.
  std::vector<std::string> args = {"/bin/sh", "-c", kWatcher, "sh", dir_.path()};
  if (uid_ >= 0) {
    args.insert(args.end(), {"setpriv", "--reuid=" + std::to_string(uid_),
                             "--regid=" + std::to_string(gid_), "--clear-groups"});
  }
  // In the script $1 is the folder; after its shift, "$@" is this command, with the setpriv part
  // in front when there is a user to change to.
  args.insert(args.end(), {bin_ + "/pg_ctl", "stop", "-w", "-t", "60", "-m", "immediate", "-D",
                           dir_.file("data")});
  // These pointers lead into the strings of args, so args must not change from here to the exec.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    // In a session of its own and no child of ours: a kill of our process
    // group or of our children leaves it running.
    if (setsid() < 0) _exit(1);
    // The middle process exits at once, which lets the waitpid below return quickly and leaves the
    // watcher to be adopted by another process.
    pid_t watcher = fork();
    if (watcher != 0) _exit(watcher < 0 ? 1 : 0);
    if (dup2(read_end.get(), 0) < 0) _exit(126);
    int null_fd = ::open("/dev/null", O_WRONLY);
    if (null_fd < 0 || dup2(null_fd, 1) < 0 || dup2(null_fd, 2) < 0) _exit(126);
    // The fork also copied the pipe's writing end. If the watcher kept it open, its read would
    // never see the end of the pipe.
    close_range(3, ~0U, 0);
    // A signal mask survives exec, so signals blocked in the calling thread would stay blocked in
    // the shell and in pg_ctl.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Status 0 means that the session and the second fork worked; a failed exec in the watcher does
  // not show here.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("the server's watcher did not start");
  }
}

// Stops without a shutdown checkpoint, so the next start recovers from the write-ahead log. It
// reports failure by its result, because the destructor and the constructor's cleanup cannot let
// it throw.
bool PostgresServer::kill_now() noexcept {
  running_ = false;
  try {
    run_tool("pg_ctl", {"stop", "-w", "-t", "60", "-m", "immediate", "-D", dir_.file("data")});
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Runs one of the server's programs to its end, as the server's user when there is one. Its output
// is appended to a log named after the tool, which a failure's exception quotes together with the
// server's log.
void PostgresServer::run_tool(const std::string& tool, const std::vector<std::string>& args) {
  std::string log = dir_.file(tool + ".log");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    // Opened before the change of user and then handed over to that user.
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0) dup2(null_fd, 0);
    if (uid_ >= 0) {
      if (fd >= 0 && fchown(fd, static_cast<uid_t>(uid_), static_cast<gid_t>(gid_)) != 0)
        _exit(126);
      // Groups and gid come before the uid: after setuid the process no longer has the right to
      // change them.
      if (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(gid_)) != 0 ||
          setuid(static_cast<uid_t>(uid_)) != 0) {
        _exit(126);
      }
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    std::string path = bin_ + "/" + tool;
    std::vector<char*> argv = {path.data()};
    // execv takes pointers to non-const characters, hence a copy of the arguments.
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(tool + " failed (" + std::to_string(exit_code(status)) +
                             "): " + read_file(log) + read_file(dir_.file("server.log")));
  }
}

void PostgresServer::make_standby() {
  const PostgresServer& primary = *options_.standby_of;
  run_tool("pg_basebackup", {"-D", dir_.file("data"), "-h", primary.socket_dir(), "-U", kSuperuser,
                             "-c", "fast", "-X", "stream", "-N", "-R"});
  // -R wrote standby.signal and a primary_conninfo; this one, later in the
  // file, names the standby as the primary's synchronous_standby_names do.
  std::string conf = dir_.file("data/postgresql.auto.conf");
  // Opened without O_CREAT: the base backup must have brought this file, and appending keeps its
  // owner and its earlier settings.
  int fd = ::open(conf.c_str(), O_WRONLY | O_APPEND);
  // Quoted twice: the inner quotes are for libpq, the outer ones for the configuration file. A
  // folder /tmp/x is written as 'host=\'/tmp/x\' user=...'.
  std::string line =
      "primary_conninfo = " +
      quote_value("host=" + quote_value(primary.socket_dir()) + " user=" + kSuperuser +
                  " application_name=" + options_.standby_name) +
      "\n";
  bool ok = fd >= 0 && ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  if (fd >= 0) ::close(fd);
  if (!ok) throw std::runtime_error("cannot write " + conf);
  start();
}

void PostgresServer::start() {
  std::string settings =
      "-k " + dir_.path() + " -c max_connections=" + std::to_string(options_.max_connections);
  if (tcp_port_ == 0) {
    // pg_ctl passes these settings through a shell, which turns the two quotes into an empty
    // value: no TCP at all, just the socket in the folder.
    settings += " -c listen_addresses=''";
  } else {
    // The port also names the Unix socket file, so conninfo() must give it for socket connections
    // too.
    settings += " -c listen_addresses=127.0.0.1 -c port=" + std::to_string(tcp_port_);
    if (!options_.tls_cert.empty()) {
      settings += " -c ssl=on -c ssl_cert_file=" + dir_.file("server.crt") +
                  " -c ssl_key_file=" + dir_.file("server.key");
    }
  }
  // Data then still survives a killed server process, though not a crash of the whole machine; in
  // return the tests run faster.
  if (!options_.durable) settings += " -c fsync=off -c full_page_writes=off";
  run_tool("pg_ctl", {"start", "-w", "-t", "60", "-D", dir_.file("data"), "-l",
                      dir_.file("server.log"), "-o", settings});
  running_ = true;
}

// "fast" disconnects the clients, rolls back their transactions and shuts down with a checkpoint,
// so the next start needs no recovery.
void PostgresServer::stop() {
  running_ = false;
  run_tool("pg_ctl", {"stop", "-w", "-t", "60", "-m", "fast", "-D", dir_.file("data")});
}

void PostgresServer::stop_now() {
  if (!kill_now()) throw std::runtime_error("pg_ctl stop -m immediate failed");
}

// Kills the main server process outright, as a crash would, with no chance to tidy up. Its pid is
// the first line of postmaster.pid, where atol stops reading at the line's end.
void PostgresServer::kill_postmaster() {
  std::string pid_file = read_file(dir_.file("data/postmaster.pid"));
  pid_t pid = static_cast<pid_t>(std::atol(pid_file.c_str()));
  if (pid <= 0 || ::kill(pid, SIGKILL) != 0) {
    throw std::runtime_error("no postmaster to kill in " + dir_.path());
  }
  running_ = false;
  // Not our child, so never reaped here: gone once it is no process or a
  // zombie.
  auto alive = [&] {
    // The line reads like "4711 (postgres) S 1": the last ')' is at index 14 and the state letter
    // two further, at 16. The search runs from the end because a program's name may itself hold a
    // ')'. An empty text counts as gone.
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    std::size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
  };
  // At most 1000 sleeps of 10 ms, about ten seconds.
  for (int waited = 0; alive() && waited < 10000; waited += 10) sleep_ms(10);
}

void PostgresServer::promote() {
  run_tool("pg_ctl", {"promote", "-w", "-t", "60", "-D", dir_.file("data")});
}

std::string PostgresServer::conninfo(const std::string& db, const std::string& user) const {
  return "host=" + quote_value(dir_.path()) +
         (tcp_port_ != 0 ? " port=" + std::to_string(tcp_port_) : std::string()) +
         " dbname=" + quote_value(db) + " user=" + quote_value(user);
}

std::string PostgresServer::tcp_conninfo(const std::string& db, const std::string& user) const {
  if (tcp_port_ == 0) throw std::logic_error("a server without TCP");
  return "host=127.0.0.1 port=" + std::to_string(tcp_port_) + " dbname=" + quote_value(db) +
         " user=" + quote_value(user);
}

// Each call has a connection of its own, so session settings and temporary tables do not last to
// the next. Values come back as text, a null as "<null>"; a failure throws with the statement in
// its message.
std::vector<std::vector<std::string>> PostgresServer::query(const std::string& db,
                                                            const std::string& sql,
                                                            const PgParams& params,
                                                            const std::string& user) {
  std::unique_ptr<PgConnection> conn;
  Status st =
      PgConnection::connect({conninfo(db, user), "teevend-test"}, monotonic_ns() + kQueryNs, &conn);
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

std::string PostgresServer::value(const std::string& db, const std::string& sql,
                                  const std::string& user) {
  return value_of(db, sql, {}, user);
}

std::string PostgresServer::value_of(const std::string& db, const std::string& sql,
                                     const PgParams& params, const std::string& user) {
  auto rows = query(db, sql, params, user);
  if (rows.empty() || rows[0].empty()) return "<none>";
  return rows[0][0];
}

void PostgresServer::make_registry(const std::string& db, const std::string& registry_bin,
                                   const std::string& station_role) {
  make_registry_with([this](const std::string& on, const std::string& sql, const PgParams& params,
                            const std::string& user) { return query(on, sql, params, user); },
                     conninfo(db, kOwner), db, registry_bin, station_role);
}

// Takes the query runner and the owner's connection string from its caller, so it works on a
// server that is not a PostgresServer. The order counts: init connects to the database and grants
// to the role, so both must exist by then.
void make_registry_with(const RunQuery& query, const std::string& owner_conninfo,
                        const std::string& db, const std::string& registry_bin,
                        const std::string& station_role) {
  constexpr const char* kSuperuser = PostgresServer::kSuperuser;
  constexpr const char* kOwner = PostgresServer::kOwner;
  query("postgres", create_database(db, kOwner), {}, kSuperuser);
  // Roles belong to the whole server, not to one database, so a second registry with the same
  // station role finds it there already.
  auto roles = query("postgres", sql::role_exists, {station_role}, kSuperuser);
  if (roles.empty()) {
    query("postgres", with_identifier(test_sql::make_station_login, "role", station_role), {},
          kSuperuser);
  }
  // The login's time limits, set on the role as a range's server has them
  // (a station's connection sets none): the server gives a statement up a
  // little after the station's longest wait, and drops one whose station
  // has gone.
  for (const std::string& limit : sql_statements(test_sql::station_login_limits)) {
    query("postgres", with_identifier(limit, "role", station_role), {}, kSuperuser);
  }
  TempDir here;
  // init gives the role its GRANTs itself, in the schema's transaction.
  RunResult r =
      run_program(registry_bin, here.path(), "",
                  {.args = {"--registry", owner_conninfo, "init", "--role", station_role}});
  if (r.status != 0) {
    throw std::runtime_error("teevend-registry init: " + std::to_string(r.status) + ": " + r.err);
  }
}

// Builds the statement's text and runs nothing; make_registry_with runs it as the superuser.
std::string create_database(const std::string& db, const std::string& owner) {
  return with_identifier(with_identifier(test_sql::make_database, "db", db), "owner", owner);
}

}  // namespace teevend::testing
