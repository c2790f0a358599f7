// The file layer: the real one in a scratch directory, the fault wrapper and
// the in-memory one with its power cut.
#include "platform/files.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/fault_files.h"
#include "tests/fixtures.h"

namespace teevend {
namespace {

// Opens `name`, writes `data` and closes it; returns the first error.
Status put_file(Files& files, const std::string& name, OpenMode mode, const std::string& data) {
  std::unique_ptr<File> f;
  Status s = files.open(name, mode, &f);
  if (!s.ok()) return s;
  s = f->write(data);
  Status c = f->close();
  return s.ok() ? c : s;
}

std::string read_or_die(Files& files, const std::string& name) {
  std::string out;
  Status s = read_whole(files, name, &out);
  EXPECT_TRUE(s.ok()) << s.what;
  return out;
}

// Runs each test in a fresh scratch directory as the working directory.
class PosixFilesTest : public testing::InScratchDir {
 protected:
  std::unique_ptr<Files> files_ = make_posix_files();
};

TEST_F(PosixFilesTest, OpenModesOnMissingAndExistingFiles) {
  std::unique_ptr<File> f;
  Status s = files_->open("A.TXT", OpenMode::append, &f);
  EXPECT_TRUE(s.not_found());
  EXPECT_EQ(s.what, "open A.TXT: No such file or directory");
  EXPECT_TRUE(files_->open("A.TXT", OpenMode::read, &f).not_found());

  ASSERT_TRUE(put_file(*files_, "A.TXT", OpenMode::create_exclusive, "one\r\n").ok());
  s = files_->open("A.TXT", OpenMode::create_exclusive, &f);
  EXPECT_EQ(s.code, EEXIST);
  EXPECT_FALSE(s.not_found());
  EXPECT_EQ(read_or_die(*files_, "A.TXT"), "one\r\n");

  ASSERT_TRUE(put_file(*files_, "A.TXT", OpenMode::append, "two\r\n").ok());
  EXPECT_EQ(read_or_die(*files_, "A.TXT"), "one\r\ntwo\r\n");
  ASSERT_TRUE(put_file(*files_, "A.TXT", OpenMode::truncate, "three").ok());
  EXPECT_EQ(read_or_die(*files_, "A.TXT"), "three");
  ASSERT_TRUE(put_file(*files_, "B.TXT", OpenMode::truncate, "new").ok());
  EXPECT_EQ(read_or_die(*files_, "B.TXT"), "new");
}

TEST_F(PosixFilesTest, WritesSyncsAndReadsBackLargeFiles) {
  std::string big;
  for (int i = 0; i < 100000; ++i) big += std::to_string(i) + "\r\n";
  std::unique_ptr<File> f;
  ASSERT_TRUE(files_->open("BIG.TXT", OpenMode::truncate, &f).ok());
  ASSERT_TRUE(f->write(big).ok());
  ASSERT_TRUE(f->sync().ok());
  ASSERT_TRUE(f->close().ok());
  EXPECT_EQ(read_or_die(*files_, "BIG.TXT"), big);
  EXPECT_TRUE(files_->sync_dir().ok());
}

TEST_F(PosixFilesTest, RenameReplacesAndRemoveDeletes) {
  ASSERT_TRUE(put_file(*files_, "LOG.TXT", OpenMode::truncate, "old").ok());
  ASSERT_TRUE(put_file(*files_, "TEMP.TXT", OpenMode::truncate, "new").ok());
  ASSERT_TRUE(files_->rename("TEMP.TXT", "LOG.TXT").ok());
  EXPECT_EQ(read_or_die(*files_, "LOG.TXT"), "new");
  std::string out;
  EXPECT_TRUE(read_whole(*files_, "TEMP.TXT", &out).not_found());
  EXPECT_TRUE(files_->rename("TEMP.TXT", "LOG.TXT").not_found());

  ASSERT_TRUE(files_->remove("LOG.TXT").ok());
  EXPECT_TRUE(read_whole(*files_, "LOG.TXT", &out).not_found());
  EXPECT_TRUE(files_->remove("LOG.TXT").not_found());
}

TEST_F(PosixFilesTest, NewFilesGetTheGivenMode) {
  umask(022);
  std::unique_ptr<File> f;
  ASSERT_TRUE(files_->open("SECRET", OpenMode::create_exclusive, &f, 0600).ok());
  ASSERT_TRUE(f->close().ok());
  auto perms = std::filesystem::status("SECRET").permissions();
  EXPECT_EQ(perms, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// The operations of one small write-and-replace, in the order they run.
void write_and_replace(Files& files, std::vector<Status>* results) {
  std::unique_ptr<File> f;
  Status s = files.open("TEMP.TXT", OpenMode::truncate, &f);
  results->push_back(s);
  if (s.ok()) {
    results->push_back(f->write("new"));
    results->push_back(f->sync());
    results->push_back(f->close());
  }
  results->push_back(files.rename("TEMP.TXT", "LOG.TXT"));
  results->push_back(files.sync_dir());
}

TEST(FaultFilesTest, FailsExactlyTheNthOperation) {
  // What the files below hold once operation `n` failed: the failed operation
  // itself did nothing.
  struct Case {
    long n;
    const char* op;
    std::optional<std::string> log, temp;
  };
  const Case cases[] = {
      {1, "open TEMP.TXT", "old", std::nullopt},  // and the rename finds no TEMP.TXT
      {2, "write TEMP.TXT", "", std::nullopt},    {3, "sync TEMP.TXT", "new", std::nullopt},
      {4, "close TEMP.TXT", "new", std::nullopt}, {5, "rename TEMP.TXT LOG.TXT", "old", "new"},
      {6, "sync_dir", "new", std::nullopt},
  };
  for (int err : {EIO, ENOSPC, EACCES}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.op) + ", errno " + std::to_string(err));
      MemFiles mem;
      mem.put("LOG.TXT", "old");
      FaultFiles ff(mem);
      ff.fail_at(c.n, err);
      std::vector<Status> results;
      write_and_replace(ff, &results);
      EXPECT_TRUE(ff.fired());
      ASSERT_EQ(results.size(), ff.log().size());
      EXPECT_EQ(ff.log()[c.n - 1], c.op);
      for (std::size_t i = 0; i < results.size(); ++i) {
        int expected = i + 1 == static_cast<std::size_t>(c.n) ? err : 0;
        if (c.n == 1 && i == 1) expected = ENOENT;
        EXPECT_EQ(results[i].code, expected) << ff.log()[i];
      }
      EXPECT_EQ(mem.contents("LOG.TXT"), c.log);
      EXPECT_EQ(mem.contents("TEMP.TXT"), c.temp);
    }
  }
}

TEST(FaultFilesTest, CountsAPathThatReachesNoFault) {
  MemFiles mem;
  FaultFiles ff(mem);
  ff.fail_at(7, EIO);
  std::vector<Status> results;
  write_and_replace(ff, &results);
  EXPECT_FALSE(ff.fired());
  EXPECT_EQ(ff.count(), 6);
  EXPECT_EQ(mem.contents("LOG.TXT"), "new");
}

TEST(FaultFilesTest, PersistentFaultFailsEveryLaterOperation) {
  MemFiles mem;
  FaultFiles ff(mem);
  ff.fail_at(2, ENOSPC, true);
  std::vector<Status> results;
  write_and_replace(ff, &results);
  ASSERT_EQ(results.size(), 6u);
  EXPECT_TRUE(results[0].ok());
  for (std::size_t i = 1; i < results.size(); ++i) EXPECT_EQ(results[i].code, ENOSPC);
  EXPECT_EQ(mem.names(), std::vector<std::string>{"TEMP.TXT"});
}

TEST(FaultFilesTest, FailedReadGivesNothing) {
  MemFiles mem;
  mem.put("LOG.TXT", "---\r\n");
  FaultFiles ff(mem);
  ff.fail_at(2, EIO);
  std::string out = "stale";
  Status s = read_whole(ff, "LOG.TXT", &out);
  EXPECT_EQ(s.code, EIO);
  EXPECT_EQ(s.what, "read LOG.TXT: Input/output error");
  EXPECT_EQ(out, "");
  EXPECT_EQ(ff.log(), (std::vector<std::string>{"open LOG.TXT", "read LOG.TXT", "close LOG.TXT"}));
}

TEST(MemFilesTest, OpenModesFollowTheRealOnes) {
  MemFiles mem;
  std::unique_ptr<File> f;
  EXPECT_TRUE(mem.open("A", OpenMode::read, &f).not_found());
  EXPECT_TRUE(mem.open("A", OpenMode::append, &f).not_found());
  ASSERT_TRUE(put_file(mem, "A", OpenMode::create_exclusive, "one").ok());
  EXPECT_EQ(mem.open("A", OpenMode::create_exclusive, &f).code, EEXIST);
  ASSERT_TRUE(put_file(mem, "A", OpenMode::append, "two").ok());
  EXPECT_EQ(mem.contents("A"), "onetwo");
  ASSERT_TRUE(put_file(mem, "A", OpenMode::truncate, "x").ok());
  EXPECT_EQ(mem.contents("A"), "x");
  EXPECT_EQ(mem.contents("B"), std::nullopt);
}

TEST(MemFilesTest, PowerCutDropsUnsyncedBytes) {
  MemFiles mem;
  mem.put("LOG", "old\r\n");
  std::unique_ptr<File> f;
  ASSERT_TRUE(mem.open("LOG", OpenMode::append, &f).ok());
  ASSERT_TRUE(f->write("kept\r\n").ok());
  ASSERT_TRUE(f->sync().ok());
  ASSERT_TRUE(f->write("lost\r\n").ok());
  ASSERT_TRUE(f->close().ok());
  EXPECT_EQ(mem.contents("LOG"), "old\r\nkept\r\nlost\r\n");
  mem.power_cut();
  EXPECT_EQ(mem.contents("LOG"), "old\r\nkept\r\n");
}

TEST(MemFilesTest, PowerCutCanTearAnAppend) {
  MemFiles mem;
  mem.put("LOG", "old\r\n");
  ASSERT_TRUE(put_file(mem, "LOG", OpenMode::append, "torn\r\n").ok());
  mem.power_cut(3);
  EXPECT_EQ(mem.contents("LOG"), "old\r\ntor");
  // A truncated file that was not synced comes back whole, never torn.
  ASSERT_TRUE(put_file(mem, "LOG", OpenMode::truncate, "x").ok());
  mem.power_cut(3);
  EXPECT_EQ(mem.contents("LOG"), "old\r\ntor");
}

TEST(MemFilesTest, PowerCutUndoesNamesNotSynced) {
  MemFiles mem;
  mem.put("LOG", "old");
  mem.put("GONE", "x");
  ASSERT_TRUE(mem.remove("GONE").ok());
  // A created and fully synced file whose name was not synced is lost.
  std::unique_ptr<File> f;
  ASSERT_TRUE(mem.open("NEW", OpenMode::create_exclusive, &f).ok());
  ASSERT_TRUE(f->write("n").ok());
  ASSERT_TRUE(f->sync().ok());
  ASSERT_TRUE(f->close().ok());
  ASSERT_TRUE(mem.open("TEMP", OpenMode::truncate, &f).ok());
  ASSERT_TRUE(f->write("new").ok());
  ASSERT_TRUE(f->sync().ok());
  ASSERT_TRUE(f->close().ok());
  ASSERT_TRUE(mem.rename("TEMP", "LOG").ok());
  EXPECT_EQ(mem.names(), (std::vector<std::string>{"LOG", "NEW"}));
  EXPECT_EQ(mem.contents("LOG"), "new");

  mem.power_cut();
  EXPECT_EQ(mem.names(), (std::vector<std::string>{"GONE", "LOG"}));
  EXPECT_EQ(mem.contents("LOG"), "old");
}

TEST(MemFilesTest, SyncedRenameSurvivesAPowerCut) {
  MemFiles mem;
  mem.put("LOG", "old");
  ASSERT_TRUE(put_file(mem, "TEMP", OpenMode::truncate, "new").ok());
  ASSERT_TRUE(mem.rename("TEMP", "LOG").ok());
  ASSERT_TRUE(mem.sync_dir().ok());
  // The name is durable but the bytes were never synced.
  mem.power_cut();
  EXPECT_EQ(mem.names(), std::vector<std::string>{"LOG"});
  EXPECT_EQ(mem.contents("LOG"), "");

  std::unique_ptr<File> f;
  ASSERT_TRUE(mem.open("TEMP", OpenMode::truncate, &f).ok());
  ASSERT_TRUE(f->write("new").ok());
  ASSERT_TRUE(f->sync().ok());
  ASSERT_TRUE(f->close().ok());
  ASSERT_TRUE(mem.rename("TEMP", "LOG").ok());
  ASSERT_TRUE(mem.sync_dir().ok());
  mem.power_cut();
  EXPECT_EQ(mem.contents("LOG"), "new");
}

}  // namespace
}  // namespace teevend
