#include "tests/support/standby_pair.h"

#include <stdexcept>

#include "registry/registry.h"
#include "tests/sql_text.h"
#include "tests/support/child.h"
#include "tests/support/postgres.h"

namespace teevend::testing {

StandbyPair::StandbyPair() {
  primary_ = std::make_unique<PostgresServer>();
  standby_ = std::make_unique<PostgresServer>(
      PostgresOptions{.standby_of = primary_.get(), .standby_name = kStandbyName});
  // Set on the primary alone, after the standby's copy was taken: the
  // standby, once promoted, waits for no standby of its own.
  for (const std::string& sql : sql_statements(test_sql::synchronous_standby)) {
    primary_->query("postgres", with_value(sql, "standby", kStandbyName));
  }
  // Until the standby is counted as synchronous, a commit on the primary
  // would wait for it.
  for (int waited = 0;; waited += 20) {
    const auto state = primary_->query("postgres", test_sql::standby_sync_state, {kStandbyName});
    if (!state.empty() && state[0][0] == "sync") {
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
