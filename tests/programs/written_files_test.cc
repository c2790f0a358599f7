// The files the owner's tools write, through the built programs: never one
// of the station's own, also where a symlink leads to one that is not there
// yet; never through another user's link in a sticky folder that anyone may
// write (as root); and nothing left behind by a backup that fills the disk.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/sql_text.h"
#include "tests/support/child.h"
#include "tests/support/postgres.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/tickets.h"

namespace teevend {
namespace {

namespace fs = std::filesystem;
using testing::PostgresServer;
using testing::RunResult;
using testing::TempDir;

// Someone other than the tests' own user: nobody.
constexpr uid_t kOther = 65534;

PostgresServer& server() {
  return PostgresServer::shared();
}

std::string fresh_registry() {
  static int n = 0;
  std::string db = "written" + std::to_string(++n) + "_" + std::to_string(getpid());
  server().make_registry(db, TEEVEND_REGISTRY_BIN);
  return db;
}

std::string issued(const std::string& db) {
  return server().value(db, test_sql::count_issued);
}

// A station folder with its record: a station run of `keys` digit keys.
void make_station(const TempDir& dir, int keys = 1) {
  dir.write("TEEVEND.CFG", "port = sim\nclock = virtual\nsim.reload = 0\n");
  std::string input;
  for (int i = 0; i < keys; ++i) input += "1\n";
  ASSERT_EQ(testing::run_program(TEEVEND_BIN, dir.path(), input).status, 0);
  ASSERT_TRUE(dir.exists("TEEVEND.DB"));
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A link's name, where it leads, the program and what it is told: each
// refused, the station folder as it was.
TEST(WrittenFiles, NoToolWritesAStationFileThroughALink) {
  const std::string db = fresh_registry();
  TempDir station;
  make_station(station);
  station.write("TEEVEND.TXT", "ABCDEFGHI1\n");
  ASSERT_EQ(mkdir(station.file("out").c_str(), 0755), 0);
  struct Case {
    const char* link;
    const char* to;  // from out/
    std::vector<std::string> args;
    std::string says;
  };
  const std::string registry = server().conninfo(db, PostgresServer::kOwner);
  const Case cases[] = {
      {"till.pdf",
       "../TEEVEND.TXT",
       {"--registry", registry, "issue", "--balls", "1", "--sheet", "out/till.pdf"},
       "teevend-registry: will not print over TEEVEND.TXT, the station's own file (out/till.pdf); "
       "nothing issued or printed\n"},
      {"backup.db",
       "../TEEVEND.DB-journal",
       {"--backup", "out/backup.db"},
       "teevend-report: will not write the backup over TEEVEND.DB-journal, the station's own "
       "file\n"},
      {"page.html",
       "../TEMP.TXT",
       {"--html", "out/page.html"},
       "teevend-report: will not write the report over TEMP.TXT, the station's own file\n"},
  };
  const std::vector<std::string> before = names_in(station.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    fs::create_symlink(c.to, station.file(std::string("out/") + c.link));
    RunResult r =
        testing::run_program(c.args[0] == "--registry" ? TEEVEND_REGISTRY_BIN : TEEVEND_REPORT_BIN,
                             station.path(), "", {.args = c.args});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.says);
    EXPECT_EQ(names_in(station.path()), before);
    EXPECT_EQ(station.read("TEEVEND.TXT"), "ABCDEFGHI1\n");
  }
  EXPECT_EQ(issued(db), "0");
}

// As root, in a sticky folder that anyone may write: another user's link
// is refused, named; the user's own, or the folder owner's, is followed.
TEST(WrittenFiles, AnotherUsersLinkInAStickyFolderIsNotFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to plant another user's link";
  const std::string db = fresh_registry();
  TempDir station;
  make_station(station);
  const std::string shared = station.file("shared"), theirs = station.file("theirs");
  for (const std::string& dir : {shared, theirs}) {
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
  }
  ASSERT_EQ(chown(theirs.c_str(), kOther, kOther), 0);
  station.write("precious", "root's own\n");
  ASSERT_EQ(chmod(station.file("precious").c_str(), 0600), 0);
  // Planted: links of nobody's to the precious file.
  auto plant = [&](const std::string& link, uid_t owner) {
    fs::create_symlink(station.file("precious"), station.file(link));
    ASSERT_EQ(lchown(station.file(link).c_str(), owner, owner), 0);
  };
  const std::string registry = server().conninfo(db, PostgresServer::kOwner);
  struct Case {
    const char* link;
    std::vector<std::string> args;
    std::string says;  // after the program's name
  };
  const std::string follow =
      ": a symlink of another user (uid 65534) in a sticky folder that "
      "others may write; not followed";
  const Case cases[] = {
      {"shared/till.pdf",
       {"--registry", registry, "issue", "--balls", "1", "--sheet", "shared/till.pdf"},
       "follow shared/till.pdf" + follow + "; nothing issued or printed\n"},
      {"shared/page.html",
       {"--html", "shared/page.html"},
       "will not write the report through shared/page.html: follow shared/page.html" + follow +
           "\n"},
      {"shared/backup.db",
       {"--backup", "shared/backup.db"},
       "will not write the backup through shared/backup.db: follow shared/backup.db" + follow +
           "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    plant(c.link, kOther);
    const bool registry_run = c.args[0] == "--registry";
    RunResult r = testing::run_program(registry_run ? TEEVEND_REGISTRY_BIN : TEEVEND_REPORT_BIN,
                                       station.path(), "", {.args = c.args});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, (registry_run ? "teevend-registry: " : "teevend-report: ") + c.says);
    EXPECT_EQ(station.read("precious"), "root's own\n");
    struct stat st {};
    ASSERT_EQ(stat(station.file("precious").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  EXPECT_EQ(issued(db), "0");
  // Root's own link there, and nobody's in nobody's folder: followed.
  for (const auto& [link, owner] :
       {std::pair{"shared/mine.html", uid_t{0}}, std::pair{"theirs/page.html", kOther}}) {
    SCOPED_TRACE(link);
    station.write("precious", "root's own\n");
    plant(link, owner);
    RunResult r =
        testing::run_program(TEEVEND_REPORT_BIN, station.path(), "", {.args = {"--html", link}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(station.read("precious").starts_with("<!DOCTYPE html>"));
    EXPECT_TRUE(fs::is_symlink(station.file(link)));
    fs::remove(station.file(link));
  }
}

// A backup onto a disk that fills up: whatever size it fills at, the
// backup is whole or there is nothing, none of SQLite's scratch files. The
// small disk is a tmpfs in a mount namespace of the test's own.
TEST(WrittenFiles, ABackupThatFillsTheDiskLeavesNothingBehind) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to mount a small file system of its own";
  TempDir station;
  make_station(station, 400);
  ASSERT_EQ(mkdir(station.file("small").c_str(), 0755), 0);
  int failed = 0;
  for (const char* size : {"48k", "64k", "72k", "80k", "128k"}) {
    SCOPED_TRACE(size);
    const std::string script = std::string("mount -t tmpfs -o size=") + size + " tmpfs small && '" +
                               TEEVEND_REPORT_BIN +
                               "' --backup small/b.db; echo \"status $?\"; ls -A small";
    RunResult r =
        testing::run_program("/usr/bin/unshare", station.path(), "",
                             {.args = {"--mount", "--propagation", "private", "sh", "-c", script}});
    ASSERT_EQ(r.status, 0) << r.err;
    if (r.out == "status 0\nb.db\n") continue;
    ++failed;
    EXPECT_EQ(r.out, "status 1\n") << r.err;
    EXPECT_NE(r.err.find("teevend-report: could not write small/b.db: "), std::string::npos)
        << r.err;
  }
  EXPECT_GT(failed, 0);
  EXPECT_TRUE(fs::is_empty(station.file("small")));
}

}  // namespace
}  // namespace teevend
