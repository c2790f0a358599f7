/*
 * Makes short-lived certificates by running the openssl program in the authority's own folder. The
 * constructor writes the configuration and then the self-signed root; server relies on those
 * files, making a key and a request and then signing the request with the root's key. File names
 * are relative, so the commands work only because they run in that folder.
 */
#include "tests/support/certs.h"

#include <stdexcept>
#include <vector>

#include "tests/support/child.h"

namespace teevend::testing {
namespace {

// A full path, because Child starts programs with execv, which does not search PATH.
constexpr char kOpenssl[] = "/usr/bin/openssl";

// The configuration the requests read, so that the system's is not used.
constexpr char kConfig[] =
    "[req]\n"
    "distinguished_name = dn\n"
    "prompt = no\n"
    "[dn]\n"
    "CN = unnamed\n"
    "[root]\n"
    "basicConstraints = critical,CA:TRUE\n"
    "keyUsage = critical,keyCertSign,cRLSign\n"
    "subjectKeyIdentifier = hash\n";

void openssl(const TempDir& dir, const std::vector<std::string>& args) {
  RunResult r = run_program(kOpenssl, dir.path(), "", {.args = args});
  if (r.status != 0) {
    std::string line;
    for (const std::string& a : args) line += " " + a;
    throw std::runtime_error("openssl" + line + ": " + std::to_string(r.status) + ": " + r.err);
  }
}

}  // namespace

TestCa::TestCa(const std::string& name) {
  dir_.write("openssl.cnf", kConfig);
  openssl(dir_, {"req", "-config", "openssl.cnf", "-x509", "-newkey", "ec", "-pkeyopt",
                 "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "root.key", "-out",
                 "root.crt", "-days", "2", "-subj", "/CN=" + name, "-extensions", "root"});
}

TestCa::Issued TestCa::server(const std::string& base, const std::string& names) const {
  dir_.write(base + ".ext",
             "[server]\nbasicConstraints = CA:FALSE\nkeyUsage = digitalSignature\n"
             "extendedKeyUsage = serverAuth\nsubjectAltName = " +
                 names + "\n");
  openssl(dir_, {"req", "-config", "openssl.cnf", "-new", "-newkey", "ec", "-pkeyopt",
                 "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", base + ".key", "-out",
                 base + ".csr", "-subj", "/CN=" + base});
  // The serial goes 1, 2, 3 over the calls, so no two certificates of this authority share one.
  // The extensions are given at signing, since the request carries none.
  openssl(dir_, {"x509", "-req", "-in", base + ".csr", "-CA", "root.crt", "-CAkey", "root.key",
                 "-set_serial", std::to_string(++serial_), "-days", "2", "-extfile", base + ".ext",
                 "-extensions", "server", "-out", base + ".crt"});
  return {dir_.file(base + ".crt"), dir_.file(base + ".key")};
}

}  // namespace teevend::testing
