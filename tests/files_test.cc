// The file layer: the real one in a scratch directory, the fault wrapper and
// the in-memory one with its power cut.
#include "platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/fixtures.h"
#include "tests/support/fault_files.h"

namespace teevend {
namespace {

// Opens `name`, writes `data` and closes it; returns the first error.
Status put_file(Files& files, const std::string& name, OpenMode mode, const std::string& data) {
  std::unique_ptr<File> f;
  Status s = files.open(name, mode, &f);
  if (!s.ok()) return s;
  s = f->write(data);
  // The file is closed even when the write failed, and the error of the write wins over that of
  // the close because it came first.
  Status c = f->close();
  return s.ok() ? c : s;
}

// In spite of its name this does not stop the test: a failed read is recorded as a failure and the
// caller goes on with whatever is in the string.
std::string read_or_die(Files& files, const std::string& name) {
  std::string out;
  Status s = read_whole(files, name, &out);
  EXPECT_TRUE(s.ok()) << s.what;
  return out;
}

// Runs each test in a fresh scratch directory as the working directory.
class PosixFilesTest : public testing::InScratchDir {
 protected:
  // Made anew for each test. Names are relative, so they land in the scratch directory that the
  // fixture has made the working directory.
  std::unique_ptr<Files> files_ = make_posix_files();
};

TEST_F(PosixFilesTest, OpenModesOnMissingAndExistingFiles) {
  std::unique_ptr<File> f;
  // Append does not create a file: a missing one is reported as not found, with the operation, the
  // name and the system's text in the message.
  Status s = files_->open("A.TXT", OpenMode::append, &f);
  EXPECT_TRUE(s.not_found());
  EXPECT_EQ(s.what, "open A.TXT: No such file or directory");
  EXPECT_TRUE(files_->open("A.TXT", OpenMode::read, &f).not_found());

  ASSERT_TRUE(put_file(*files_, "A.TXT", OpenMode::create_exclusive, "one\r\n").ok());
  // An existing file gives EEXIST, which must not count as not_found, and its contents stay as
  // they were.
  s = files_->open("A.TXT", OpenMode::create_exclusive, &f);
  EXPECT_EQ(s.code, EEXIST);
  EXPECT_FALSE(s.not_found());
  EXPECT_EQ(read_or_die(*files_, "A.TXT"), "one\r\n");

  ASSERT_TRUE(put_file(*files_, "A.TXT", OpenMode::append, "two\r\n").ok());
  EXPECT_EQ(read_or_die(*files_, "A.TXT"), "one\r\ntwo\r\n");
  ASSERT_TRUE(put_file(*files_, "A.TXT", OpenMode::truncate, "three").ok());
  EXPECT_EQ(read_or_die(*files_, "A.TXT"), "three");
  // Truncate, unlike append, also creates a file that is missing.
  ASSERT_TRUE(put_file(*files_, "B.TXT", OpenMode::truncate, "new").ok());
  EXPECT_EQ(read_or_die(*files_, "B.TXT"), "new");
}

TEST_F(PosixFilesTest, WritesSyncsAndReadsBackLargeFiles) {
  std::string big;
  // The lines add up to 688,890 bytes (488,890 digits and 200,000 line-end bytes), so a write or
  // read that handled just part of the data would show in the comparison.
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
  // The target exists already, and the rename has to replace it without a remove first; replacing
  // a log through a scratch file rests on this.
  ASSERT_TRUE(files_->rename("TEMP.TXT", "LOG.TXT").ok());
  EXPECT_EQ(read_or_die(*files_, "LOG.TXT"), "new");
  std::string out;
  EXPECT_TRUE(read_whole(*files_, "TEMP.TXT", &out).not_found());
  // The first rename took the source name away, so repeating it reports not found and leaves
  // LOG.TXT alone.
  EXPECT_TRUE(files_->rename("TEMP.TXT", "LOG.TXT").not_found());

  ASSERT_TRUE(files_->remove("LOG.TXT").ok());
  EXPECT_TRUE(read_whole(*files_, "LOG.TXT", &out).not_found());
  EXPECT_TRUE(files_->remove("LOG.TXT").not_found());
}

TEST_F(PosixFilesTest, NewFilesGetTheGivenMode) {
  // The umask is set so that the result does not depend on the user's environment. Mode 0600 has
  // none of the bits in 022, so it must arrive unchanged.
  umask(022);
  std::unique_ptr<File> f;
  ASSERT_TRUE(files_->open("SECRET", OpenMode::create_exclusive, &f, 0600).ok());
  ASSERT_TRUE(f->close().ok());
  auto perms = std::filesystem::status("SECRET").permissions();
  EXPECT_EQ(perms, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// Only regular files are opened: a FIFO (here with both its ends held, so
// that even an open that waits for them would return), a device, a folder
// are refused at once, in every mode.
TEST_F(PosixFilesTest, RefusesAnythingButARegularFile) {
  ASSERT_EQ(mkfifo("FIFO", 0644), 0);
  // The reading end is opened first: a non-blocking open for writing fails with ENXIO while a FIFO
  // has no reader.
  int reader = ::open("FIFO", O_RDONLY | O_NONBLOCK);
  int writer = ::open("FIFO", O_WRONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(symlink("/dev/null", "DEVICE"), 0);
  ASSERT_EQ(mkdir("FOLDER", 0755), 0);
  struct Case {
    const char* name;
    int code;
    const char* what;
  };
  // DEVICE is a symlink, so the type that counts is that of the file it leads to. The folder must
  // give EISDIR for reading too, although a plain POSIX open for reading accepts a folder.
  const Case cases[] = {
      {"FIFO", EINVAL, "open FIFO: not a regular file"},
      {"DEVICE", EINVAL, "open DEVICE: not a regular file"},
      {"FOLDER", EISDIR, "open FOLDER: Is a directory"},
  };
  for (const Case& c : cases) {
    for (OpenMode mode : {OpenMode::read, OpenMode::append, OpenMode::truncate}) {
      SCOPED_TRACE(std::string(c.name) + " mode " + std::to_string(static_cast<int>(mode)));
      std::unique_ptr<File> f;
      Status s = files_->open(c.name, mode, &f);
      EXPECT_EQ(s.code, c.code);
      EXPECT_EQ(s.what, c.what);
      // A refused open must leave the pointer empty, so a caller cannot go on with a file that was
      // turned down.
      EXPECT_EQ(f, nullptr);
    }
  }
  ::close(reader);
  ::close(writer);
  // Without anybody at its other end, a FIFO is refused just the same.
  std::unique_ptr<File> f;
  // Now that both ends are closed, a plain blocking open would wait here for a partner and the
  // test would hang instead of failing.
  EXPECT_EQ(files_->open("FIFO", OpenMode::append, &f).what, "open FIFO: not a regular file");
  EXPECT_EQ(files_->open("FIFO", OpenMode::read, &f).what, "open FIFO: not a regular file");
  // A symlink to a regular file is followed as before.
  ASSERT_TRUE(put_file(*files_, "REAL", OpenMode::truncate, "x").ok());
  ASSERT_EQ(symlink("REAL", "LINK"), 0);
  EXPECT_EQ(read_or_die(*files_, "LINK"), "x");
}

TEST_F(PosixFilesTest, CreateExclusiveNeverFollowsASymlink) {
  ASSERT_TRUE(put_file(*files_, "TARGET", OpenMode::truncate, "kept").ok());
  ASSERT_EQ(symlink("TARGET", "LINK"), 0);
  ASSERT_EQ(symlink("MISSING", "DANGLING"), 0);
  std::unique_ptr<File> f;
  // The name itself is taken, whether or not its target exists, so both links give EEXIST. For the
  // dangling one, the check below makes sure the open did not create the target through the link.
  EXPECT_EQ(files_->open("LINK", OpenMode::create_exclusive, &f).code, EEXIST);
  EXPECT_EQ(files_->open("DANGLING", OpenMode::create_exclusive, &f).code, EEXIST);
  EXPECT_FALSE(std::filesystem::exists("MISSING"));
  // Remove takes away the link and not the file behind it.
  ASSERT_TRUE(files_->remove("LINK").ok());
  EXPECT_EQ(read_or_die(*files_, "TARGET"), "kept");
}

TEST_F(PosixFilesTest, TruncateCutsAFileBack) {
  ASSERT_TRUE(put_file(*files_, "LOG", OpenMode::truncate, "old\r\n").ok());
  std::unique_ptr<File> f;
  ASSERT_TRUE(files_->open("LOG", OpenMode::append, &f).ok());
  ASSERT_TRUE(f->write("new\r\n").ok());
  // Five is the length of "old\r\n", so the cut removes exactly what was appended. The next write
  // must land at offset 5; at the former offset 10 it would leave a gap of zero bytes.
  ASSERT_TRUE(f->truncate(5).ok());
  ASSERT_TRUE(f->write("next\r\n").ok());  // still at the end
  ASSERT_TRUE(f->sync().ok());
  ASSERT_TRUE(f->close().ok());
  EXPECT_EQ(read_or_die(*files_, "LOG"), "old\r\nnext\r\n");
  ASSERT_TRUE(files_->open("LOG", OpenMode::read, &f).ok());
  EXPECT_EQ(f->truncate(0).code, EINVAL);  // not open for writing
  (void)f->close();                        // a file only read: nothing to lose
}

TEST_F(PosixFilesTest, InfoResolveAndOwner) {
  ASSERT_EQ(mkdir("sub", 0755), 0);
  ASSERT_TRUE(put_file(*files_, "sub/REAL", OpenMode::truncate, "x").ok());
  ASSERT_EQ(link("sub/REAL", "HARD"), 0);
  // A chain of two links: LINK leads to sub/LINK2, which leads to REAL. The second target is
  // relative to the folder that holds the link, so the result is sub/REAL and not REAL.
  ASSERT_EQ(symlink("sub/LINK2", "LINK"), 0);
  ASSERT_EQ(symlink("REAL", "sub/LINK2"), 0);  // relative to sub
  ASSERT_EQ(symlink("NEW", "DANGLING"), 0);
  std::string abs = (dir_ / "sub/REAL").string();
  ASSERT_EQ(symlink(abs.c_str(), "ABS"), 0);

  struct Case {
    const char* name;
    std::string resolved;
  };
  // A hard link is no symlink and resolves to its own name. A dangling link gives the name it
  // points to and a missing file its own name, both without an error, so a file yet to be created
  // can be resolved too.
  for (const Case& c : {Case{"HARD", "HARD"}, Case{"LINK", "sub/REAL"}, Case{"DANGLING", "NEW"},
                        Case{"ABS", abs}, Case{"MISSING", "MISSING"}}) {
    std::string out;
    ASSERT_TRUE(files_->resolve(c.name, &out).ok()) << c.name;
    EXPECT_EQ(out, c.resolved) << c.name;
  }
  // A link to itself would be followed without end; the error must be ELOOP.
  ASSERT_EQ(symlink("LOOP", "LOOP"), 0);
  std::string out;
  EXPECT_EQ(files_->resolve("LOOP", &out).code, ELOOP);

  // Info follows links, and same_file compares the file and not its name: the hard link and the
  // symlink chain both match sub/REAL, and "sub/.." matches ".".
  FileInfo real, hard, link, here, sub;
  ASSERT_TRUE(files_->info("sub/REAL", &real).ok());
  ASSERT_TRUE(files_->info("HARD", &hard).ok());
  ASSERT_TRUE(files_->info("LINK", &link).ok());
  ASSERT_TRUE(files_->info(".", &here).ok());
  ASSERT_TRUE(files_->info("sub/..", &sub).ok());
  EXPECT_TRUE(real.regular && real.same_file(hard) && real.same_file(link));
  EXPECT_TRUE(here.folder && here.same_file(sub) && !here.same_file(real));
  EXPECT_TRUE(files_->info("MISSING", &real).not_found());

  std::unique_ptr<File> f;
  ASSERT_TRUE(files_->open("sub/REAL", OpenMode::append, &f).ok());
  // Giving a file to its present owner needs no privileges, so any user can run this part; the
  // visible effect is the mode 0640.
  ASSERT_TRUE(f->set_owner(getuid(), getgid(), 0640).ok());
  ASSERT_TRUE(f->close().ok());
  ASSERT_TRUE(files_->info("sub/REAL", &real).ok());
  EXPECT_EQ(real.mode, 0640u);
  // Handing a file to another user takes root, so this half is left out for other users.
  if (geteuid() == 0) {
    ASSERT_TRUE(files_->open("sub/REAL", OpenMode::append, &f).ok());
    ASSERT_TRUE(f->set_owner(12345, 23456, 0600).ok());
    ASSERT_TRUE(f->close().ok());
    ASSERT_TRUE(files_->info("sub/REAL", &real).ok());
    EXPECT_EQ(real.uid, 12345u);
    EXPECT_EQ(real.gid, 23456u);
    EXPECT_EQ(real.mode, 0600u);
  }
  EXPECT_EQ(folder_of("TEEVEND.CFG"), ".");
  // A file right under the root has the folder "/", and a name without a slash has ".", so the
  // result is a usable path in both cases and not an empty string.
  EXPECT_EQ(folder_of("/TEEVEND.CFG"), "/");
  EXPECT_EQ(folder_of("a/b/c"), "a/b");
  EXPECT_EQ(base_name("a/b/c"), "c");
  EXPECT_EQ(base_name("c"), "c");
}

// The folder lock is held by one Files at a time, also within one process.
TEST_F(PosixFilesTest, OneFolderLockAtATime) {
  std::unique_ptr<Files> first = make_posix_files();
  std::unique_ptr<Files> second = make_posix_files();
  ASSERT_TRUE(first->lock_dir().ok());
  // A second call on the object that holds the lock succeeds, while another object in the same
  // process gets EWOULDBLOCK at once instead of waiting.
  EXPECT_TRUE(first->lock_dir().ok());  // held already
  Status s = second->lock_dir();
  EXPECT_EQ(s.code, EWOULDBLOCK);
  EXPECT_EQ(s.what, "lock .: Resource temporarily unavailable");
  // Destroying the holder releases the lock, so the second object can take it.
  first.reset();
  EXPECT_TRUE(second->lock_dir().ok());
  // The lock sits on the folder itself and leaves no file behind.
  EXPECT_TRUE(std::filesystem::is_empty("."));
}

TEST_F(PosixFilesTest, LockFileIsThereWhileItIsHeld) {
  std::unique_ptr<Lock> lock, other;
  ASSERT_TRUE(files_->lock_file("X.lock", &lock).ok());
  EXPECT_TRUE(std::filesystem::exists("X.lock"));
  // The second attempt comes from a separate Files object and fails although the file exists and
  // could be opened: what counts is the lock held on it.
  EXPECT_EQ(make_posix_files()->lock_file("X.lock", &other).code, EWOULDBLOCK);
  // Letting go of the Lock both releases it and removes its file.
  lock.reset();
  EXPECT_FALSE(std::filesystem::exists("X.lock"));
  // A lock file left by a run that was killed is taken over.
  ASSERT_TRUE(put_file(*files_, "X.lock", OpenMode::truncate, "").ok());
  // The existence of the file alone does not block: no living process holds a lock on this one.
  ASSERT_TRUE(files_->lock_file("X.lock", &lock).ok());
  lock.reset();
  EXPECT_FALSE(std::filesystem::exists("X.lock"));
  // Never through a symlink.
  ASSERT_EQ(symlink("ELSEWHERE", "Y.lock"), 0);
  // The link is refused with ELOOP, and its target must not come into being.
  EXPECT_EQ(files_->lock_file("Y.lock", &lock).code, ELOOP);
  EXPECT_FALSE(std::filesystem::exists("ELSEWHERE"));
}

TEST_F(PosixFilesTest, WritableFolder) {
  EXPECT_TRUE(files_->check_dir_writable().ok());
  // Root is not bound by the permission bits, so the refusal below could not be seen.
  if (geteuid() == 0) GTEST_SKIP() << "root may write any folder";
  ASSERT_EQ(chmod(".", 0555), 0);
  Status s = files_->check_dir_writable();
  // The mode is put back before the result is checked, so that the scratch folder can be cleaned
  // up whatever the outcome.
  chmod(".", 0755);
  EXPECT_EQ(s.code, EACCES);
}

// A closed standard descriptor gets /dev/null, so that the next file opened
// does not take its place.
TEST(StdDescriptorsTest, ClosedOnesAreOpenedOnDevNull) {
  for (int fd : {0, 1, 2}) {
    // The body runs in a child process, so the test program keeps its own descriptors. The exit
    // code tells which step failed: 1 the call, 2 the descriptor is not a character device, 3 the
    // next open still landed on 0, 1 or 2.
    EXPECT_EXIT(
        {
          ::close(fd);
          if (!open_std_descriptors()) _exit(1);
          struct stat st {};
          if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) _exit(2);
          int next = ::open(".", O_RDONLY);
          _exit(next > 2 ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "")
        << fd;
  }
  EXPECT_TRUE(open_std_descriptors());  // all open: nothing to do
}

// The operations of one small write-and-replace, in the order they run.
void write_and_replace(Files& files, std::vector<Status>* results) {
  std::unique_ptr<File> f;
  Status s = files.open("TEMP.TXT", OpenMode::truncate, &f);
  results->push_back(s);
  // Without an open file the three middle steps are skipped, so a failed open gives three results
  // and not six. The rename and the folder flush run regardless of earlier errors, which lets a
  // test see that a single fault hits one operation and spares the rest.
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
    // The 1-based number of the operation that fails, its entry in the log, and the contents of
    // LOG.TXT and TEMP.TXT afterwards, where nullopt means that the file is missing.
    long n;
    const char* op;
    std::optional<std::string> log, temp;
  };
  // As the later steps still run, a failed write puts an empty file in place of LOG.TXT. A failed
  // sync or close does not show in the contents, and a failed rename leaves both files as they
  // were.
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
      // One result for each logged operation, so index i means the same step in both lists below.
      ASSERT_EQ(results.size(), ff.log().size());
      EXPECT_EQ(ff.log()[c.n - 1], c.op);
      for (std::size_t i = 0; i < results.size(); ++i) {
        int expected = i + 1 == static_cast<std::size_t>(c.n) ? err : 0;
        // With the open failed there is no TEMP.TXT, so the second result, the rename, fails by
        // itself with ENOENT and not with the injected error.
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
  // The path has six operations, so a fault set on the seventh does not fire. Tests that step
  // through faults use this to tell when they are done.
  ff.fail_at(7, EIO);
  std::vector<Status> results;
  write_and_replace(ff, &results);
  EXPECT_FALSE(ff.fired());
  EXPECT_EQ(ff.count(), 6);
  EXPECT_EQ(mem.contents("LOG.TXT"), "new");
}

TEST(FaultFilesTest, CountsAndFailsTheNewerOperations) {
  MemFiles mem;
  mem.put("LOG", "old");
  // The files in memory carry over from run to run, while each run has a fresh wrapper and so
  // counts from 1 again. The lock is released at the end of each pass, or the next one could not
  // take X.lock.
  for (long n = 1; n <= 6; ++n) {
    FaultFiles ff(mem);
    ff.fail_at(n, EIO);
    std::unique_ptr<File> f;
    std::unique_ptr<Lock> lock;
    FileInfo fi;
    std::string path;
    std::vector<Status> results;
    results.push_back(ff.open("LOG", OpenMode::append, &f));
    // If the open failed there is nothing to truncate; a made-up EBADF holds the place so that the
    // results keep their positions.
    results.push_back(f ? f->truncate(1) : Status::Error(EBADF, "truncate", "LOG"));
    results.push_back(ff.info("LOG", &fi));
    results.push_back(ff.resolve("LOG", &path));
    results.push_back(ff.lock_file("X.lock", &lock));
    results.push_back(ff.lock_dir());
    if (f) (void)f->close();  // after the operations under test
    for (std::size_t i = 0; i < results.size(); ++i) {
      int expected = i + 1 == static_cast<std::size_t>(n) ? EIO : 0;
      if (n == 1 && i == 1) expected = EBADF;  // no file to truncate
      EXPECT_EQ(results[i].code, expected) << n << " " << i;
    }
    EXPECT_EQ(ff.log()[static_cast<std::size_t>(n - 1)],
              (std::vector<std::string>{"open LOG", "truncate LOG", "info LOG", "resolve LOG",
                                        "lock_file X.lock", "lock_dir"})[n - 1]);
  }
  // Cutting "old" to one byte gives "o", and cutting it again in later runs changes nothing.
  EXPECT_EQ(mem.contents("LOG"), "o");  // truncated by every run but the one where it failed
}

TEST(FaultFilesTest, PersistentFaultFailsEveryLaterOperation) {
  MemFiles mem;
  FaultFiles ff(mem);
  // The open is the first operation and succeeds, so an empty TEMP.TXT exists. From the write on
  // everything fails, the rename too, and LOG.TXT does not appear.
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
  // Filled beforehand to show that a failed read clears the string, so old text cannot be taken
  // for the contents of the file.
  std::string out = "stale";
  Status s = read_whole(ff, "LOG.TXT", &out);
  EXPECT_EQ(s.code, EIO);
  EXPECT_EQ(s.what, "read LOG.TXT: Input/output error");
  EXPECT_EQ(out, "");
  // The file is closed even though the read failed.
  EXPECT_EQ(ff.log(), (std::vector<std::string>{"open LOG.TXT", "read LOG.TXT", "close LOG.TXT"}));
}

TEST(MemFilesTest, OpenModesFollowTheRealOnes) {
  MemFiles mem;
  std::unique_ptr<File> f;
  // The checks follow those made on the real files above, since tests on the in-memory ones prove
  // something just as far as both behave alike.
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

TEST(MemFilesTest, TruncateLocksAndInfo) {
  MemFiles mem;
  mem.put("LOG", "old\r\n");
  std::unique_ptr<File> f;
  ASSERT_TRUE(mem.open("LOG", OpenMode::append, &f).ok());
  ASSERT_TRUE(f->write("new\r\n").ok());
  ASSERT_TRUE(f->sync().ok());
  // The append was flushed but this cut is not, so the two states differ: a reader sees the short
  // file while the disk still has the long one, which the power cut brings back.
  ASSERT_TRUE(f->truncate(5).ok());
  ASSERT_TRUE(f->close().ok());
  EXPECT_EQ(mem.contents("LOG"), "old\r\n");
  mem.power_cut();  // the cut was not synced
  EXPECT_EQ(mem.contents("LOG"), "old\r\nnew\r\n");

  FileInfo a, b;
  ASSERT_TRUE(mem.info("LOG", &a).ok());
  // The identity belongs to the file and moves with it to the new name. A file put under the old
  // name afterwards is a different one.
  ASSERT_TRUE(mem.rename("LOG", "OTHER").ok());
  ASSERT_TRUE(mem.info("OTHER", &b).ok());
  EXPECT_TRUE(a.same_file(b));
  mem.put("LOG", "");
  ASSERT_TRUE(mem.info("LOG", &b).ok());
  EXPECT_FALSE(a.same_file(b));

  std::unique_ptr<Lock> lock, other;
  ASSERT_TRUE(mem.lock_file("X.lock", &lock).ok());
  EXPECT_EQ(mem.lock_file("X.lock", &other).code, EWOULDBLOCK);
  // A held lock file shows up among the names, as it does in a real folder, and is gone once the
  // lock is released.
  EXPECT_EQ(mem.names(), (std::vector<std::string>{"LOG", "OTHER", "X.lock"}));
  lock.reset();
  EXPECT_EQ(mem.names(), (std::vector<std::string>{"LOG", "OTHER"}));
  EXPECT_TRUE(mem.lock_dir().ok());
  EXPECT_TRUE(mem.check_dir_writable().ok());
}

TEST(MemFilesTest, PowerCutDropsUnsyncedBytes) {
  MemFiles mem;
  mem.put("LOG", "old\r\n");
  std::unique_ptr<File> f;
  ASSERT_TRUE(mem.open("LOG", OpenMode::append, &f).ok());
  ASSERT_TRUE(f->write("kept\r\n").ok());
  ASSERT_TRUE(f->sync().ok());
  // Written after the sync and then just closed. Closing does not flush, so these bytes can be
  // read until the power cut and are lost with it.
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
  // The argument is how many bytes of the unflushed append reach the disk: 3 of "torn\r\n" leave
  // "tor" without a line end, the torn line that a reader of the log must cope with.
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
  // Neither this removal nor the names made below are followed by sync_dir, so the power cut
  // undoes them all, even though the bytes of NEW and TEMP were flushed.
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
  // GONE is back, NEW is lost, and LOG has its old contents again. TEMP does not return either,
  // because its creation was not flushed any more than its rename.
  EXPECT_EQ(mem.names(), (std::vector<std::string>{"GONE", "LOG"}));
  EXPECT_EQ(mem.contents("LOG"), "old");
}

TEST(MemFilesTest, SyncedRenameSurvivesAPowerCut) {
  MemFiles mem;
  mem.put("LOG", "old");
  ASSERT_TRUE(put_file(mem, "TEMP", OpenMode::truncate, "new").ok());
  ASSERT_TRUE(mem.rename("TEMP", "LOG").ok());
  // Flushing the folder makes the new name last but not the bytes behind it, so LOG comes back
  // empty and even the old contents are lost. The second half flushes the file before the rename
  // and keeps "new".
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

// A replace through a scratch name, failing at each of its operations in
// turn: the error comes back, the scratch name is gone (unless the failure
// came before anything was touched: where the name leads, and what is
// there), and the file holds its old bytes, or, once the rename was made, the
// new ones; after a power cut, one of them whole.
TEST(ReplaceFileTest, EveryOperationMayFail) {
  // The operations of a replace that goes through, in order. The position of each, counted from 1,
  // is the n that makes it fail, and the conditions on n below depend on it.
  const std::vector<std::string> ops = {
      "resolve sub/CFG",  "info sub/CFG",      "remove sub/CFG.new",
      "open sub/CFG.new", "write sub/CFG.new", "set_owner sub/CFG.new",
      "sync sub/CFG.new", "close sub/CFG.new", "rename sub/CFG.new sub/CFG",
      "sync_dir sub"};
  // The owner and mode that the new file has to take over. The mode differs from the 0600 passed
  // to replace_file, so the check at the end shows which of the two wins.
  FileInfo like;
  like.uid = 101;
  like.gid = 202;
  like.mode = 0640;
  // Runs one past the last operation: at n = 11 no fault fires and the whole replace has to
  // succeed.
  for (long n = 1; n <= static_cast<long>(ops.size()) + 1; ++n) {
    SCOPED_TRACE(n);
    MemFiles mem;
    mem.put("sub/CFG", "old");
    // A scratch file from an interrupted run must not get in the way, which is why the replace
    // removes that name before it opens it.
    mem.put("sub/CFG.new", "left by a crash");
    FaultFiles ff(mem);
    ff.fail_at(n, EIO);
    // Starts as true, so that a failure before the rename must set it to false and cannot pass by
    // leaving it alone.
    bool renamed = true;
    Status s = replace_file(ff, "sub/CFG", "sub/CFG.new", "new", &renamed, 0600, &like);
    const bool failed = n <= static_cast<long>(ops.size());
    EXPECT_EQ(s.code, failed ? EIO : 0) << s.what;
    // At n = 10 just the folder flush failed: the call returns an error, yet the rename was made,
    // and the caller learns this from the flag.
    EXPECT_EQ(renamed, n >= 10);
    // Up to the failure, the operations in order; an open scratch file is
    // closed, and a failure from the scratch's removal to the rename is
    // followed by the removal of the scratch name.
    std::vector<std::string> expected(ops.begin(), ops.begin() + std::min<long>(n, ops.size()));
    // From write to sync the scratch file is open and needs closing; at n = 8 the close itself
    // failed and is not tried again. For n = 6, say, the log has the first six operations, then
    // the close and the remove, eight entries in all.
    if (n >= 5 && n <= 7) expected.push_back("close sub/CFG.new");
    if (n >= 3 && n <= 9) expected.push_back("remove sub/CFG.new");
    EXPECT_EQ(ff.log(), expected);
    // The first two operations just look, so the leftover is still there. At n = 3 its removal
    // fails once, and the second attempt during clean-up succeeds.
    EXPECT_EQ(mem.contents("sub/CFG.new"),
              n <= 2 ? std::optional<std::string>("left by a crash") : std::nullopt);
    EXPECT_EQ(mem.contents("sub/CFG"), n >= 10 ? "new" : "old");
    if (!failed) {
      FileInfo fi;
      ASSERT_TRUE(mem.info("sub/CFG", &fi).ok());
      EXPECT_EQ(fi.uid, 101u);
      EXPECT_EQ(fi.gid, 202u);
      EXPECT_EQ(fi.mode, 0640u);
    }
    // At n = 10 the file read "new" before the cut, but the folder was not flushed and the old
    // file may return. Either is accepted, as long as it is whole.
    mem.power_cut();
    std::optional<std::string> now = mem.contents("sub/CFG");
    EXPECT_TRUE(now == "old" || now == "new") << now.value_or("(missing)");
    if (!failed) {
      EXPECT_EQ(now, "new");
    }
  }
}

// A file written with write_file is on the disk when it returns; one whose
// write fails is closed all the same.
TEST(WriteFileTest, FlushesThenCloses) {
  MemFiles mem;
  mem.put("LOG", "old\r\n");
  FaultFiles ff(mem);
  ASSERT_TRUE(write_file(ff, "LOG", OpenMode::truncate, "line\r\n").ok());
  EXPECT_EQ(ff.log(), (std::vector<std::string>{"open LOG", "write LOG", "sync LOG", "close LOG"}));
  // No folder flush is needed for the new line to survive here, because the name LOG existed
  // before.
  mem.power_cut();
  EXPECT_EQ(mem.contents("LOG"), "line\r\n");

  FaultFiles failing(mem);
  // Operation 2 is the write. There is nothing worth flushing after it fails, so the log goes
  // straight from write to close.
  failing.fail_at(2, ENOSPC);
  EXPECT_EQ(write_file(failing, "LOG", OpenMode::append, "more\r\n").what,
            "write LOG: No space left on device");
  EXPECT_EQ(failing.log(), (std::vector<std::string>{"open LOG", "write LOG", "close LOG"}));
}

}  // namespace
}  // namespace teevend
