#include "tests/support/pgbouncer.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "platform/pg.h"
#include "platform/posix.h"
#include "tests/sql_text.h"
#include "tests/support/child.h"
#include "tests/support/postgres.h"

namespace teevend::testing {
namespace {

constexpr char kProgram[] = "/usr/sbin/pgbouncer";
constexpr int kPort = 6432;  // the name of its socket in its own folder only
constexpr std::int64_t kStartNs = 20'000'000'000;

std::string quote_value(const std::string& v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// A password of this run's own: 32 hex digits from the kernel's random source.
std::string fresh_password() {
  UniqueFd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  unsigned char bytes[16];
  if (fd.get() < 0 || ::read(fd.get(), bytes, sizeof bytes) != static_cast<ssize_t>(sizeof bytes)) {
    throw std::runtime_error("no random bytes for the pooler's password");
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) out += {kHex[b >> 4], kHex[b & 0xf]};
  return out;
}

// A file of the folder, readable by `uid` alone (-1: by us alone).
void write_private(const std::string& path, const std::string& text, int uid, int gid) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0 ||
      ::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    throw std::runtime_error("cannot write " + path);
  }
  if (uid >= 0 && fchown(fd.get(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) {
    throw std::runtime_error("chown " + path);
  }
}

}  // namespace

Pooler::Pooler(PostgresServer& server, const std::string& db, const std::vector<std::string>& users,
               PoolerOptions options)
    : dir_(
          options.parent.empty() ? std::filesystem::temp_directory_path().string() : options.parent,
          "teevend-pg-pooler"),
      db_(db) {
  if (access(kProgram, X_OK) != 0) {
    throw std::runtime_error(std::string("no ") + kProgram +
                             " (apt install pgbouncer; scripts/deps installs it)");
  }
  // It refuses to run as root: as the server's user, then.
  const ServerUser user = server_user_for(dir_.path());
  const int uid = user.uid, gid = user.gid;
  // Each login's password set on the server, and its SCRAM secret as the
  // server keeps it copied into the auth file, as a range's pooler has it.
  const std::string password = fresh_password();
  std::string auth, pass;
  // The pooler's own logins get the password's SCRAM secret, as a range's
  // auth file has it (add-station prints it so): with the password itself
  // there, the pooler would derive a secret afresh at every log-in, on its
  // one thread, which no range's pooler does. One secret serves them all
  // (SCRAM's secret does not depend on the login's name).
  std::string pooler_secret;
  if (!options.pool_user.empty()) {
    std::unique_ptr<PgConnection> conn;
    Status st = PgConnection::connect({server.conninfo("postgres"), "teevend-test"},
                                      monotonic_ns() + kStartNs, &conn);
    if (st.ok()) st = conn->scram_secret(users.at(0), password, &pooler_secret);
    if (!st.ok()) throw std::runtime_error("no SCRAM secret for the pooler's logins: " + st.what);
  }
  for (const std::string& u : users) {
    pass += "*:*:*:" + u + ":" + password + "\n";
    if (!options.pool_user.empty()) {
      auth += "\"" + u + "\" \"" + pooler_secret + "\"\n";  // the pooler's own login
      continue;
    }
    server.query("postgres", with_value(with_identifier(test_sql::set_password, "role", u),
                                        "password", password));
    auto secret = server.query("postgres", test_sql::role_secret, {u});
    if (secret.empty() || secret[0][0].rfind("SCRAM-SHA-256$", 0) != 0) {
      throw std::runtime_error("no SCRAM secret for " + u);
    }
    auth += "\"" + u + "\" \"" + secret[0][0] + "\"\n";
  }
  write_private(dir_.file("users.txt"), auth, uid, gid);
  write_private(dir_.file("pgpass"), pass, -1, -1);
  const std::string server_dir =
      options.server_dir.empty() ? server.socket_dir() : options.server_dir;
  std::string timeouts;
  if (options.query_wait_timeout > 0) {
    timeouts += "query_wait_timeout = " + std::to_string(options.query_wait_timeout) + "\n";
  }
  if (options.server_login_retry > 0) {
    timeouts += "server_login_retry = " + std::to_string(options.server_login_retry) + "\n";
  }
  const std::string ini = "[databases]\n" + db + " = host=" + server_dir + " dbname=" + db +
                          (options.pool_user.empty() ? "" : " user=" + options.pool_user) +
                          "\n"
                          "[pgbouncer]\n"
                          "unix_socket_dir = " +
                          dir_.path() + "\nlisten_port = " + std::to_string(kPort) +
                          "\n"
                          "auth_type = scram-sha-256\n"
                          "auth_file = " +
                          dir_.file("users.txt") +
                          "\n"
                          "pool_mode = transaction\n"
                          "default_pool_size = " +
                          std::to_string(options.pool_size) +
                          "\nmax_client_conn = " + std::to_string(options.max_client_conn) +
                          "\n"
                          "logfile = " +
                          dir_.file("pgbouncer.log") + "\n" + timeouts;
  write_private(dir_.file("pgbouncer.ini"), ini, uid, gid);

  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(null_fd, 1) < 0 || dup2(null_fd, 2) < 0) {
      _exit(126);
    }
    if (uid >= 0 && (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(gid)) != 0 ||
                     setuid(static_cast<uid_t>(uid)) != 0)) {
      _exit(126);
    }
    // After the change of user, which clears it: it goes when the thread
    // that started it does.
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) _exit(126);
    close_range(3, ~0U, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    std::string ini_path = dir_.file("pgbouncer.ini");
    char* argv[] = {const_cast<char*>(kProgram), ini_path.data(), nullptr};
    execv(kProgram, argv);
    _exit(127);
  }
  // Ready once a client gets in; it may take a few tries.
  const std::int64_t deadline = monotonic_ns() + kStartNs;
  for (;;) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("pgbouncer ended at its start (" +
                               std::to_string(exit_code(status)) + "): " + log());
    }
    // In front of a server that is down, listening is all it can do.
    Status st{ENOENT, "no socket yet"};
    if (!options.server_dir.empty()) {
      struct stat info;
      if (stat(dir_.file(".s.PGSQL." + std::to_string(kPort)).c_str(), &info) == 0) break;
    } else {
      std::unique_ptr<PgConnection> conn;
      st = PgConnection::connect({conninfo(users.at(0)), "teevend-test"},
                                 monotonic_ns() + 5'000'000'000, &conn);
      if (st.ok()) st = conn->query("test", test_sql::ping, {}, monotonic_ns() + 5'000'000'000);
      if (st.ok()) break;
    }
    if (monotonic_ns() > deadline) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
      throw std::runtime_error("pgbouncer did not take a client: " + st.what + ": " + log());
    }
    sleep_ms(20);
  }
}

Pooler::~Pooler() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

std::string Pooler::conninfo(const std::string& user) const {
  return "host=" + quote_value(dir_.path()) + " port=" + std::to_string(kPort) +
         " dbname=" + quote_value(db_) + " user=" + quote_value(user) +
         " passfile=" + quote_value(dir_.file("pgpass"));
}

std::string Pooler::log() const {
  return read_file(dir_.file("pgbouncer.log"));
}

}  // namespace teevend::testing
