#include "platform/pg.h"

#include <dlfcn.h>
#include <errno.h>
#include <libpq-fe.h>
#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/posix.h"
#include "platform/wait.h"

namespace teevend {
namespace {

// libpq is loaded when the registry is first used, not at the program's
// start: a station without a registry does not map it and the libraries it
// brings (TLS, Kerberos, LDAP), several MiB of resident memory.
#define TEEVEND_LIBPQ_FUNCTIONS(X) \
  X(PQclear)                       \
  X(PQconnectPoll)                 \
  X(PQconnectStartParams)          \
  X(PQconnectionNeedsPassword)     \
  X(PQconninfoFree)                \
  X(PQconninfoParse)               \
  X(PQconsumeInput)                \
  X(PQencryptPasswordConn)         \
  X(PQerrorMessage)                \
  X(PQfinish)                      \
  X(PQflush)                       \
  X(PQfreemem)                     \
  X(PQgetResult)                   \
  X(PQgetisnull)                   \
  X(PQgetlength)                   \
  X(PQgetvalue)                    \
  X(PQisBusy)                      \
  X(PQnfields)                     \
  X(PQntuples)                     \
  X(PQresultErrorField)            \
  X(PQresultErrorMessage)          \
  X(PQresultStatus)                \
  X(PQsendPrepare)                 \
  X(PQsendQueryParams)             \
  X(PQsendQueryPrepared)           \
  X(PQsetErrorVerbosity)           \
  X(PQsetNoticeProcessor)          \
  X(PQsetnonblocking)              \
  X(PQsocket)                      \
  X(PQstatus)

struct Libpq {
#define X(name) decltype(&::name) name = nullptr;
  TEEVEND_LIBPQ_FUNCTIONS(X)
#undef X
};

constexpr char kLibpq[] = "libpq.so.5";

// The library's functions, loaded once; null, with the reason in `*why`,
// when it cannot be loaded.
const Libpq* load_libpq(std::string* why) {
  struct Loaded {
    Libpq lib;
    std::string error;
    bool ok = false;
  };
  static const Loaded loaded = [] {
    Loaded l;
    void* handle = dlopen(kLibpq, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* e = dlerror();
      l.error = std::string("registry: cannot load PostgreSQL's client library: ") +
                (e != nullptr ? e : kLibpq);
      return l;
    }
#define X(name)                                                           \
  l.lib.name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name)); \
  if (l.lib.name == nullptr) {                                            \
    l.error = std::string("registry: ") + kLibpq + " has no " + #name;    \
    return l;                                                             \
  }
    TEEVEND_LIBPQ_FUNCTIONS(X)
#undef X
    l.ok = true;
    return l;
  }();
  if (!loaded.ok) {
    if (why != nullptr) *why = loaded.error;
    return nullptr;
  }
  return &loaded.lib;
}

// The loaded library, once an entry point has loaded it.
const Libpq& pq() {
  return *load_libpq(nullptr);
}

// libpq's text, less its line ends: its lines joined by single spaces.
std::string one_line(const char* text) {
  std::string out;
  bool space = false;
  for (const char* p = text; p != nullptr && *p != '\0'; ++p) {
    if (*p == '\n' || *p == '\r' || *p == '\t' || *p == ' ') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += *p;
  }
  return out;
}

constexpr char kHidden[] = "***";
constexpr char kNotShown[] = "(connection string not shown)";

bool is_uri(std::string_view s) {
  return s.substr(0, 13) == "postgresql://" || s.substr(0, 11) == "postgres://";
}

// A value that libpq would take as a connection string of its own (dbname
// may be one).
bool is_nested_conninfo(std::string_view v) {
  return is_uri(v) || v.find('=') != std::string_view::npos;
}

// The keys whose values are secrets: the server's password and that of the
// client's TLS key.
bool is_secret_key(std::string_view key) {
  return key == "password" || key == "sslpassword";
}

