#include "settings/servcode.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "settings/settings.h"
#include "tests/support/child.h"
#include "tests/support/fault_files.h"
#include "tests/support/fault_steps.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/servcode.h"

namespace teevend {
namespace {

namespace fs = std::filesystem;

const char kCode[] = "605237";

// One hash of kCode for all tests: each hash takes a noticeable moment.
const std::string& code_hash() {
  static const std::string hash = hash_servcode(kCode).value();
  return hash;
}

// The value of the one servcode line of a settings text.
std::string servcode_of(const std::string& text) {
  Settings s;
  std::string error;
  EXPECT_TRUE(parse_settings(text, &s, &error)) << error;
  return s.servcode.value_or("");
}

using testing::Child;
using testing::TempDir;

std::string read_file(const fs::path& p) {
  std::string text = testing::read_file(p);
  return text == "<missing>" ? "" : text;
}

TEST(Servcode, SixDigits) {
  EXPECT_TRUE(is_six_digits("605237"));
  EXPECT_TRUE(is_six_digits("000000"));
  for (const char* bad : {"", "60523", "6052370", "60523a", " 60523", "605237\n", "60 237"}) {
    EXPECT_FALSE(is_six_digits(bad)) << bad;
  }
}

TEST(Servcode, HashThenVerify) {
  const std::string& hash = code_hash();
  EXPECT_TRUE(is_servcode_hash(hash)) << hash;
  EXPECT_EQ(std::string::npos, hash.find(kCode));
  EXPECT_TRUE(servcode_matches(hash, kCode));
  for (const char* wrong : {"605238", "000000", "60523", "6052370", "605237\r", " 605237", ""}) {
    EXPECT_FALSE(servcode_matches(hash, wrong)) << wrong;
  }
  EXPECT_FALSE(hash_servcode("12345"));
  EXPECT_FALSE(hash_servcode("12a456"));
}

// Only a six-digit token is checked at all: a hash made from another token
// does not let that token in.
TEST(Servcode, OtherTokensAreNotChecked) {
  const std::string hash = testing::fast_servcode_hash("12345");
  ASSERT_EQ(0, crypto_pwhash_str_verify(hash.c_str(), "12345", 5));
  EXPECT_FALSE(servcode_matches(hash, "12345"));
}

TEST(Servcode, HashStringShape) {
  const std::string& hash = code_hash();
  std::string with_nul = hash;
  with_nul[20] = '\0';
  std::string argon2i = hash;
  argon2i.replace(0, 10, "$argon2i$");
  for (const std::string& bad :
       {std::string(), std::string(kCode), std::string("$argon2id$"),
        std::string("$argon2id$v=19$m=65536,t=2,p=1$junk$junk"), hash.substr(0, hash.size() - 30),
        hash + "$", with_nul, argon2i, std::string(crypto_pwhash_STRBYTES, 'a'),
        "$argon2id$" + std::string(crypto_pwhash_STRBYTES, 'a')}) {
    EXPECT_FALSE(is_servcode_hash(bad)) << bad;
    EXPECT_FALSE(servcode_matches(bad, kCode)) << bad;
  }
}

TEST(StoreServcode, CreatesTheFile) {
  MemFiles files;
  ASSERT_TRUE(store_servcode(files, code_hash()).ok());
  EXPECT_EQ("servcode = " + code_hash() + "\n", files.contents("TEEVEND.CFG"));
  EXPECT_EQ(std::vector<std::string>{"TEEVEND.CFG"}, files.names());
}

// Every other line is kept byte for byte, every old servcode line goes (a
// malformed one with a clear code too), the new one comes last in the file's
// own line ends.
TEST(StoreServcode, KeepsOtherLinesAndReplacesTheOldCode) {
  MemFiles files;
  files.put("TEEVEND.CFG",
            "# station 7\r\n"
            "servcode = $argon2id$old\r\n"
            "port = sim   # comment\r\n"
            "\r\n"
            "  servcode=$argon2id$older\r\n"
            "# servcode = kept, a comment\r\n"
            "servcode 123456\r\n"
            "servcodes = 1\r\n"
            "clock = virtual");
  ASSERT_TRUE(store_servcode(files, code_hash()).ok());
  EXPECT_EQ(
      "# station 7\r\n"
      "port = sim   # comment\r\n"
      "\r\n"
      "# servcode = kept, a comment\r\n"
      "servcodes = 1\r\n"
      "clock = virtual\r\n"
      "servcode = " +
          code_hash() + "\r\n",
      files.contents("TEEVEND.CFG"));
}

// Whatever step fails, the error is returned, no scratch file is left, and
// even after a power cut TEEVEND.CFG is the old file or the new one, whole.
TEST(StoreServcode, FailureAtAnyStepKeepsAWholeFile) {
  const std::string old_text = "port = sim\nservcode = $argon2id$old\n";
  const std::string new_text = "port = sim\nservcode = " + code_hash() + "\n";
  const long step = testing::step_fault([&](long step, bool& done) {
    SCOPED_TRACE(step);
    MemFiles mem;
    mem.put("TEEVEND.CFG", old_text);
    FaultFiles files(mem);
    files.fail_at(step, EIO);
    Status st = store_servcode(files, code_hash());
    if (!files.fired()) {
      done = true;
      ASSERT_TRUE(st.ok()) << st.what;
      mem.power_cut();
      EXPECT_EQ(new_text, mem.contents("TEEVEND.CFG"));
      return;
    }
    EXPECT_FALSE(st.ok());
    EXPECT_EQ(EIO, st.code);
    EXPECT_FALSE(mem.contents("TEEVEND.CFG.new")) << files.log()[step - 1];
    mem.power_cut();
    std::optional<std::string> now = mem.contents("TEEVEND.CFG");
    ASSERT_TRUE(now);
    EXPECT_TRUE(*now == old_text || *now == new_text) << *now;
  });
  EXPECT_GT(step, 6);
}

// A scratch file that a crash left behind is gone after a failure of the
// replace, also when its first removal failed; the settings file stays whole.
TEST(StoreServcode, AScratchFileLeftBehindGoesWhateverFails) {
  const std::string old_text = "port = sim\n";
  const long step = testing::step_fault([&](long step, bool& done) {
    SCOPED_TRACE(step);
    MemFiles mem;
    mem.put("TEEVEND.CFG", old_text);
    mem.put("TEEVEND.CFG.new", "servcode = $argon2id$half");
    FaultFiles files(mem);
    files.fail_at(step, EIO);
    Status st = store_servcode(files, code_hash());
    if (!files.fired()) {
      done = true;
      ASSERT_TRUE(st.ok()) << st.what;
      return;
    }
    EXPECT_EQ(EIO, st.code);
    const std::vector<std::string>& log = files.log();
    if (std::find(log.begin(), log.end(), "remove TEEVEND.CFG.new") != log.end()) {
      EXPECT_FALSE(mem.contents("TEEVEND.CFG.new")) << log[step - 1];
    }
    EXPECT_TRUE(mem.contents("TEEVEND.CFG") == old_text ||
                mem.contents("TEEVEND.CFG") == "port = sim\nservcode = " + code_hash() + "\n");
  });
  EXPECT_GT(step, 6);
}

class StoreServcodeOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    fs::current_path(dir_.path());
  }
  void TearDown() override { fs::current_path(old_cwd_); }
  TempDir dir_;
  fs::path old_cwd_;
};

