// A primary and a streaming standby of it for the failover tests: two
// private servers (tests/support/postgres.h), each in a temporary folder of
// its own and reached through its Unix socket only. Every commit on the
// primary waits until the standby has it too (synchronous_standby_names
// names the standby, synchronous_commit = on). The standby has no
// synchronous standby of its own: once promoted, it commits alone.
#pragma once

#include <memory>
#include <string>

#include "tests/support/postgres.h"

namespace teevend::testing {

class StandbyPair {
 public:
  static constexpr const char* kStandbyName = "standby_a";

  // Both made and started; returns once the standby streams and the primary
  // counts it as synchronous. Throws on failure.
  StandbyPair();

  PostgresServer& primary() { return *primary_; }
  PostgresServer& standby() { return *standby_; }

  // The connection string for `user` to `db` that lists both servers, the
  // primary first, and takes the one that writes.
  std::string conninfo(const std::string& db,
                       const std::string& user = PostgresServer::kSuperuser) const;

 private:
  std::unique_ptr<PostgresServer> primary_;
  std::unique_ptr<PostgresServer> standby_;
};

}  // namespace teevend::testing