// The options that libpq reads in `conninfo` (key/value or URI, in every
// form it takes: quoting, percent-encoding, a key given twice), in libpq's
// order; only those the string sets. False when libpq cannot read it, or
// cannot be loaded.
bool parse_options(const std::string& conninfo, ConninfoOptions* out, std::string* why) {
  // libpq reads up to a NUL byte: what follows it would be shown unread.
  if (conninfo.find('\0') != std::string::npos) {
    if (why != nullptr) *why = "a NUL byte in the connection string";
    return false;
  }
  if (load_libpq(why) == nullptr) return false;
  char* err = nullptr;
  PQconninfoOption* opts = pq().PQconninfoParse(conninfo.c_str(), &err);
  if (opts == nullptr) {
    if (why != nullptr) *why = err != nullptr ? one_line(err) : "out of memory";
    pq().PQfreemem(err);
    return false;
  }
  out->clear();
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (o->val != nullptr) out->emplace_back(o->keyword, o->val);
  }
  pq().PQconninfoFree(opts);
  return true;
}

// A connection string in a dbname is read this many levels deep; one nested
// deeper is taken to hold a secret, never shown, and refused. (libpq itself
// reads one level: the string given; the work is bounded however deep the
// text nests, which each level's quoting would double.)
constexpr int kMaxNesting = 2;

// True when `conninfo` sets a secret at all (an empty one too), also in a
// connection string that its dbname holds, or when libpq cannot read it.
bool sets_secret(const std::string& conninfo, int depth) {
  if (depth > kMaxNesting) return true;
  ConninfoOptions options;
  if (!parse_options(conninfo, &options, nullptr)) return true;
  for (const auto& [key, value] : options) {
    if (is_secret_key(key)) return true;
    if (key == "dbname" && is_nested_conninfo(value) && sets_secret(value, depth + 1)) return true;
  }
  return false;
}

std::string quoted(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// A value as the key/value form writes it: bare, or in single quotes.
std::string value_text(std::string_view v) {
  bool bare = !v.empty() && v.find_first_of(" \t\n\r\f\v'\\") == std::string_view::npos;
  return bare ? std::string(v) : quoted(v);
}

// The notices of the server (a table that already exists, ...) are not
// written anywhere: the station's standard error is for what matters.
void drop_notice(void*, const char*) {}

Status error(int code, std::string_view op, const std::string& what) {
  return Status{code, "registry: " + std::string(op) + ": " + what};
}

Status error(Fault f, std::string_view op, const std::string& what) {
  return Status::Of(f, "registry: " + std::string(op) + ": " + what);
}

Fault fault_for_sqlstate(const char* state) {
  if (state == nullptr) return Fault::outage;
  std::string_view s = state;
  std::string_view cls = s.substr(0, 2);
  // The server refuses this login or this station: a wrong password or
  // role (28), a missing privilege, function or table (42: the registry's
  // set-up or grants), no such database (3D) or schema (3F).
  if (cls == "28" || cls == "42" || cls == "3D" || cls == "3F") return Fault::refused;
  if (cls == "08" || cls == "57") return Fault::lost;  // link, shut down, cancelled
  // A server that does not write (a standby): a read-only transaction.
  if (s == "25006") return Fault::read_only;
  // The server refuses what was sent, not the station: a value it cannot
  // store (22: a byte that is not in its encoding, a number out of range, an
  // argument a function refused) or one that breaks a rule of a table (23).
  if (cls == "22" || cls == "23") return Fault::rejected;
  return Fault::outage;  // anything else (out of resources, a lock, a crash): for a while
}

// The SQLSTATE in a connection's error text, which libpq writes (with
// PQERRORS_VERBOSE) as "FATAL:  28P01: ..."; empty when the server sent none.
std::string connect_sqlstate(const std::string& text) {
  for (const char* severity : {"FATAL:  ", "ERROR:  "}) {
    std::size_t at = text.find(severity);
    if (at == std::string::npos) continue;
    std::string code = text.substr(at + std::strlen(severity), 7);
    bool ok = code.size() == 7 && code[5] == ':' && code[6] == ' ';
    for (std::size_t i = 0; ok && i < 5; ++i) {
      ok = (code[i] >= '0' && code[i] <= '9') || (code[i] >= 'A' && code[i] <= 'Z');
    }
    if (ok) return code.substr(0, 5);
  }
  return "";
}

// A connection's error text as libpq's default verbosity shows it: without
// the SQLSTATE after the severity and the LOCATION line.
std::string connect_text(std::string text, const std::string& sqlstate) {
  if (!sqlstate.empty()) {
    std::size_t at = text.find(sqlstate + ": ");
    if (at != std::string::npos) text.erase(at, sqlstate.size() + 2);
  }
  std::size_t loc = text.find("\nLOCATION:");
  if (loc != std::string::npos) {
    std::size_t end = text.find('\n', loc + 1);
    text.erase(loc, end == std::string::npos ? std::string::npos : end - loc);
  }
  return one_line(text.c_str());
}

// What a server that answers but does not write says, in the text of a
// connection that target_session_attrs refused: each host's reason is one
// part of it.
bool refused_as_read_only(const std::string& text) {
  return text.find("session is read-only") != std::string::npos ||
         text.find("server is in hot standby mode") != std::string::npos;
}

// What a pooler answers a log-in it cannot serve now, though it would take
// it: full (its own limit of clients), a wait for a server session that
// ran out, or a server behind it that is down or failing. Whoever sent
// anything else with a log-in it turned down refused it.
bool pooler_busy_or_server_away(const std::string& text) {
  for (const char* what : {"no more connections allowed", "query_wait_timeout",
                           "client_login_timeout", "server login has been failing",
                           "cannot connect to server", "server conn crashed", "shutting down"}) {
    if (text.find(what) != std::string::npos) return true;
  }
  return false;
}

// What libpq says when TLS does not check: the server's certificate is not
// signed by the root certificate (or has expired, or is revoked), names
// another host, or the server does not speak TLS where it is required; the
// root certificate, the revocation list or this client's certificate or key
// cannot be read; or the server turned this client's certificate down. No
// outage: whoever answered is not shown to be the range's server, or this
// client's set-up is broken, and trying again changes neither.
bool tls_not_checked(const std::string& text) {
  for (const char* what :
       {"certificate verify failed", "does not match host name",
        "server's host name from server certificate", "root certificate file",
        "certificate revocation list", "but SSL was required", "certificate file",
        "private key file", "certificate present, but not private key", "alert unknown ca",
        "alert bad certificate", "alert certificate", "certificate required"}) {
    if (text.find(what) != std::string::npos) return true;
  }
  return false;
}

constexpr char kNoWriter[] = "no server that answers takes writes (a standby not yet promoted?): ";

}  // namespace