// On the real file system a new file gets mode 0600, also when a scratch
// file left behind was readable by everybody; a file that was there keeps
// its mode, less the others' bits.
TEST_F(StoreServcodeOnDisk, NewFileIsPrivateAnOldOneKeepsItsMode) {
  struct Case {
    bool exists;
    mode_t before, after;
  };
  for (const Case& c : {Case{false, 0, 0600}, Case{true, 0644, 0640}, Case{true, 0640, 0640},
                        Case{true, 0600, 0600}}) {
    SCOPED_TRACE(c.before);
    fs::remove("TEEVEND.CFG");
    if (c.exists) {
      std::ofstream("TEEVEND.CFG") << "clock = real\n";
      chmod("TEEVEND.CFG", c.before);
    }
    { std::ofstream("TEEVEND.CFG.new") << "left from a power cut\n"; }
    chmod("TEEVEND.CFG.new", 0644);
    std::unique_ptr<Files> files = make_posix_files();
    ASSERT_TRUE(store_servcode(*files, code_hash()).ok());

    struct stat st {};
    ASSERT_EQ(0, stat("TEEVEND.CFG", &st));
    EXPECT_EQ(c.after, st.st_mode & 07777);
    EXPECT_FALSE(fs::exists("TEEVEND.CFG.new"));
    std::string text = read_file("TEEVEND.CFG");
    EXPECT_EQ((c.exists ? "clock = real\n" : "") + ("servcode = " + code_hash() + "\n"), text);
    EXPECT_EQ(std::string::npos, text.find(kCode));
  }
}

