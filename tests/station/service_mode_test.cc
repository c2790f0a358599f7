// Service mode through the built program: a new service code works, and the
// old one stops working, without a restart; the test-card prompt gives up
// after service.timeout; a check that cannot be made counts as wrong.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "audit/event_store.h"
#include "tests/sql_text.h"
#include "tests/support/audit_db.h"
#include "tests/support/child.h"
#include "tests/support/sanitizers.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/servcode.h"
#include "tests/support/sql_places.h"

namespace teevend {
namespace {

using testing::Child;
using testing::TempDir;

const std::string kPrompt =
    std::string(82, '-') + "\rInput/Scan (LAST DIGIT PROCESSING) e.g. 1 or 10 digits ==>";
const std::string kMasked = "The DATA is ****** with a confirm DATA Lenght of 6 character(s).\r\n";

// A simulated station on the virtual clock, its service code 605237.
struct Station {
  explicit Station(const std::string& more = "", testing::ChildOptions options = {}) {
    dir.write("TEEVEND.CFG", "port = sim\nclock = virtual\ntrace = trace.txt\nsim.reload = 0\n" +
                                 more + "servcode = " + testing::fast_servcode_hash("605237") +
                                 "\n");
    start(options);
  }
  void start(testing::ChildOptions options) {
    child = std::make_unique<Child>(TEEVEND_BIN, dir.path(), options);
    EXPECT_TRUE(child->wait_for(kPrompt)) << child->output();
  }
  // Scans `token` once the station waits for it, and waits for `then`: what
  // it printed up to there.
  std::string scan(const std::string& token, const std::string& then) {
    std::size_t from = child->output().size();
    child->send(token + "\n");
    EXPECT_TRUE(child->wait_for(then, from)) << child->output().substr(from);
    std::size_t end = child->output().find(then, from);
    return end == std::string::npos ? child->output().substr(from)
                                    : child->output().substr(from, end + then.size() - from);
  }
  TempDir dir;
  std::unique_ptr<Child> child;
};

TEST(ServiceMode, NewCodeWorksAndTheOldOneStopsWithoutARestart) {
  Station st;
  EXPECT_EQ(st.scan("605237", "Scan TEST card :"), kMasked + "Scan TEST card :");
  EXPECT_EQ(st.scan("CARD000001", kPrompt), "Test CARD SAVED!\r\n" + kPrompt);

  testing::RunResult set = testing::run_program(TEEVEND_SERVCODE_BIN, st.dir.path(), "112233\n");
  ASSERT_EQ(set.status, 0) << set.err;

  EXPECT_EQ(st.scan("605237", kPrompt), kMasked + kPrompt);  // the old code: nothing
  EXPECT_EQ(st.scan("112233", "Scan TEST card :"), kMasked + "Scan TEST card :");
  EXPECT_EQ(st.scan("CARD000002", kPrompt), "Test CARD SAVED!\r\n" + kPrompt);
  st.child->close_input();
  int status = st.child->wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(st.dir.read("TEEVEND.INI"), "---\r\nCARD000001\r\nCARD000002\r\n");
  EXPECT_NE(st.dir.read("stderr.txt").find("teevend: wrong service code (1 in a row)"),
            std::string::npos);
}

// An attendant who walks away: the prompt gives up after service.timeout
// seconds of real time (the station's clock here is virtual), and the next
// customer's ticket is a ticket, not a test card.
TEST(ServiceMode, TestCardPromptGivesUpAfterTheTimeout) {
  Station st("service.timeout = 1\n");
  auto start = std::chrono::steady_clock::now();
  std::string out = st.scan("605237", kPrompt);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(out, kMasked + "Scan TEST card :\r\nNOTE: NO TEST CARD SCANNED\r\n" + kPrompt);
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::milliseconds(3000));
  out = st.scan("CARD000001", kPrompt);
  EXPECT_EQ(out.find("NOTE: TEST CARD SCANNED"), std::string::npos) << out;
  st.child->close_input();
  ASSERT_NE(st.child->wait(), -1);
  EXPECT_EQ(st.dir.read("TEEVEND.INI"), "---\r\n");
  EXPECT_EQ(st.dir.read("TEEVEND.TXT"), "---\r\nCARD000001\r\n");
  // Line 6 went on for the prompt and off after it, before the ticket.
  std::string trace = st.dir.read("trace.txt");
  std::size_t on = trace.find(" out 20\n");
  ASSERT_NE(on, std::string::npos) << trace;
  EXPECT_EQ(trace.substr(trace.find('\n', on) + 1).substr(0, 1), "0");
  EXPECT_NE(trace.find(" out 00\n", on), std::string::npos) << trace;
}

// A restart does not reset the guessing: the wrong codes in a row and the
// lock-out are kept in the audit record, so the right code scanned after a
// restart is still not checked.
TEST(ServiceMode, ARestartKeepsTheLockOut) {
  Station st;
  for (const char* wrong : {"111111", "222222", "333333"}) {
    EXPECT_EQ(st.scan(wrong, kPrompt), kMasked + kPrompt);
  }
  st.child->close_input();
  ASSERT_NE(st.child->wait(), -1);
  st.start({});
  EXPECT_EQ(st.scan("605237", kPrompt), kMasked + kPrompt);  // locked: not checked
  st.child->close_input();
  ASSERT_NE(st.child->wait(), -1);
  EXPECT_EQ(testing::audit_query(st.dir.path(), test_sql::count_service_code_locks), "1");

  // Once the lock-out's end has passed, the count goes on where it was.
  testing::audit_exec(st.dir.path(), test_sql::unlock_service_code);
  st.start({});
  EXPECT_EQ(st.scan("444444", kPrompt), kMasked + kPrompt);
  EXPECT_EQ(st.scan("605237", kPrompt), kMasked + kPrompt);  // locked for 60 s now
  st.child->close_input();
  ASSERT_NE(st.child->wait(), -1);
  EXPECT_NE(st.dir.read("stderr.txt")
                .find("teevend: wrong service code (4 in a row)\n"
                      "teevend: service code locked for 60 s after 4 wrong codes in a row\n"),
            std::string::npos)
      << st.dir.read("stderr.txt");
}

// An audit record that can be neither read nor written (a folder in its
// place) keeps no wrong code: none is checked, and this is told once; the
// station serves on.
TEST(ServiceMode, WithoutAnAuditRecordNoCodeIsChecked) {
  Station st;
  st.child.reset();
  for (const char* name : {"TEEVEND.DB", "TEEVEND.DB-wal", "TEEVEND.DB-shm"}) {
    std::filesystem::remove(st.dir.file(name));
  }
  std::filesystem::create_directory(st.dir.file("TEEVEND.DB"));
  st.start({});
  for (const char* code : {"111111", "222222", "605237"}) {
    EXPECT_EQ(st.scan(code, kPrompt), kMasked + kPrompt);
  }
  EXPECT_EQ(st.scan("1", kPrompt).substr(0, 12), "The DATA is ");
  st.child->close_input();
  ASSERT_NE(st.child->wait(), -1);
  std::string err = st.dir.read("stderr.txt");
  const std::string told =
      "teevend: service code not checked: a wrong code cannot be kept in "
      "TEEVEND.DB (";
  EXPECT_NE(err.find(told), std::string::npos) << err;
  EXPECT_EQ(err.find(told), err.rfind(told)) << "told once: " << err;
  EXPECT_EQ(err.find("wrong service code"), std::string::npos) << err;
}

void drop_to_nobody() {
  if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(125);
}

// No file may grow beyond its size now, as on a full disk.
void no_room() {
  signal(SIGXFSZ, SIG_IGN);
  rlimit limit{8192, 8192};
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(125);
}

// A record that cannot be written is still read: the lock-out kept in it
// holds over restarts, and once it has run out no code is checked while a
// wrong one cannot be kept (three free guesses at every restart would
// try every code in weeks). Service mode comes back with a writable record.
TEST(ServiceMode, TheLockOutFailsClosedOnARecordThatCannotBeWritten) {
  struct Case {
    const char* name;
    void (*unwritable)(TempDir& dir);  // made so while the station is down
    void (*writable)(TempDir& dir);
    void (*before_exec)();
  } cases[] = {
      {"a full disk", [](TempDir&) {}, [](TempDir&) {}, no_room},
      {"a read-only record",
       [](TempDir& d) {
         ASSERT_EQ(chmod(d.path().c_str(), 0777), 0);
         for (const char* f : {"TEEVEND.CFG", "trace.txt"}) {
           ASSERT_EQ(chmod(d.file(f).c_str(), 0666), 0);
         }
         for (const char* f : {"TEEVEND.DB", "TEEVEND.DB-wal", "TEEVEND.DB-shm"}) {
           if (std::filesystem::exists(d.file(f))) {
             ASSERT_EQ(chmod(d.file(f).c_str(), 0444), 0);
           }
         }
       },
       [](TempDir& d) {
         for (const char* f : {"TEEVEND.DB", "TEEVEND.DB-wal", "TEEVEND.DB-shm"}) {
           if (std::filesystem::exists(d.file(f))) {
             ASSERT_EQ(chmod(d.file(f).c_str(), 0666), 0);
           }
         }
       },
       drop_to_nobody},
      {"a record of a newer version",
       [](TempDir& d) { testing::audit_exec(d.path(), test_sql::mark_record_newer); },
       [](TempDir& d) {
         testing::audit_exec(d.path(), testing::with_value(test_sql::set_user_version, "version",
                                                           std::to_string(kAuditSchemaVersion)));
       },
       nullptr},
  };
  const std::string not_checked =
      "teevend: service code not checked: a wrong code cannot be kept in TEEVEND.DB (";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Station st;
    for (const char* wrong : {"111111", "222222", "333333"}) {
      EXPECT_EQ(st.scan(wrong, kPrompt), kMasked + kPrompt);
    }
    st.child->close_input();
    ASSERT_NE(st.child->wait(), -1);
    c.unwritable(st.dir);

    // The lock-out kept is read and holds: the right code is not checked.
    st.start({.before_exec = c.before_exec});
    EXPECT_EQ(st.scan("605237", kPrompt), kMasked + kPrompt);
    st.child->close_input();
    ASSERT_NE(st.child->wait(), -1);
    std::string err = st.dir.read("stderr.txt");
    EXPECT_EQ(err.find("wrong service code"), std::string::npos) << err;
    EXPECT_EQ(err.find(not_checked), std::string::npos) << "locked, not unkept: " << err;

    // Run out, the count still stands, and no guess is checked, at any restart.
    testing::audit_exec(st.dir.path(), test_sql::unlock_service_code);
    for (int restart = 0; restart < 2; ++restart) {
      st.start({.before_exec = c.before_exec});
      for (const char* code : {"605237", "605237"}) {
        EXPECT_EQ(st.scan(code, kPrompt), kMasked + kPrompt);
      }
      st.child->close_input();
      ASSERT_NE(st.child->wait(), -1);
      err = st.dir.read("stderr.txt");
      EXPECT_NE(err.find(not_checked), std::string::npos) << err;
      EXPECT_EQ(err.find(not_checked), err.rfind(not_checked)) << "told once: " << err;
      EXPECT_EQ(err.find("wrong service code"), std::string::npos) << err;
    }
    EXPECT_EQ(testing::audit_query(st.dir.path(), test_sql::service_code_wrong), "3");

    // Writable again: the count goes on where it was, and the code works.
    c.writable(st.dir);
    st.start({});
    EXPECT_EQ(st.scan("605237", "Scan TEST card :"), kMasked + "Scan TEST card :");
    st.child->close_input();
    ASSERT_NE(st.child->wait(), -1);
  }
}

