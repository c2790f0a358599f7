#include "tests/support/standby_pair.h"

#include <stdexcept>

#include "tests/support/child.h"

namespace teevend::testing {

StandbyPair::StandbyPair() {
  primary_ = std::make_unique<PostgresServer>();
  standby_ = std::make_unique<PostgresServer>(
      PostgresOptions{.standby_of = primary_.get(), .standby_name = kStandbyName});
  // Set on the primary alone, after the standby's copy was taken: the
  // standby, once promoted, waits for no standby of its own.
  primary_->query("postgres", std::string("ALTER SYSTEM SET synchronous_standby_names = '") +
                                  kStandbyName + "'");
  primary_->query("postgres", "ALTER SYSTEM SET synchronous_commit = on");
  primary_->query("postgres", "SELECT pg_reload_conf()");
  // Until the standby is counted as synchronous, a commit on the primary
  // would wait for it.
  for (int waited = 0;; waited += 20) {
    if (primary_->value("postgres", std::string("SELECT sync_state FROM pg_stat_replication WHERE "
                                                "application_name = '") +
                                        kStandbyName + "' AND state = 'streaming'") == "sync") {
      break;
    }
    if (waited >= 30000) throw std::runtime_error("the standby does not stream synchronously");
    sleep_ms(20);
  }
}

std::string StandbyPair::conninfo(const std::string& db, const std::string& user) const {
  return "host=" + primary_->socket_dir() + "," + standby_->socket_dir() + " dbname=" + db +
         " user=" + user + " target_session_attrs=read-write";
}

}  // namespace teevend::testing