// In memory: the owner, group and mode of the old file, or of the folder for
// a new one.
TEST(StoreServcode, KeepsOwnerGroupAndMode) {
  MemFiles files;
  files.put("TEEVEND.CFG", "port = sim\n");
  files.set_owner("TEEVEND.CFG", 101, 202, 0640);
  ASSERT_TRUE(store_servcode(files, code_hash()).ok());
  FileInfo fi;
  ASSERT_TRUE(files.info("TEEVEND.CFG", &fi).ok());
  EXPECT_EQ(fi.uid, 101u);
  EXPECT_EQ(fi.gid, 202u);
  EXPECT_EQ(fi.mode, 0640u);
}

// Of two updates at once, the second finds the lock taken.
TEST(StoreServcode, OneUpdateAtATime) {
  MemFiles files;
  std::unique_ptr<Lock> first, second;
  ASSERT_TRUE(lock_servcode(files, &first).ok());
  EXPECT_EQ(EWOULDBLOCK, lock_servcode(files, &second).code);
  first.reset();
  EXPECT_TRUE(lock_servcode(files, &second).ok());
  EXPECT_EQ(std::vector<std::string>{"TEEVEND.CFG.lock"}, files.names());
}

// teevend-servcode with the code on a pipe.
struct PipeRun {
  int exit_status = -1;
  std::string err;  // its standard error
};

PipeRun run_on_pipe(const fs::path& dir, const std::string& input) {
  TempDir scratch;  // stderr lives outside the station folder
  Child child(TEEVEND_SERVCODE_BIN, dir, {.error_file = scratch.file("err")});
  child.send(input);
  child.close_input();
  int status = child.wait(30000);
  PipeRun r;
  if (status >= 0 && WIFEXITED(status)) r.exit_status = WEXITSTATUS(status);
  r.err = read_file(scratch.file("err"));
  return r;
}

TEST(ServcodeProgram, StoresAGoodCodeFromAPipe) {
  for (const char* input : {"605237\n", "605237\r\n", "605237"}) {
    SCOPED_TRACE(input);
    TempDir dir;
    PipeRun r = run_on_pipe(dir.path(), input);
    EXPECT_EQ(0, r.exit_status) << r.err;
    // It names the folder, so that a code stored in the wrong one is seen at once.
    EXPECT_EQ("teevend-servcode: service code stored in " +
                  (fs::canonical(dir.path()) / "TEEVEND.CFG").string() + "\n",
              r.err);
    std::string text = read_file(fs::path(dir.path()) / "TEEVEND.CFG");
    EXPECT_EQ(std::string::npos, text.find(kCode)) << text;
    EXPECT_TRUE(servcode_matches(servcode_of(text), kCode)) << text;
    EXPECT_EQ(1, std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()));
  }
}