// A settings file that others may read while it holds the service code's
// hash is told at start-up, in one line; the station starts all the same.
TEST(ServiceMode, AServiceCodeOthersMayReadIsToldAtStartUp) {
  const std::string hash = "servcode = " + testing::fast_servcode_hash("605237") + "\n";
  struct Case {
    mode_t mode;
    bool with_code;
    bool told;
  } cases[] = {{0644, true, true},
               {0604, true, true},
               {0640, true, false},
               {0600, true, false},
               {0644, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + (c.with_code ? " with a code" : " without"));
    TempDir dir;
    dir.write("TEEVEND.CFG", "port = sim\nclock = virtual\n" + (c.with_code ? hash : ""));
    ASSERT_EQ(chmod(dir.file("TEEVEND.CFG").c_str(), c.mode), 0);
    testing::RunResult r = testing::run_program(TEEVEND_BIN, dir.path(), "1\n");
    EXPECT_EQ(r.status, 0) << r.err;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
    const std::string told = std::string("teevend: others may read TEEVEND.CFG (mode ") + mode +
                             "), which holds the service code's hash: anyone on this machine "
                             "may try every code against it; chmod o-rwx TEEVEND.CFG, or set "
                             "the code again with teevend-servcode\n";
    EXPECT_EQ(r.err.find(told) != std::string::npos, c.told) << r.err;
    EXPECT_EQ(r.err.find("others may read"), r.err.rfind("others may read"));
  }
}