bool conninfo_options(const std::string& conninfo, ConninfoOptions* out) {
  return parse_options(conninfo, out, nullptr);
}

namespace {

std::string mask_at(const std::string& text, int depth) {
  if (depth > kMaxNesting) return kNotShown;
  ConninfoOptions options;
  if (!parse_options(text, &options, nullptr)) return kNotShown;
  // Without a secret it is shown as it was written.
  if (!sets_secret(text, depth)) return text;
  // With one, what libpq reads is written anew, the secret as "***": the
  // text itself might hide a password where no masking by hand finds it.
  std::string out;
  for (const auto& [key, value] : options) {
    if (!out.empty()) out += ' ';
    out += key + "=";
    if (is_secret_key(key)) {
      out += kHidden;
    } else if (key == "dbname" && is_nested_conninfo(value)) {
      out += quoted(mask_at(value, depth + 1));
    } else {
      out += value_text(value);
    }
  }
  return out;
}

bool valid_at(const std::string& conninfo, std::string* why, int depth) {
  if (depth > kMaxNesting) {
    if (why != nullptr) *why = "a connection string nested too deeply in dbname";
    return false;
  }
  ConninfoOptions options;
  if (!parse_options(conninfo, &options, why)) return false;
  for (const auto& [key, value] : options) {
    if (key == "dbname" && is_nested_conninfo(value) && !valid_at(value, why, depth + 1)) {
      return false;
    }
  }
  return true;
}

bool has_password_at(const std::string& conninfo, int depth) {
  if (depth > kMaxNesting) return true;
  ConninfoOptions options;
  // One that cannot be read (or without the library) is taken to hold one:
  // it is never shown.
  if (!parse_options(conninfo, &options, nullptr)) return true;
  for (const auto& [key, value] : options) {
    if (is_secret_key(key) && !value.empty()) return true;
    if (key == "dbname" && is_nested_conninfo(value) && has_password_at(value, depth + 1)) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string mask_conninfo(std::string_view conninfo) {
  return mask_at(std::string(conninfo), 0);
}

bool conninfo_valid(const std::string& conninfo, std::string* why) {
  return valid_at(conninfo, why, 0);
}

bool conninfo_has_password(const std::string& conninfo) {
  return has_password_at(conninfo, 0);
}

namespace {

// The values of a comma-separated list, as libpq splits host and hostaddr.
std::vector<std::string> split_list(const std::string& list) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (;;) {
    std::size_t comma = list.find(',', from);
    out.push_back(list.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
    if (comma == std::string::npos) return out;
    from = comma + 1;
  }
}

}  // namespace

std::string unchecked_server(const std::string& conninfo) {
  ConninfoOptions options;
  if (!parse_options(conninfo, &options, nullptr)) return "";
  auto given = [&](const char* key, const char* env) -> std::optional<std::string> {
    for (const auto& [k, v] : options) {
      if (k == key) return v;
    }
    const char* e = env != nullptr ? std::getenv(env) : nullptr;
    if (e != nullptr && *e != '\0') return std::string(e);
    return std::nullopt;
  };
  const std::optional<std::string> mode = given("sslmode", "PGSSLMODE");
  if (mode == "verify-full") return "";
  const std::optional<std::string> service = given("service", "PGSERVICE");
  const std::optional<std::string> host = given("host", "PGHOST");
  const std::optional<std::string> hostaddr = given("hostaddr", "PGHOSTADDR");
  const std::string told =
      mode ? "sslmode=" + *mode : std::string("sslmode=prefer, the default, which checks nothing");
  if (!host && !hostaddr) {
    // libpq's default: the server's socket folder, unless a service file
    // names a host.
    return service ? "the server of service " + *service + " over TCP with " + told : "";
  }
  const std::vector<std::string> hosts = split_list(host.value_or(""));
  const std::vector<std::string> addrs =
      hostaddr ? split_list(*hostaddr) : std::vector<std::string>{};
  const std::size_t n = std::max(hosts.size(), addrs.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::string name = i < hosts.size() ? hosts[i] : "";
    const std::string addr = i < addrs.size() ? addrs[i] : "";
    // A numeric address is where libpq connects, over TCP, whatever the host.
    if (!addr.empty())
      return (name.empty() ? addr : name + " (" + addr + ")") + " over TCP with " + told;
    if (name.empty() || name[0] == '/' || name[0] == '@') continue;  // a Unix socket
    return name + " over TCP with " + told;
  }
  return "";
}

Status PgConnection::connect(const Options& options, std::int64_t deadline_ns,
                             std::unique_ptr<PgConnection>* out) {
  // Later keys override the connection string's (dbname, expanded first).
  const char* keys[] = {"dbname",
                        "application_name",
                        "keepalives",
                        "keepalives_idle",
                        "keepalives_interval",
                        "keepalives_count",
                        nullptr};
  const char* values[] = {
      options.conninfo.c_str(), options.application_name.c_str(), "1", "30", "10", "3", nullptr};
  std::string why;
  if (load_libpq(&why) == nullptr) return Status{ELIBACC, why};
  PGconn* c = pq().PQconnectStartParams(keys, values, 1);
  if (c == nullptr) return error(ENOMEM, "connect", "out of memory");
  std::unique_ptr<PgConnection> conn(new PgConnection(c, options.cancel_fd));
  pq().PQsetNoticeProcessor(c, drop_notice, nullptr);
  // The server's SQLSTATE in the text of a refused log-in (connect_sqlstate).
  pq().PQsetErrorVerbosity(c, PQERRORS_VERBOSE);
  if (pq().PQstatus(c) == CONNECTION_BAD) {
    return error(Fault::lost, "connect", one_line(pq().PQerrorMessage(c)));
  }
  PostgresPollingStatusType poll_status = PGRES_POLLING_WRITING;
  for (;;) {
    if (poll_status == PGRES_POLLING_OK) break;
    if (poll_status == PGRES_POLLING_FAILED) {
      // The server answered and refused (its SQLSTATE tells why: a log-in
      // is refused, a server starting up or full is not), or libpq
      // had no password to give it (a .pgpass it ignored, none at all):
      // refused. No SQLSTATE at all: it could not be reached.
      std::string raw = pq().PQerrorMessage(c);
      std::string state = connect_sqlstate(raw);
      Fault code = state.empty() ? Fault::lost : fault_for_sqlstate(state.c_str());
      if (code == Fault::rejected) code = Fault::refused;  // a start-up option refused
      // A pooler refuses a log-in (no such database, a password it does
      // not take) as a broken link (08P01): it answered, and turned this
      // login down, unless what it says is that it is full or that the
      // server behind it does not answer.
      if (code == Fault::lost && state.rfind("08", 0) == 0 && !pooler_busy_or_server_away(raw)) {
        code = Fault::refused;
      }
      if (state.empty() && pq().PQconnectionNeedsPassword(c) != 0) code = Fault::refused;
      if (state.empty() && tls_not_checked(raw)) {
        return error(Fault::refused, "connect",
                     connect_text(raw, state) +
                         " (TLS does not show this server to be the registry's: see its "
                         "certificate, sslrootcert and sslmode)");
      }
      if (code == Fault::lost && refused_as_read_only(raw)) {
        // None of the servers listed writes, and one at least answered:
        // a failover not finished, not a registry out of reach.
        return error(Fault::read_only, "connect", kNoWriter + connect_text(raw, state));
      }
      return error(code, "connect", connect_text(raw, state));
    }
    Status st = conn->wait(poll_status == PGRES_POLLING_READING,
                           poll_status == PGRES_POLLING_WRITING, deadline_ns, "connect");
    if (!st.ok()) return st;
    poll_status = pq().PQconnectPoll(c);
  }
  pq().PQsetErrorVerbosity(c, PQERRORS_DEFAULT);
  if (pq().PQsetnonblocking(c, 1) != 0) {
    return error(Fault::lost, "connect", one_line(pq().PQerrorMessage(c)));
  }
  *out = std::move(conn);
  return Status::Ok();
}

PgConnection::~PgConnection() {
  pq().PQfinish(conn_);
}

bool PgConnection::usable() const {
  return !broken_ && pq().PQstatus(conn_) == CONNECTION_OK;
}

Status PgConnection::scram_secret(const std::string& user, const std::string& password,
                                  std::string* out) {
  char* secret = pq().PQencryptPasswordConn(conn_, password.c_str(), user.c_str(), "scram-sha-256");
  if (secret == nullptr) {
    return Status{EIO, "registry: password: " + one_line(pq().PQerrorMessage(conn_))};
  }
  *out = secret;
  pq().PQfreemem(secret);
  return Status::Ok();
}

Status PgConnection::lost(std::string_view op) {
  broken_ = true;
  return error(Fault::lost, op, one_line(pq().PQerrorMessage(conn_)));
}

Status PgConnection::wait(bool readable, bool writable, std::int64_t deadline_ns,
                          std::string_view op) {
  int fd = pq().PQsocket(conn_);
  if (fd < 0) return lost(op);
  bool ready = false;
  if (cancel_fd_ < 0) {
    try {
      ready = wait_until_ready(deadline_ns, fd, readable, writable);
    } catch (...) {
      broken_ = true;  // left in the middle: never used again
      throw;
    }
  } else {
    short events = static_cast<short>((readable ? POLLIN : 0) | (writable ? POLLOUT : 0));
    for (;;) {
      pollfd fds[2] = {{fd, events, 0}, {cancel_fd_, POLLIN, 0}};
      std::int64_t left = std::max<std::int64_t>(0, deadline_ns - monotonic_ns());
      timespec span{static_cast<time_t>(left / 1'000'000'000),
                    static_cast<long>(left % 1'000'000'000)};
      int n = ppoll(fds, 2, &span, nullptr);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return lost(op);
      if (fds[1].revents != 0) {
        broken_ = true;
        return error(Fault::cancelled, op, "cancelled");
      }
      ready = fds[0].revents != 0;
      if (ready || monotonic_ns() >= deadline_ns) break;
    }
  }
  if (!ready) {
    broken_ = true;
    return error(Fault::timed_out, op, "no answer in time");
  }
  return Status::Ok();
}

Status PgConnection::query(std::string_view op, const std::string& sql, const PgParams& params,
                           std::int64_t deadline_ns, PgRows* out) {
  if (!usable()) return lost(op);
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  if (pq().PQsendQueryParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr,
                             values.data(), nullptr, nullptr, 0) == 0) {
    return lost(op);
  }
  return answer(op, deadline_ns, out);
}

Status PgConnection::begin(std::string_view op, std::int64_t deadline_ns) {
  return query(op, "BEGIN", {}, deadline_ns);
}

Status PgConnection::commit(std::string_view op, std::int64_t deadline_ns) {
  return query(op, "COMMIT", {}, deadline_ns);
}

Status PgConnection::rollback(std::string_view op, std::int64_t deadline_ns) {
  return query(op, "ROLLBACK", {}, deadline_ns);
}

namespace {

// A statement's name on the server: its text's FNV-1a hash, so that the
// same name always stands for the same text, whichever program (and
// version) prepared it on a server session that a pooler shares.
std::string statement_name(const std::string& sql) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : sql) h = (h ^ c) * 1099511628211ull;
  char name[32];
  std::snprintf(name, sizeof name, "teevend_%016llx", static_cast<unsigned long long>(h));
  return name;
}

}  // namespace

Status PgConnection::query_prepared(std::string_view op, const std::string& sql,
                                    const PgParams& params, std::int64_t deadline_ns, PgRows* out) {
  if (!usable()) return lost(op);
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  const std::string name = statement_name(sql);
  // Through a pooler in transaction mode each transaction may run on another
  // server session: one that lacks the statement (26000) is given it and
  // asked again, one that has it already (42P05) is asked at once; neither
  // runs anything. A statement whose plan no longer fits (0A000, after an
  // upgrade) is given up for this call. After a few tries the statement goes
  // the unprepared way, which always works.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (prepared_.count(name) == 0) {
      if (pq().PQsendPrepare(conn_, name.c_str(), sql.c_str(), static_cast<int>(values.size()),
                             nullptr) == 0) {
        return lost(op);
      }
      PgRows made;
      Status st = answer(op, deadline_ns, &made);
      if (!st.ok() && made.sqlstate != "42P05") return st;
      prepared_.insert(name);
    }
    if (pq().PQsendQueryPrepared(conn_, name.c_str(), static_cast<int>(values.size()),
                                 values.data(), nullptr, nullptr, 0) == 0) {
      return lost(op);
    }
    PgRows rows;
    Status st = answer(op, deadline_ns, &rows);
    if (!st.ok() && usable() && (rows.sqlstate == "26000" || rows.sqlstate == "0A000")) {
      prepared_.erase(name);
      if (rows.sqlstate == "0A000") break;
      continue;
    }
    if (out != nullptr) *out = std::move(rows);
    return st;
  }
  return query(op, sql, params, deadline_ns, out);
}

Status PgConnection::answer(std::string_view op, std::int64_t deadline_ns, PgRows* out) {
  // Everything sent, then the answer read as it comes.
  for (;;) {
    int f = pq().PQflush(conn_);
    if (f < 0) return lost(op);
    if (f == 0) break;
    Status st = wait(true, true, deadline_ns, op);
    if (!st.ok()) return st;
    if (pq().PQconsumeInput(conn_) == 0) return lost(op);
  }
  Status result = Status::Ok();
  PgRows rows;
  for (;;) {
    while (pq().PQisBusy(conn_)) {
      Status st = wait(true, false, deadline_ns, op);
      if (!st.ok()) return st;
      if (pq().PQconsumeInput(conn_) == 0) return lost(op);
    }
    PGresult* r = pq().PQgetResult(conn_);
    if (r == nullptr) break;
    ExecStatusType rs = pq().PQresultStatus(r);
    if (rs == PGRES_TUPLES_OK) {
      int n = pq().PQntuples(r), m = pq().PQnfields(r);
      for (int i = 0; i < n; ++i) {
        std::vector<std::optional<std::string>> row;
        for (int j = 0; j < m; ++j) {
          if (pq().PQgetisnull(r, i, j)) {
            row.emplace_back();
          } else {
            row.emplace_back(std::string(pq().PQgetvalue(r, i, j), pq().PQgetlength(r, i, j)));
          }
        }
        rows.rows.push_back(std::move(row));
      }
    } else if (rs != PGRES_COMMAND_OK && result.ok()) {
      const char* state = pq().PQresultErrorField(r, PG_DIAG_SQLSTATE);
      const char* primary = pq().PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
      rows.sqlstate = state != nullptr ? state : "";
      std::string what =
          primary != nullptr ? one_line(primary) : one_line(pq().PQresultErrorMessage(r));
      const Fault fault = fault_for_sqlstate(state);
      if (fault == Fault::read_only) what = "the server does not take writes (a standby?): " + what;
      result = error(fault, op, what);
    }
    pq().PQclear(r);
  }
  if (!result.ok() && pq().PQstatus(conn_) != CONNECTION_OK) {
    broken_ = true;
    result = Status::Of(Fault::lost, std::move(result.what));
  }
  if (out != nullptr) *out = std::move(rows);
  return result;
}

}  // namespace teevend