// A line past its bound is refused as soon as the bound is passed: a 100 MB
// line takes no longer than a short one.
TEST(ServcodeProgram, RefusesAnOverlongLineAtOnce) {
  TempDir dir;
  const auto start = std::chrono::steady_clock::now();
  PipeRun r = run_on_pipe(dir.path(), std::string(100'000'000, '6') + "\n");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(2, r.exit_status);
  EXPECT_EQ(
      "teevend-servcode: the service code must be exactly six digits (0-9); nothing was "
      "changed\n",
      r.err);
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// Read from a file, the code's line is all it takes in: what follows is left
// for the next program.
TEST(ServcodeProgram, LeavesWhatFollowsTheLineInAFile) {
  TempDir dir;
  testing::RunResult r =
      testing::run_program("/bin/sh", dir.path(), "605237\nthe rest\n",
                           {.args = {"-c", std::string(TEEVEND_SERVCODE_BIN) + " && cat"}});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("the rest\n", r.out);
  EXPECT_TRUE(
      servcode_matches(servcode_of(read_file(fs::path(dir.path()) / "TEEVEND.CFG")), kCode));
}

TEST(ServcodeProgram, RefusesAnythingButSixDigits) {
  for (const char* input :
       {"12345\n", "1234567\n", "12a456\n", "", "\n", " 605237\n", "605237 \n", "605237\r\r\n"}) {
    SCOPED_TRACE(input);
    TempDir dir;
    PipeRun r = run_on_pipe(dir.path(), input);
    EXPECT_EQ(2, r.exit_status);
    EXPECT_EQ(
        "teevend-servcode: the service code must be exactly six digits (0-9); nothing was "
        "changed\n",
        r.err);
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
}

// Run as root in the station folder, the tool leaves the file as the
// station's user had it: owner, group and mode, less the others' bits, as
// anyone who may read the hash may try every code against it (a new file:
// the folder's owner and group, mode 0600).
TEST(ServcodeProgram, KeepsOwnerGroupAndModeOfTheFile) {
  struct Case {
    bool exists;
    unsigned uid, gid;  // of the old file, or of the folder for a new one
    mode_t mode;        // of the old file
    mode_t after;
  };
  const bool root = geteuid() == 0;
  const Case cases[] = {
      {true, getuid(), getgid(), 0640, 0640}, {true, getuid(), getgid(), 0604, 0600},
      {true, getuid(), getgid(), 0666, 0660}, {true, getuid(), getgid(), 0751, 0750},
      {true, 12345, 23456, 0644, 0640},       {false, 12345, 23456, 0, 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.uid) + " " + std::to_string(c.mode));
    if (c.uid != getuid() && !root) continue;
    TempDir dir;
    const fs::path cfg = fs::path(dir.path()) / "TEEVEND.CFG";
    if (c.exists) {
      std::ofstream(cfg) << "port = sim\n";
      ASSERT_EQ(0, chown(cfg.c_str(), c.uid, c.gid));
      ASSERT_EQ(0, chmod(cfg.c_str(), c.mode));
    } else {
      ASSERT_EQ(0, chown(dir.path().c_str(), c.uid, c.gid));
    }
    PipeRun r = run_on_pipe(dir.path(), "605237\n");
    EXPECT_EQ(0, r.exit_status) << r.err;
    struct stat st {};
    ASSERT_EQ(0, stat(cfg.c_str(), &st));
    EXPECT_EQ(c.uid, st.st_uid);
    EXPECT_EQ(c.gid, st.st_gid);
    EXPECT_EQ(c.after, st.st_mode & 07777);
    EXPECT_TRUE(servcode_matches(servcode_of(read_file(cfg)), kCode));
  }
  if (!root) GTEST_SKIP() << "the cases of another owner need root";
}

// A settings file that is a symlink stays one: the file it leads to is
// replaced, in its own folder, and nothing is left beside either.
TEST(ServcodeProgram, ReplacesTheFileASymlinkLeadsTo) {
  struct Case {
    const char* what;
    bool absolute;
    bool exists;
  };
  for (const Case& c : {Case{"relative", false, true}, Case{"absolute", true, true},
                        Case{"to a file still to be made", false, false}}) {
    SCOPED_TRACE(c.what);
    TempDir dir, elsewhere;
    const fs::path conf =
        (c.absolute ? fs::path(elsewhere.path()) : fs::path(dir.path()) / "conf") / "station.cfg";
    fs::create_directories(conf.parent_path());
    if (c.exists) {
      std::ofstream(conf) << "port = sim\n";
      chmod(conf.c_str(), 0640);
    }
    const fs::path to = c.absolute ? conf : fs::path("conf/station.cfg");
    fs::create_symlink("hop", fs::path(dir.path()) / "TEEVEND.CFG");
    fs::create_symlink(to, fs::path(dir.path()) / "hop");  // a chain of two links

    PipeRun r = run_on_pipe(dir.path(), "605237\n");
    EXPECT_EQ(0, r.exit_status) << r.err;
    EXPECT_EQ("teevend-servcode: service code stored in " +
                  (fs::canonical(dir.path()) / "TEEVEND.CFG").string() + "\n",
              r.err);
    ASSERT_TRUE(fs::is_symlink(fs::path(dir.path()) / "TEEVEND.CFG"));
    EXPECT_EQ(fs::read_symlink(fs::path(dir.path()) / "TEEVEND.CFG"), "hop");
    EXPECT_EQ(fs::read_symlink(fs::path(dir.path()) / "hop"), to);
    std::string text = read_file(conf);
    EXPECT_EQ(0u, text.rfind(c.exists ? "port = sim\nservcode = " : "servcode = ", 0)) << text;
    EXPECT_TRUE(servcode_matches(servcode_of(text), kCode));
    struct stat st {};
    ASSERT_EQ(0, stat(conf.c_str(), &st));
    EXPECT_EQ(c.exists ? 0640u : 0600u, st.st_mode & 07777);
    EXPECT_EQ(1, std::distance(fs::directory_iterator(conf.parent_path()), {}));
  }
}

// While another update holds the lock, the tool changes nothing and says so.
TEST(ServcodeProgram, AnUpdateUnderWayIsNotOverwritten) {
  TempDir dir;
  const std::string old_text = "port = sim\nservcode = " + code_hash() + "\n";
  { std::ofstream(fs::path(dir.path()) / "TEEVEND.CFG") << old_text; }
  {
    std::unique_ptr<Lock> held;
    ASSERT_TRUE(
        make_posix_files()->lock_file(fs::path(dir.path()) / "TEEVEND.CFG.lock", &held).ok());
    PipeRun r = run_on_pipe(dir.path(), "111111\n");
    EXPECT_EQ(1, r.exit_status);
    EXPECT_EQ(
        "teevend-servcode: another teevend-servcode is storing a code in TEEVEND.CFG; nothing "
        "was changed\n",
        r.err);
    EXPECT_EQ(old_text, read_file(fs::path(dir.path()) / "TEEVEND.CFG"));
  }
  PipeRun r = run_on_pipe(dir.path(), "111111\n");
  EXPECT_EQ(0, r.exit_status) << r.err;
  EXPECT_TRUE(
      servcode_matches(servcode_of(read_file(fs::path(dir.path()) / "TEEVEND.CFG")), "111111"));
  EXPECT_EQ(1, std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()));
}