#ifndef TEEVEND_ASAN
void limit_memory() {
  // Room for the station, not for the 64 MiB that checking a real code takes.
  rlimit limit{48u << 20, 48u << 20};
  setrlimit(RLIMIT_AS, &limit);
}

// A check that cannot be made counts as a wrong code, told as a check that
// could not be made; the token stays hidden.
TEST(ServiceMode, CheckThatCannotBeMadeCountsAsWrong) {
  TempDir dir;
  testing::RunResult set = testing::run_program(TEEVEND_SERVCODE_BIN, dir.path(), "605237\n");
  ASSERT_EQ(set.status, 0) << set.err;
  std::string cfg = dir.read("TEEVEND.CFG");  // the real, slow hash
  Station st;
  st.child.reset();
  st.dir.write("TEEVEND.CFG", "port = sim\nclock = virtual\nsim.reload = 0\n" + cfg);
  st.start(testing::ChildOptions{.before_exec = limit_memory});
  EXPECT_EQ(st.scan("605237", kPrompt), kMasked + kPrompt);
  st.child->close_input();
  ASSERT_NE(st.child->wait(), -1);
  // Told as a check not made, and why; never as a wrong code.
  std::string err = st.dir.read("stderr.txt");
  EXPECT_NE(err.find("teevend: the service code could not be checked (Argon2id needs 64 MiB of "
                     "memory for it, which this process could not have): it counts as a wrong "
                     "one (1 in a row)\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("wrong service code"), std::string::npos) << err;
}
#endif

}  // namespace
}  // namespace teevend
