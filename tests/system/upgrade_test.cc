// An upgrade as the range's owner makes it: a registry and a station folder
// made and used by the previous release (built once from its tag by
// previous_release.sh), then this tree's init on the registry and this
// tree's station in the same folder. What was used stays used, in the
// ticket log and in the registry; the station serves and ships on; the
// reports read both.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/sql_text.h"
#include "tests/support/child.h"
#include "tests/support/postgres.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/tickets.h"

namespace teevend {
namespace {

using testing::count;
using testing::PostgresServer;
using testing::RunResult;
using testing::TempDir;

TEST(Upgrade, ARegistryAndAStationOfThePreviousReleaseServeOnAfterInit) {
  if (!std::filesystem::exists(TEEVEND_PREVIOUS_BIN) ||
      !std::filesystem::exists(TEEVEND_PREVIOUS_REGISTRY_BIN)) {
    GTEST_SKIP() << "the previous release is not built (no tag in this checkout)";
  }
  PostgresServer& server = PostgresServer::shared();
  const std::string db = "upgrade_" + std::to_string(getpid());
  server.make_registry(db, TEEVEND_PREVIOUS_REGISTRY_BIN);
  const std::string owner = server.conninfo(db, PostgresServer::kOwner);
  TempDir here;
  auto registry = [&](const std::string& bin, std::vector<std::string> args) {
    args.insert(args.begin(), {"--registry", owner});
    return testing::run_program(bin, here.path(), "", {.args = args});
  };
  // The previous release printed the station role's GRANTs for the owner to
  // run (`init | psql`), one statement a line.
  RunResult grants = registry(TEEVEND_PREVIOUS_REGISTRY_BIN, {"init", "--role", "station"});
  ASSERT_EQ(grants.status, 0) << grants.err;
  for (const std::string& line : testing::split_lines(grants.out)) {
    if (!line.empty()) server.query(db, line, {}, PostgresServer::kOwner);
  }
  RunResult added =
      registry(TEEVEND_PREVIOUS_REGISTRY_BIN, {"add-station", "north-1", "--login", "station"});
  ASSERT_EQ(added.status, 0) << added.err;
  TempDir station;
  station.write("TEEVEND.CFG",
                "port = sim\nclock = virtual\nsim.reload = 0\n"
                "sim.balls = 1000 1000 1000 1000\nregistry = " +
                    server.conninfo(db, "station") + "\nstation = north-1\nregistry.timeout = 2\n");
  const std::string before = testing::ticket(1, 'U'), after = testing::ticket(2, 'U');
  RunResult old_run = testing::run_program(TEEVEND_PREVIOUS_BIN, station.path(), before + "\n");
  ASSERT_EQ(old_run.status, 0) << old_run.err;
  ASSERT_EQ(count(old_run.out, "Dispensing"), 1) << old_run.err;
  ASSERT_EQ(server.value(db, test_sql::count_claims), "1");

  // The registry first: this tree's init brings its schema up to date.
  RunResult init = registry(TEEVEND_REGISTRY_BIN, {"init", "--role", "station"});
  ASSERT_EQ(init.status, 0) << init.err;
  RunResult again = registry(TEEVEND_REGISTRY_BIN, {"init", "--role", "station"});
  ASSERT_EQ(again.status, 0) << again.err;  // run again, it changes nothing

  // Then the station, in the same folder: the ticket used before stays used.
  RunResult new_run =
      testing::run_program(TEEVEND_BIN, station.path(), before + "\n" + after + "\n");
  ASSERT_EQ(new_run.status, 0) << new_run.err;
  EXPECT_EQ(count(new_run.out, "ERROR: TICKET ALREADY SCANNED!\r\n"), 1) << new_run.out;
  EXPECT_EQ(count(new_run.out, "Dispensing"), 1) << new_run.out;
  EXPECT_EQ(new_run.err.find("refuses this station"), std::string::npos) << new_run.err;
  EXPECT_EQ(server.value(db, test_sql::claims_by_ticket),
            before + " north-1, " + after + " north-1");
  // The previous release's events reached the registry (those of this run
  // are shipped before the stop, or wait in the outbox for the next start),
  // and both reports read them.
  const std::string shipped = server.value(db, test_sql::honoured_tokens);
  EXPECT_TRUE(shipped == before || shipped == before + " " + after) << shipped;
  RunResult own = testing::run_program(TEEVEND_REPORT_BIN, station.path(), "", {.args = {"--csv"}});
  EXPECT_EQ(own.status, 0) << own.err;
  RunResult range = testing::run_program(TEEVEND_REPORT_BIN, here.path(), "",
                                         {.args = {"--range", "--registry", owner}});
  EXPECT_EQ(range.status, 0) << range.err;
  EXPECT_NE(range.out.find("Station north-1\n"), std::string::npos) << range.out;
}

}  // namespace
}  // namespace teevend
