// The tests' private PostgreSQL server (tests/support/postgres.h): a test
// program killed with its server up leaves nothing running behind it.
#include "tests/support/postgres.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/child.h"
#include "tests/support/scratch_dir.h"

namespace teevend {
namespace {

using testing::PostgresServer;

// Running: neither gone nor a zombie that waits for init to reap it.
bool alive(pid_t pid) {
  std::string stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  std::size_t end = stat.rfind(')');
  return stat != "<missing>" && end != std::string::npos && stat.compare(end, 3, ") Z") != 0;
}

// The server of a killed program, a program of its own here, is stopped at
// once by its watcher, which also removes its folder; a child of that
// program that exits before it takes nothing down.
TEST(PostgresServer, TheServerOfAKilledProgramStopsAndItsFolderGoes) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  pid_t parent = getpid();
  pid_t program = fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    // Killed with this test too, should it be killed first.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(1);
    read_end.reset();
    try {
      PostgresServer pg;
      pid_t child = fork();
      if (child == 0) _exit(0);
      if (child < 0 || waitpid(child, nullptr, 0) != child) _exit(1);
      std::string dir = pg.socket_dir() + "\n";
      if (write(write_end.get(), dir.data(), dir.size()) != static_cast<ssize_t>(dir.size())) {
        _exit(1);
      }
      for (;;) pause();
    } catch (const std::exception&) {
      _exit(1);
    }
  }
  write_end.reset();
  std::string dir;
  char c = 0;
  while (read(read_end.get(), &c, 1) == 1 && c != '\n') dir += c;
  ASSERT_FALSE(dir.empty()) << "the server did not start";
  std::string lock = testing::read_file(dir + "/data/postmaster.pid");
  pid_t postmaster = std::atoi(lock.c_str());
  ASSERT_GT(postmaster, 0) << lock;
  ASSERT_TRUE(alive(postmaster));

  ASSERT_EQ(kill(program, SIGKILL), 0);
  ASSERT_EQ(waitpid(program, nullptr, 0), program);
  int waited = 0;
  while ((alive(postmaster) || std::filesystem::exists(dir)) && waited < 10000) {
    testing::sleep_ms(50);
    waited += 50;
  }
  EXPECT_FALSE(alive(postmaster)) << "the server of " << dir << " is still running";
  EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
}  // namespace teevend