// Several runs at once: each stores its code or changes nothing, and the code
// in the file is that of a run that said it stored it.
TEST(ServcodeProgram, RunsAtOnceNeverBothClaimTheFile) {
  TempDir dir, scratch;
  const int kRuns = 5;
  std::vector<std::unique_ptr<Child>> runs;
  for (int i = 0; i < kRuns; ++i) {
    runs.push_back(std::make_unique<Child>(
        TEEVEND_SERVCODE_BIN, dir.path(),
        testing::ChildOptions{.error_file = scratch.file("err" + std::to_string(i))}));
  }
  for (int i = 0; i < kRuns; ++i) {
    runs[i]->send("60523" + std::to_string(i) + "\n");
    runs[i]->close_input();
  }
  for (auto& run : runs) ASSERT_GE(run->wait(30000), 0);
  const std::string hash = servcode_of(read_file(fs::path(dir.path()) / "TEEVEND.CFG"));
  int stored = 0, holders = 0;
  for (int i = 0; i < kRuns; ++i) {
    std::string err = read_file(fs::path(scratch.path()) / ("err" + std::to_string(i)));
    bool ok = err == "teevend-servcode: service code stored in " +
                         (fs::canonical(dir.path()) / "TEEVEND.CFG").string() + "\n";
    EXPECT_TRUE(ok || err.find("nothing was changed") != std::string::npos) << err;
    stored += ok;
    if (servcode_matches(hash, "60523" + std::to_string(i))) {
      ++holders;
      EXPECT_TRUE(ok) << "the code in the file is of run " << i << ", which said: " << err;
    }
  }
  EXPECT_GE(stored, 1);
  EXPECT_EQ(holders, 1);
  EXPECT_EQ(1, std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()));
}

