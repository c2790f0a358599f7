// A registry reached over TCP with TLS, on a private server on 127.0.0.1
// whose certificate a certificate authority of the test's own signed: the
// station that checks the server's certificate claims; one whose check
// fails (another authority's root, another host's name, no root at all) is
// refused, not offline; one that does not check says so at start-up and
// serves on. The owner's tools take a certificate that does not check as
// the station does.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "platform/pg.h"
#include "tests/sql_text.h"
#include "tests/support/audit_db.h"
#include "tests/support/certs.h"
#include "tests/support/child.h"
#include "tests/support/postgres.h"
#include "tests/support/scratch_dir.h"

namespace teevend {
namespace {

using testing::count;
using testing::eventually;
using testing::PostgresServer;
using testing::RunResult;
using testing::TempDir;
using testing::TestCa;

const char kOffline[] = "ERROR: TICKET REGISTRY OFFLINE! NOTHING DISPENSED\r\n";
const char kWarned[] = "teevend: the registry is reached at ";
const char kRefused[] = "the registry refuses this station: tickets are refused";
const char kNotShown[] = "TLS does not show this server to be the registry's";

// The range's authority, another one, and the server on 127.0.0.1 with a
// certificate of the range's for 127.0.0.1 and localhost.
struct Range {
  TestCa ca{"range root"};
  TestCa other{"another root"};
  TestCa::Issued cert = ca.server("registry", "DNS:localhost,IP:127.0.0.1");
  PostgresServer server{{.tcp = true, .tls_cert = cert.cert, .tls_key = cert.key}};
  std::string db = "tls_range";
  Range() { server.make_registry(db, TEEVEND_REGISTRY_BIN); }
  std::string tcp(const std::string& user, const std::string& extra) const {
    return server.tcp_conninfo(db, user) + (extra.empty() ? "" : " " + extra);
  }
  std::string claims(const std::string& ticket) {
    return server.value_of(db, test_sql::count_claims_of_ticket, {ticket});
  }
};

Range& range() {
  static Range* r = new Range();  // the server goes with the test program's end
  return *r;
}

class RegistryTls : public ::testing::Environment {
 public:
  void TearDown() override { delete &range(); }
};
const auto* const kEnd = ::testing::AddGlobalTestEnvironment(new RegistryTls);

// Station `name` run on `registry` to the end of `input`; its ticket log in `*log`.
RunResult station(const std::string& registry, const std::string& name, const std::string& input,
                  std::string* log) {
  TempDir dir;
  dir.write("TEEVEND.CFG", "port = sim\nclock = virtual\nsim.reload = 0\nregistry = " + registry +
                               "\nstation = " + name + "\nregistry.timeout = 2\n");
  RunResult r = testing::run_program(TEEVEND_BIN, dir.path(), input);
  *log = dir.read("TEEVEND.TXT");
  return r;
}

// Each way of reaching the server, with what the station does at a first
// scan: claims (and whether it warns at start-up), or is refused (with
// registry.offline = local: nothing is dispensed, nothing logged).
TEST(RegistryTls, AStationClaimsOnlyFromAServerWhoseCertificateChecks) {
  Range& r = range();
  const std::string root = "sslrootcert=" + r.ca.root();
  struct Case {
    const char* what;
    std::string registry;
    bool claims;
    bool warned;
  };
  const Case cases[] = {
      {"verify-full with the range's root", r.tcp("station", "sslmode=verify-full " + root), true,
       false},
      {"verify-full, another authority's root",
       r.tcp("station", "sslmode=verify-full sslrootcert=" + r.other.root()), false, false},
      {"verify-full, a host the certificate does not name",
       "host=elsewhere.example.org hostaddr=127.0.0.1 port=" + std::to_string(r.server.tcp_port()) +
           " dbname=" + r.db + " user=station sslmode=verify-full " + root,
       false, false},
      {"verify-full, a root certificate file that is missing",
       r.tcp("station", "sslmode=verify-full sslrootcert=/nonexistent/root.crt"), false, false},
      {"verify-ca: the authority checked, not the name",
       r.tcp("station", "sslmode=verify-ca " + root), true, true},
      {"require: TLS, nothing checked", r.tcp("station", "sslmode=require"), true, true},
      {"no sslmode at all", r.tcp("station", ""), true, true},
      {"plain TCP", r.tcp("station", "sslmode=disable"), true, true},
      {"the server's socket", r.server.conninfo(r.db, "station"), true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A ticket of one ball, at a station of its own.
    const std::string name = "tls-" + std::to_string(10 + ++n);
    const std::string ticket = "TLS" + std::to_string(10 + n) + "CASE1";
    r.server.query(r.db, test_sql::add_pooled_station, {name}, PostgresServer::kOwner);
    std::string log;
    RunResult s = station(c.registry, name, ticket + "\n", &log);
    EXPECT_EQ(s.status, 0) << s.err;
    EXPECT_EQ(count(s.err, kWarned), c.warned ? 1 : 0) << s.err;
    if (c.claims) {
      EXPECT_EQ(count(s.out, "Dispensing"), 1) << s.out << s.err;
      EXPECT_EQ(r.claims(ticket), "1");
      EXPECT_EQ(count(log, ticket), 1) << log;
      EXPECT_EQ(count(s.err, kRefused), 0) << s.err;
    } else {
      EXPECT_EQ(count(s.out, "Dispensing"), 0) << s.out;
      EXPECT_EQ(count(s.out, kOffline), 1) << s.out;
      EXPECT_EQ(count(s.err, kRefused), 1) << s.err;
      EXPECT_EQ(count(s.err, "the ticket log decides alone"), 0) << s.err;
      EXPECT_EQ(count(log, ticket), 0) << log;
      EXPECT_EQ(r.claims(ticket), "0");
    }
  }
}

// The warning names the server and what checks it, and is given only where
// the connection string leaves the server unchecked over TCP.
TEST(RegistryTls, TheWarningNamesTheServerReachedUnchecked) {
  ::unsetenv("PGHOST");
  ::unsetenv("PGHOSTADDR");
  ::unsetenv("PGSSLMODE");
  ::unsetenv("PGSERVICE");
  struct Case {
    std::string conninfo;
    std::string told;  // empty: no warning
  };
  const Case cases[] = {
      {"host=range-server dbname=teevend",
       "range-server over TCP with sslmode=prefer, the default, which checks nothing"},
      {"host=range-server sslmode=verify-full sslrootcert=/etc/teevend/root.crt", ""},
      {"postgresql://range-server/teevend?sslmode=verify-full", ""},
      {"postgresql://range-server/teevend?sslmode=require",
       "range-server over TCP with sslmode=require"},
      {"host=/var/run/postgresql dbname=teevend", ""},
      {"dbname=teevend", ""},
      {"host=/var/run/postgresql,db-b sslmode=verify-ca", "db-b over TCP with sslmode=verify-ca"},
      {"host=localhost sslmode=disable", "localhost over TCP with sslmode=disable"},
      {"host=db-a hostaddr=192.0.2.7 sslmode=require",
       "db-a (192.0.2.7) over TCP with sslmode=require"},
      {"hostaddr=127.0.0.1",
       "127.0.0.1 over TCP with sslmode=prefer, the default, which checks "
       "nothing"},
      {"service=range",
       "the server of service range over TCP with sslmode=prefer, the default, "
       "which checks nothing"},
      {"host='unclosed", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unchecked_server(c.conninfo), c.told) << c.conninfo;
  }
  // libpq's environment counts as libpq reads it.
  ::setenv("PGSSLMODE", "verify-full", 1);
  EXPECT_EQ(unchecked_server("host=range-server"), "");
  EXPECT_EQ(unchecked_server("host=range-server sslmode=require"),
            "range-server over TCP with sslmode=require");
  ::unsetenv("PGSSLMODE");
  ::setenv("PGHOST", "range-server", 1);
  EXPECT_EQ(unchecked_server("dbname=teevend"),
            "range-server over TCP with sslmode=prefer, the default, which checks nothing");
  ::unsetenv("PGHOST");
}

// The owner's tools: a server whose certificate does not check is refused
// as the station refuses it (exit status 1, said why), one that checks
// answers.
TEST(RegistryTls, TheToolsRefuseAServerWhoseCertificateDoesNotCheck) {
  Range& r = range();
  TempDir here;
  const std::string good =
      r.tcp(PostgresServer::kOwner, "sslmode=verify-full sslrootcert=" + r.ca.root());
  const std::string bad =
      r.tcp(PostgresServer::kOwner, "sslmode=verify-full sslrootcert=" + r.other.root());
  struct Case {
    const char* program;
    std::vector<std::string> args;
    bool answers;
  };
  const Case cases[] = {
      {TEEVEND_REGISTRY_BIN, {"--registry", good, "status"}, true},
      {TEEVEND_REGISTRY_BIN, {"--registry", bad, "status"}, false},
      {TEEVEND_REGISTRY_BIN, {"--registry", bad, "issue", "--balls", "2"}, false},
      {TEEVEND_REPORT_BIN, {"--range", "--registry", good}, true},
      {TEEVEND_REPORT_BIN, {"--range", "--registry", bad}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    RunResult t = testing::run_program(c.program, here.path(), "", {.args = c.args});
    if (c.answers) {
      EXPECT_EQ(t.status, 0) << t.err;
      EXPECT_EQ(count(t.err, kNotShown), 0) << t.err;
    } else {
      EXPECT_EQ(t.status, 1) << t.err;
      EXPECT_EQ(count(t.err, "certificate verify failed"), 1) << t.err;
      EXPECT_EQ(count(t.err, kNotShown), 1) << t.err;
      EXPECT_EQ(t.out.find("Stations"), std::string::npos) << t.out;
      if (c.args.back() == "2") {
        EXPECT_EQ(t.out, "");  // no ticket issued
      }
    }
  }
}

}  // namespace
}  // namespace teevend
