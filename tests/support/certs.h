// A certificate authority of a test's own, made with openssl in a temporary
// folder: a range's root certificate, and server certificates it signs, as
// a range owner makes them for the registry's server (EC P-256, valid two
// days).
#pragma once

#include <string>

#include "tests/support/scratch_dir.h"

namespace teevend::testing {

class TestCa {
 public:
  // A new authority whose root certificate names `name`; throws on failure.
  explicit TestCa(const std::string& name);
  // The root certificate, PEM: what a station's sslrootcert names.
  std::string root() const { return dir_.file("root.crt"); }

  struct Issued {
    std::string cert;  // PEM files
    std::string key;
  };
  // A server certificate and its key, `base`.crt and `base`.key, for the
  // subject alternative names `names` (as openssl writes them:
  // "DNS:localhost,IP:127.0.0.1").
  Issued server(const std::string& base, const std::string& names) const;

 private:
  TempDir dir_;
  mutable int serial_ = 0;
};

}  // namespace teevend::testing