// teevend-servcode on a terminal: the test plays the user at the far end of
// a pseudo-terminal and sees exactly what the user would see.
struct TtyRun {
  int exit_status = -1;
  int killed_by = 0;        // the signal that ended it, if one did
  std::string seen;         // everything the terminal showed
  bool echo_after = false;  // the terminal echoes again once it is done
};

TtyRun run_on_tty(const fs::path& dir, const std::string& first, const std::string& again) {
  TtyRun r;
  Child child(TEEVEND_SERVCODE_BIN, dir, {.pty = true, .error_to_output = true});
  // Each line is typed only once the prompt shows, as a person would.
  if (child.wait_for("Service code (six digits): ", 0, 30000) && child.send(first) &&
      child.wait_for("Again: ", 0, 30000)) {
    if (!child.send(again)) r.seen += "[write failed]";
  }
  int status = child.wait(30000);
  r.seen = child.output() + r.seen;
  if (status >= 0 && WIFEXITED(status)) r.exit_status = WEXITSTATUS(status);
  if (status >= 0 && WIFSIGNALED(status)) r.killed_by = WTERMSIG(status);
  termios mode{};
  r.echo_after = tcgetattr(child.terminal(), &mode) == 0 && (mode.c_lflag & ECHO) != 0;
  return r;
}

TEST(ServcodeProgram, OnATerminalAsksTwiceWithoutEcho) {
  TempDir dir;
  TtyRun r = run_on_tty(dir.path(), "605237\n", "605237\n");
  EXPECT_EQ(0, r.exit_status) << r.seen;
  EXPECT_EQ(std::string::npos, r.seen.find(kCode)) << r.seen;
  EXPECT_NE(std::string::npos, r.seen.find("Again: ")) << r.seen;
  EXPECT_NE(std::string::npos,
            r.seen.find("service code stored in " +
                        (fs::canonical(dir.path()) / "TEEVEND.CFG").string() + "\r\n"))
      << r.seen;
  EXPECT_TRUE(
      servcode_matches(servcode_of(read_file(fs::path(dir.path()) / "TEEVEND.CFG")), kCode));
  EXPECT_TRUE(r.echo_after);
}

TEST(ServcodeProgram, OnATerminalBothEntriesMustAgree) {
  TempDir dir;
  TtyRun r = run_on_tty(dir.path(), "605237\n", "605238\n");
  EXPECT_EQ(2, r.exit_status) << r.seen;
  EXPECT_NE(std::string::npos, r.seen.find("the two entries differ; nothing was changed"))
      << r.seen;
  EXPECT_EQ(std::string::npos, r.seen.find("60523")) << r.seen;
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_TRUE(r.echo_after);
}

// Ctrl-C while echo is off ends the program with the terminal's echo back on.
TEST(ServcodeProgram, OnATerminalAnInterruptRestoresEcho) {
  TempDir dir;
  TtyRun r = run_on_tty(dir.path(), "60\x03", "");
  EXPECT_EQ(SIGINT, r.killed_by) << r.seen;
  EXPECT_TRUE(r.echo_after);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace teevend
