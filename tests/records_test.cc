// The record files: look-up, append and trim, byte for byte on "disk", and
// what is left after a failed file operation or a power cut.
#include "records/records.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "tests/fixtures.h"
#include "tests/support/fault_files.h"
#include "tests/support/fault_steps.h"
#include "tests/support/tickets.h"

namespace teevend {
namespace {

// A record file's bytes holding `lines`, each ended by CR LF.
std::string dos_lines(std::initializer_list<std::string> lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\r\n";
  return out;
}

using testing::ticket;

// The ticket log holding the header and tickets first..last.
std::string ticket_log(bool header, int first, int last) {
  std::string out = header ? "---\r\n" : "";
  for (int i = first; i <= last; ++i) out += ticket(i) + "\r\n";
  return out;
}

TEST(StorableTest, RefusesEveryControlCharacter) {
  EXPECT_TRUE(storable("0123456789"));
  EXPECT_TRUE(storable("A b~!\x80\xff"));
  EXPECT_TRUE(storable("---"));
  for (int ch = 0; ch < 0x20; ++ch) {
    EXPECT_FALSE(storable("01234" + std::string(1, static_cast<char>(ch)) + "789")) << ch;
  }
  EXPECT_FALSE(storable("012345678\x7f"));
}

TEST(RecordsTest, LookUpInAMissingFileCreatesItWithItsHeader) {
  MemFiles mem;
  EXPECT_EQ(filehandling(mem, kTestCards, "1234567890", kTestCardsMax, Save::look_up).found,
            Found::absent);
  EXPECT_EQ(mem.contents(kTestCards), "---\r\n");
  mem.power_cut();
  EXPECT_EQ(mem.contents(kTestCards), "---\r\n");
}

TEST(RecordsTest, FirstTicketCreatesTheLog) {
  MemFiles mem;
  EXPECT_EQ(filehandling(mem, kTicketLog, "0000000013", kTicketLogMax, Save::add).found,
            Found::absent);
  mem.power_cut();
  EXPECT_EQ(mem.names(), std::vector<std::string>{kTicketLog});
  EXPECT_EQ(mem.contents(kTicketLog), "---\r\n0000000013\r\n");
  EXPECT_EQ(filehandling(mem, kTicketLog, "0000000013", kTicketLogMax, Save::add).found,
            Found::present);
}

TEST(RecordsTest, FoundTokenWritesNothing) {
  // Odd but readable bytes must come through a look-up untouched.
  const std::string raw = "---\r\nAAAAAAAAAA\nBBBBBBBBBB\r\r\n\x1aJUNK";
  for (Save save : {Save::look_up, Save::add}) {
    MemFiles mem;
    mem.put(kTicketLog, raw);
    FaultFiles ff(mem);
    EXPECT_EQ(filehandling(ff, kTicketLog, "BBBBBBBBBB", kTicketLogMax, save).found,
              Found::present);
    EXPECT_EQ(mem.contents(kTicketLog), raw);
    for (const std::string& op : ff.log()) {
      EXPECT_TRUE(op.rfind("open ", 0) == 0 || op.rfind("read ", 0) == 0 ||
                  op.rfind("close ", 0) == 0)
          << op;
    }
  }
}

TEST(RecordsTest, LookUpOnlyNeverAdds) {
  MemFiles mem;
  mem.put(kTestCards, "---\r\n");
  EXPECT_EQ(filehandling(mem, kTestCards, "1111111111", kTestCardsMax, Save::look_up).found,
            Found::absent);
  EXPECT_EQ(filehandling(mem, kTestCards, "1111111111", kTestCardsMax, static_cast<Save>(2)).found,
            Found::absent);
  EXPECT_EQ(mem.contents(kTestCards), "---\r\n");
}

TEST(RecordsTest, TestCardFileKeepsFiveLines) {
  MemFiles mem;
  const std::vector<std::string> expected = {
      dos_lines({"---", "C1"}),
      dos_lines({"---", "C1", "C2"}),
      dos_lines({"---", "C1", "C2", "C3"}),
      dos_lines({"---", "C1", "C2", "C3", "C4"}),
      dos_lines({"C1", "C2", "C3", "C4", "C5"}),
      dos_lines({"C2", "C3", "C4", "C5", "C6"}),
  };
  for (int i = 1; i <= 6; ++i) {
    std::string card = std::string("C").append(std::to_string(i));
    EXPECT_EQ(filehandling(mem, kTestCards, card, kTestCardsMax, Save::add).found, Found::absent)
        << card;
    EXPECT_EQ(mem.contents(kTestCards), expected[i - 1]) << card;
  }
  EXPECT_EQ(filehandling(mem, kTestCards, "C1", kTestCardsMax, Save::look_up).found, Found::absent);
  EXPECT_EQ(filehandling(mem, kTestCards, "C2", kTestCardsMax, Save::look_up).found,
            Found::present);
  EXPECT_EQ(mem.names(), std::vector<std::string>{kTestCards});
}

TEST(RecordsTest, TicketLogDropsTheHeaderOnTheThousandthTicket) {
  MemFiles mem;
  mem.put(kTicketLog, ticket_log(true, 1, 998));
  EXPECT_EQ(filehandling(mem, kTicketLog, ticket(999), kTicketLogMax, Save::add).found,
            Found::absent);
  EXPECT_EQ(mem.contents(kTicketLog), ticket_log(true, 1, 999));
  EXPECT_EQ(filehandling(mem, kTicketLog, ticket(1000), kTicketLogMax, Save::add).found,
            Found::absent);
  EXPECT_EQ(mem.contents(kTicketLog), ticket_log(false, 1, 1000));
  EXPECT_EQ(filehandling(mem, kTicketLog, ticket(1001), kTicketLogMax, Save::add).found,
            Found::absent);
  EXPECT_EQ(mem.contents(kTicketLog), ticket_log(false, 2, 1001));
  EXPECT_EQ(filehandling(mem, kTicketLog, ticket(1), kTicketLogMax, Save::look_up).found,
            Found::absent);
  EXPECT_EQ(filehandling(mem, kTicketLog, ticket(2), kTicketLogMax, Save::look_up).found,
            Found::present);
}

TEST(RecordsTest, AnOverlongFileIsTrimmedToTheLastLines) {
  MemFiles mem;
  mem.put(kTestCards, dos_lines({"---", "C1", "C2", "C3", "C4", "C5", "C6", "C7"}));
  EXPECT_EQ(filehandling(mem, kTestCards, "C8", kTestCardsMax, Save::add).found, Found::absent);
  EXPECT_EQ(mem.contents(kTestCards), dos_lines({"C4", "C5", "C6", "C7", "C8"}));
}

TEST(RecordsTest, WhatMatches) {
  const std::string l28(28, 'L');
  const std::string l40 = l28 + "MMMMMMMMMMMM";
  MemFiles mem;
  mem.put(kTicketLog, dos_lines({"---", "AbCdEfGhIj", "0000000001  ", "0000000002", l40}));
  struct Case {
    std::string token;
    Found found;
  };
  const Case cases[] = {
      {"AbCdEfGhIj", Found::present},
      {"abcdefghij", Found::absent},  // letter case counts
      {"ABCDEFGHIJ", Found::absent},
      {"0000000001", Found::absent},  // the stored line has trailing spaces
      {"0000000001  ", Found::present},
      {" 0000000002", Found::absent},
      {"000000000", Found::absent},  // a prefix of a line
      {"00000000021", Found::absent},
      {"---", Found::present},  // the header is a line like any other
      {"--", Found::absent},
      {l40, Found::absent},             // longer than a piece: never found
      {l28, Found::present},            // the first piece of the long line
      {"MMMMMMMMMMM", Found::present},  // its second piece (with the line feed)
  };
  for (const Case& c : cases) {
    EXPECT_EQ(filehandling(mem, kTicketLog, c.token, kTicketLogMax, Save::look_up).found, c.found)
        << c.token;
  }
}

TEST(RecordsTest, HeaderIsNotFoundOnceTrimmedAway) {
  MemFiles mem;
  mem.put(kTestCards, dos_lines({"C1", "C2"}));
  EXPECT_EQ(filehandling(mem, kTestCards, "---", kTestCardsMax, Save::look_up).found,
            Found::absent);
}

TEST(RecordsTest, ReadingDropsCarriageReturnsAndCtrlZs) {
  MemFiles mem;
  mem.put(kTicketLog,
          "---\r\nBARE\nCRCR\r\r\nC\rR\r\nLAST\r\n\x1a"
          "AFTER\r\nZ\x1aZ\r\n\x1a");
  for (const char* t : {"BARE", "CRCR", "CR", "LAST", "AFTER", "ZZ"}) {
    EXPECT_EQ(filehandling(mem, kTicketLog, t, kTicketLogMax, Save::look_up).found, Found::present)
        << t;
  }
  EXPECT_EQ(filehandling(mem, kTicketLog, "C\rR", kTicketLogMax, Save::look_up).found,
            Found::absent);
  EXPECT_EQ(filehandling(mem, kTicketLog, "Z\x1aZ", kTicketLogMax, Save::look_up).found,
            Found::absent);
}

// An old file edited in DOS and appended to since: the lines after its
// Ctrl-Z count, for a look-up, for the trim and in every rewrite.
TEST(RecordsTest, ACtrlZInsideAFileHidesNothing) {
  struct Case {
    const char* what;
    const char* fn;
    int max;
    std::string before;
    std::string after;  // once "NEW" is added
  };
  const Case cases[] = {
      {"append", kTicketLog, kTicketLogMax, "---\r\nOLD\r\n\x1a" + dos_lines({"AFTER"}),
       dos_lines({"---", "OLD", "AFTER", "NEW"})},
      {"trim", kTestCards, kTestCardsMax, "OLD\r\n\x1a" + dos_lines({"C2", "C3", "AFTER"}) + "C5",
       dos_lines({"C2", "C3", "AFTER", "C5", "NEW"})},
  };
  for (const Case& c : cases) {
    MemFiles mem;
    mem.put(c.fn, c.before);
    EXPECT_EQ(filehandling(mem, c.fn, "AFTER", c.max, Save::add).found, Found::present) << c.what;
    EXPECT_EQ(mem.contents(c.fn), c.before) << c.what;
    EXPECT_EQ(filehandling(mem, c.fn, "NEW", c.max, Save::add).found, Found::absent) << c.what;
    mem.power_cut();
    EXPECT_EQ(mem.contents(c.fn), c.after) << c.what;
  }
}

TEST(RecordsTest, AppendBehindACtrlZRewritesTheFile) {
  MemFiles mem;
  mem.put(kTicketLog, "---\r\nAAAAAAAAAA\n\x1a");
  EXPECT_EQ(filehandling(mem, kTicketLog, "BBBBBBBBBB", kTicketLogMax, Save::add).found,
            Found::absent);
  mem.power_cut();
  EXPECT_EQ(mem.contents(kTicketLog), dos_lines({"---", "AAAAAAAAAA", "BBBBBBBBBB"}));
  EXPECT_EQ(mem.names(), std::vector<std::string>{kTicketLog});
  EXPECT_EQ(filehandling(mem, kTicketLog, "BBBBBBBBBB", kTicketLogMax, Save::add).found,
            Found::present);
}

TEST(RecordsTest, LongTokensAreStoredButNeverFound) {
  const std::string t28(28, 'x');
  const std::string t29(29, 'y');
  MemFiles mem;
  EXPECT_EQ(filehandling(mem, kTicketLog, t28, kTicketLogMax, Save::add).found, Found::absent);
  EXPECT_EQ(filehandling(mem, kTicketLog, t28, kTicketLogMax, Save::add).found, Found::present);
  EXPECT_EQ(filehandling(mem, kTicketLog, t29, kTicketLogMax, Save::add).found, Found::absent);
  EXPECT_EQ(filehandling(mem, kTicketLog, t29, kTicketLogMax, Save::add).found, Found::absent);
  EXPECT_EQ(mem.contents(kTicketLog), dos_lines({"---", t28, t29, t29}));
}

TEST(RecordsTest, LongLinesCountAsSeveralPiecesInATrim) {
  const std::string l40 = std::string(29, 'L') + "TAILTAILTAI";  // pieces of 29 and 12
  struct Case {
    const char* what;
    std::vector<std::string> before;
    std::string token;
    std::string after;
  };
  const Case cases[] = {
      {"the boundary inside a long line keeps its tail",
       {"A", l40, "B", "C", "D"},
       "E",
       "TAILTAILTAI\r\nB\r\nC\r\nD\r\nE\r\n"},
      {"a long line is two of the five",
       {"---", "C1", "C2", l40},
       "C3",
       dos_lines({"C1", "C2", l40, "C3"})},
      // The new token counts as one line however long it is, as it always has.
      {"a long new token",
       {"---", "C1", "C2", "C3", "C4"},
       l40,
       dos_lines({"C1", "C2", "C3", "C4", l40})},
  };
  for (const Case& c : cases) {
    MemFiles mem;
    std::string before;
    for (const std::string& l : c.before) before += l + "\r\n";
    mem.put(kTestCards, before);
    EXPECT_EQ(filehandling(mem, kTestCards, c.token, kTestCardsMax, Save::add).found, Found::absent)
        << c.what;
    EXPECT_EQ(mem.contents(kTestCards), c.after) << c.what;
  }
}

TEST(RecordsTest, TornLastLineGetsItsLineEndFirst) {
  struct Case {
    std::string before, after;
  };
  const Case cases[] = {
      {"---\r\n00000", "---\r\n00000\r\n0000000001\r\n"},
      {"---\r\n00000\r", "---\r\n00000\r\r\n0000000001\r\n"},  // a bare CR reads as nothing
      {"", "0000000001\r\n"},                                  // empty but there: no header
  };
  for (const Case& c : cases) {
    MemFiles mem;
    mem.put(kTicketLog, c.before);
    EXPECT_EQ(filehandling(mem, kTicketLog, "0000000001", kTicketLogMax, Save::add).found,
              Found::absent);
    EXPECT_EQ(mem.contents(kTicketLog), c.after);
    EXPECT_EQ(filehandling(mem, kTicketLog, "0000000001", kTicketLogMax, Save::look_up).found,
              Found::present);
  }
}

// The number of the `nth` operation named `op` ("sync TEEVEND.TXT") when
// filehandling takes `token` to `fn` holding `before` (nothing: missing),
// nothing failing; for fail_at.
long operation_in(const std::string& op, const char* fn, const std::optional<std::string>& before,
                  const std::string& token, int max, Save save, int nth = 1) {
  MemFiles mem;
  if (before) mem.put(fn, *before);
  FaultFiles dry(mem);
  (void)filehandling(dry, fn, token, max, save);
  long at = 0;
  for (int i = 0; i < nth && (at = dry.number_of(op, at)) != 0; ++i) {
  }
  return at;
}

// The disk fails for good at the append's flush, so the line cannot be taken
// back out, and the power is cut: the line is left torn.
TEST(RecordsTest, TornAppendAfterAPowerCutIsMended) {
  MemFiles mem;
  mem.put(kTicketLog, dos_lines({"---", "0000000001"}));
  FaultFiles ff(mem);
  ff.fail_at(operation_in("sync TEEVEND.TXT", kTicketLog, dos_lines({"---", "0000000001"}),
                          "0000000002", kTicketLogMax, Save::add),
             EIO, true);
  const auto [found, cause, undo] =
      filehandling(ff, kTicketLog, "0000000002", kTicketLogMax, Save::add);
  EXPECT_EQ(found, Found::failed);
  ASSERT_EQ(ff.log()[6], "sync TEEVEND.TXT");
  EXPECT_EQ(cause.what, "sync TEEVEND.TXT: Input/output error");
  EXPECT_FALSE(undo.ok());
  mem.power_cut(5);
  ASSERT_EQ(mem.contents(kTicketLog), "---\r\n0000000001\r\n00000");
  EXPECT_EQ(filehandling(mem, kTicketLog, "0000000002", kTicketLogMax, Save::add).found,
            Found::absent);
  EXPECT_EQ(mem.contents(kTicketLog), dos_lines({"---", "0000000001", "00000", "0000000002"}));
  EXPECT_EQ(filehandling(mem, kTicketLog, "0000000002", kTicketLogMax, Save::add).found,
            Found::present);
}

// A write that reached the file but whose flush (or close, or the rename's
// flush) failed: the token is refused, and its line taken back out, so the
// file is byte for byte the old one, also after a power cut, and the token
// is new at the next try.
TEST(RecordsTest, AFailedFlushTakesTheLineBackOut) {
  struct Case {
    const char* fn;
    std::string before;
    int max;
    std::string op;  // the operation that fails
    int nth;         // its n-th occurrence
  };
  const Case cases[] = {
      {kTicketLog, ticket_log(true, 1, 3), kTicketLogMax, "write TEEVEND.TXT", 1},
      {kTicketLog, ticket_log(true, 1, 3), kTicketLogMax, "sync TEEVEND.TXT", 1},
      {kTicketLog, ticket_log(true, 1, 3), kTicketLogMax, "close TEEVEND.TXT", 2},
      {kTicketLog, ticket_log(false, 1, 1000), kTicketLogMax, "sync_dir", 1},
      {kTicketLog, ticket_log(true, 1, 3) + "\x1a", kTicketLogMax, "sync_dir", 1},
      {kTestCards, dos_lines({"---", "C1"}), kTestCardsMax, "sync TEEVEND.INI", 1},
      {kTestCards, dos_lines({"C1", "C2", "C3", "C4", "C5"}), kTestCardsMax, "sync_dir", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fn) + ", " + c.op + " #" + std::to_string(c.nth));
    long n = 0;
    {
      MemFiles mem;
      mem.put(c.fn, c.before);
      FaultFiles ff(mem);
      ASSERT_EQ(filehandling(ff, c.fn, "NEWTOKEN01", c.max, Save::add).found, Found::absent);
      for (int seen = 0; seen < c.nth && n < static_cast<long>(ff.log().size()); ++n) {
        if (ff.log()[static_cast<std::size_t>(n)] == c.op) ++seen;
      }
      ASSERT_EQ(ff.log()[static_cast<std::size_t>(n - 1)], c.op);
    }
    MemFiles mem;
    mem.put(c.fn, c.before);
    FaultFiles ff(mem);
    ff.fail_at(n, EIO);
    const auto [found, cause, undo] = filehandling(ff, c.fn, "NEWTOKEN01", c.max, Save::add);
    EXPECT_EQ(found, Found::failed);
    EXPECT_EQ(cause.code, EIO);
    EXPECT_EQ(cause.what.rfind(c.op.substr(0, c.op.find(' ')), 0), 0u) << cause.what;
    EXPECT_TRUE(undo.ok()) << undo.what;
    EXPECT_EQ(mem.contents(c.fn), c.before);
    mem.power_cut();
    EXPECT_EQ(mem.contents(c.fn), c.before);
    EXPECT_EQ(mem.names(), std::vector<std::string>{c.fn});
    EXPECT_EQ(filehandling(mem, c.fn, "NEWTOKEN01", c.max, Save::add).found, Found::absent);
  }
}

// When the line cannot be taken back out either, the caller is told so.
TEST(RecordsTest, AFailedUndoIsReported) {
  MemFiles mem;
  mem.put(kTicketLog, ticket_log(true, 1, 3));
  FaultFiles ff(mem);
  // The append's sync, and everything after it.
  ff.fail_at(operation_in("sync TEEVEND.TXT", kTicketLog, ticket_log(true, 1, 3), ticket(4),
                          kTicketLogMax, Save::add),
             ENOSPC, true);
  const auto [found, cause, undo] =
      filehandling(ff, kTicketLog, ticket(4), kTicketLogMax, Save::add);
  EXPECT_EQ(found, Found::failed);
  EXPECT_EQ(cause.what, "sync TEEVEND.TXT: No space left on device");
  EXPECT_EQ(undo.what, "open TEEVEND.TXT: No space left on device");
  EXPECT_EQ(mem.contents(kTicketLog), ticket_log(true, 1, 4));

  // A look-up that works leaves both ok.
  const RecordResult again = filehandling(mem, kTicketLog, ticket(4), kTicketLogMax, Save::add);
  EXPECT_EQ(again.found, Found::present);
  EXPECT_TRUE(again.cause.ok() && again.undo.ok());
}

TEST(RecordsTest, NonStorableTokenIsNeverWritten) {
  for (const std::string& bad : {std::string("00000\x1a"
                                             "0000"),
                                 std::string("00000\0"
                                             "0000",
                                             10),
                                 std::string("0000000\r\n0")}) {
    MemFiles mem;
    EXPECT_EQ(filehandling(mem, kTicketLog, bad, kTicketLogMax, Save::add).found, Found::failed);
    EXPECT_EQ(mem.names(), std::vector<std::string>{});
    mem.put(kTicketLog, "---\r\n");
    EXPECT_EQ(filehandling(mem, kTicketLog, bad, kTicketLogMax, Save::add).found, Found::failed);
    EXPECT_EQ(mem.contents(kTicketLog), "---\r\n");
  }
}

TEST(RecordsTest, AFileThatCannotBeReadIsNeitherEmptiedNorRecreated) {
  // The open fails, or the open works and the read fails.
  for (long n : {1, 2}) {
    for (int err : {EACCES, EIO}) {
      MemFiles mem;
      mem.put(kTicketLog, dos_lines({"---", "0000000001"}));
      FaultFiles ff(mem);
      ff.fail_at(n, err);
      EXPECT_EQ(filehandling(ff, kTicketLog, "0000000002", kTicketLogMax, Save::add).found,
                Found::failed);
      EXPECT_EQ(filehandling(ff, kTicketLog, "0000000001", kTicketLogMax, Save::add).found,
                Found::present);
      EXPECT_EQ(mem.contents(kTicketLog), dos_lines({"---", "0000000001"}));
    }
  }
}

TEST(RecordsTest, AFileThatCanBeNeitherReadNorCreatedFails) {
  MemFiles mem;
  FaultFiles ff(mem);
  // The exclusive create.
  ff.fail_at(operation_in("open TEEVEND.INI", kTestCards, std::nullopt, "1234567890", kTestCardsMax,
                          Save::look_up, 2),
             EACCES);
  EXPECT_EQ(filehandling(ff, kTestCards, "1234567890", kTestCardsMax, Save::look_up).found,
            Found::failed);
  EXPECT_EQ(ff.log(), (std::vector<std::string>{"open TEEVEND.INI", "open TEEVEND.INI"}));
  EXPECT_EQ(mem.names(), std::vector<std::string>{});

  FaultFiles all(mem);
  all.fail_at(1, EACCES, true);
  EXPECT_EQ(filehandling(all, kTicketLog, "1234567890", kTicketLogMax, Save::add).found,
            Found::failed);
  EXPECT_EQ(mem.names(), std::vector<std::string>{});
}

TEST(RecordsTest, AHalfMadeFileIsRemoved) {
  MemFiles mem;
  FaultFiles ff(mem);
  ff.fail_at(operation_in("write TEEVEND.TXT", kTicketLog, std::nullopt, "1234567890",
                          kTicketLogMax, Save::add),
             ENOSPC);  // the header's write
  EXPECT_EQ(filehandling(ff, kTicketLog, "1234567890", kTicketLogMax, Save::add).found,
            Found::failed);
  EXPECT_EQ(mem.names(), std::vector<std::string>{});
  EXPECT_EQ(filehandling(mem, kTicketLog, "1234567890", kTicketLogMax, Save::add).found,
            Found::absent);
  EXPECT_EQ(mem.contents(kTicketLog), dos_lines({"---", "1234567890"}));
}

// Another station makes the file between our failed read and our create.
class RacingFiles : public MemFiles {
 public:
  Status open(const std::string& name, OpenMode mode, std::unique_ptr<File>* out,
              unsigned perms) override {
    if (mode == OpenMode::read && !raced_) {
      raced_ = true;
      put(name, dos_lines({"---", "0000000001"}));
      return Status::Error(ENOENT, "open", name);
    }
    return MemFiles::open(name, mode, out, perms);
  }

 private:
  bool raced_ = false;
};

TEST(RecordsTest, AFileMadeMeanwhileIsReadNotReplaced) {
  RacingFiles mem;
  EXPECT_EQ(filehandling(mem, kTicketLog, "0000000001", kTicketLogMax, Save::add).found,
            Found::present);
  EXPECT_EQ(mem.contents(kTicketLog), dos_lines({"---", "0000000001"}));
}

TEST(RecordsTest, AppendIsFlushedBeforeItCounts) {
  MemFiles mem;
  mem.put(kTicketLog, dos_lines({"---"}));
  FaultFiles ff(mem);
  EXPECT_EQ(filehandling(ff, kTicketLog, "0000000001", kTicketLogMax, Save::add).found,
            Found::absent);
  EXPECT_EQ(ff.log(),
            (std::vector<std::string>{"open TEEVEND.TXT", "read TEEVEND.TXT", "read TEEVEND.TXT",
                                      "close TEEVEND.TXT", "open TEEVEND.TXT", "write TEEVEND.TXT",
                                      "sync TEEVEND.TXT", "close TEEVEND.TXT"}));
}

TEST(RecordsTest, TrimReplacesTheFileAtomically) {
  MemFiles mem;
  mem.put(kTestCards, dos_lines({"---", "C1", "C2", "C3", "C4"}));
  mem.put(kScratch, "left over from a crash");
  FaultFiles ff(mem);
  EXPECT_EQ(filehandling(ff, kTestCards, "C5", kTestCardsMax, Save::add).found, Found::absent);
  // No append before the trim, and the log is never removed.
  EXPECT_EQ(ff.log(), (std::vector<std::string>{
                          "open TEEVEND.INI", "read TEEVEND.INI", "read TEEVEND.INI",
                          "close TEEVEND.INI", "resolve TEEVEND.INI", "info TEEVEND.INI",
                          "remove TEMP.TXT", "open TEMP.TXT", "write TEMP.TXT", "sync TEMP.TXT",
                          "close TEMP.TXT", "rename TEMP.TXT TEEVEND.INI", "sync_dir"}));
  mem.power_cut();
  EXPECT_EQ(mem.names(), std::vector<std::string>{kTestCards});
  EXPECT_EQ(mem.contents(kTestCards), dos_lines({"C1", "C2", "C3", "C4", "C5"}));
}

// One path through filehandling, with the file before and after it.
struct Path {
  const char* what;
  const char* fn;
  std::optional<std::string> before;  // nothing: the file is missing
  std::string token;
  int max;
  Save save;
  Found result;  // without a fault
  std::optional<std::string> after;

  // Old or new; for a missing file also the new file with just its header,
  // where the path stopped between the create and the append, and, on a
  // disk that fails for good, the empty file of a create it would not let
  // us remove again.
  bool old_or_new(const std::optional<std::string>& now, bool persistent) const {
    if (now == before || now == after) return true;
    return !before && (now == "---\r\n" || (persistent && now == ""));
  }
};

const Path kPaths[] = {
    {"look-up", kTicketLog, ticket_log(true, 1, 3), ticket(9), kTicketLogMax, Save::look_up,
     Found::absent, ticket_log(true, 1, 3)},
    {"look-up that creates", kTestCards, std::nullopt, ticket(9), kTestCardsMax, Save::look_up,
     Found::absent, "---\r\n"},
    {"append", kTicketLog, ticket_log(true, 1, 3), ticket(4), kTicketLogMax, Save::add,
     Found::absent, ticket_log(true, 1, 4)},
    {"first ticket", kTicketLog, std::nullopt, ticket(1), kTicketLogMax, Save::add, Found::absent,
     ticket_log(true, 1, 1)},
    {"append after a torn line", kTicketLog, ticket_log(true, 1, 3) + "00000", ticket(4),
     kTicketLogMax, Save::add, Found::absent,
     ticket_log(true, 1, 3) + "00000\r\n" + ticket(4) + "\r\n"},
    {"append behind a Ctrl-Z", kTicketLog, ticket_log(true, 1, 3) + "\x1a", ticket(4),
     kTicketLogMax, Save::add, Found::absent, ticket_log(true, 1, 4)},
    {"trim", kTicketLog, ticket_log(false, 1, 1000), ticket(1001), kTicketLogMax, Save::add,
     Found::absent, ticket_log(false, 2, 1001)},
    {"trim after a torn line", kTicketLog, ticket_log(false, 1, 999) + "00000", ticket(1001),
     kTicketLogMax, Save::add, Found::absent,
     ticket_log(false, 2, 999) + "00000\r\n" + ticket(1001) + "\r\n"},
    {"append behind a Ctrl-Z inside", kTicketLog,
     ticket_log(true, 1, 2) + "\x1a" + ticket(3) + "\r\n", ticket(4), kTicketLogMax, Save::add,
     Found::absent, ticket_log(true, 1, 4)},
    // The line after the Ctrl-Z counts, and the new ticket starts a line of its own.
    {"trim behind a Ctrl-Z", kTicketLog, ticket_log(false, 1, 1000) + "\x1a" + ticket(5),
     ticket(1001), kTicketLogMax, Save::add, Found::absent,
     ticket_log(false, 3, 1000) + ticket(5) + "\r\n" + ticket(1001) + "\r\n"},
    {"trim of the test cards", kTestCards, dos_lines({"---", "C1", "C2", "C3", "C4"}), "C5",
     kTestCardsMax, Save::add, Found::absent, dos_lines({"C1", "C2", "C3", "C4", "C5"})},
};

// Fails operation 1, 2, 3 ... of each path in turn until the path runs
// through. After every failure, before and after a power cut, the file holds
// its old or its new contents, new ones whenever the result said so, and the
// old ones byte for byte when it said `failed` and took its line back out
// (which only a disk that fails for good keeps it from doing); a second try
// without a fault then completes the path.
TEST(RecordsFaultTest, EveryOperationOfEveryPathMayFail) {
  struct Fault {
    int err;
    bool persistent;
  };
  const Fault faults[] = {{EIO, false}, {ENOSPC, false}, {EACCES, true}};
  for (const Path& p : kPaths) {
    for (const Fault& f : faults) {
      const long n_through = testing::step_fault(
          [&](long n, bool& done) {
            SCOPED_TRACE(std::string(p.what) + ", errno " + std::to_string(f.err) +
                         (f.persistent ? " from" : " at") + " operation " + std::to_string(n));
            MemFiles mem;
            if (p.before) mem.put(p.fn, *p.before);
            FaultFiles ff(mem);
            ff.fail_at(n, f.err, f.persistent);
            const RecordResult result = filehandling(ff, p.fn, p.token, p.max, p.save);
            const Found r = result.found;
            const Status &cause = result.cause, &undo = result.undo;
            if (!ff.fired()) {
              EXPECT_EQ(r, p.result);
              EXPECT_EQ(mem.contents(p.fn), p.after);
              EXPECT_TRUE(cause.ok() && undo.ok());
              done = true;
              return;
            }
            EXPECT_EQ(r == Found::failed, cause.code == f.err) << cause.what;
            EXPECT_TRUE(r == Found::failed || undo.ok());
            if (!f.persistent) {
              EXPECT_TRUE(undo.ok()) << undo.what;
            }
            // Refused and taken back: the file as the look-up left it (a missing
            // one made with its header, or not, or left empty by a create that
            // a disk failing for good would not let us remove).
            auto taken_back = [&](const std::optional<std::string>& now) {
              if (now == p.before) return true;
              return !p.before && (!now || now == "---\r\n" || (f.persistent && now == ""));
            };
            std::optional<std::string> now = mem.contents(p.fn);
            EXPECT_TRUE(p.old_or_new(now, f.persistent)) << now.value_or("(missing)");
            if (r == Found::absent) {
              EXPECT_EQ(now, p.after);
            }
            if (r == Found::failed && undo.ok()) {
              EXPECT_TRUE(taken_back(now)) << now.value_or("(missing)");
            }
            if (!f.persistent) {
              EXPECT_EQ(mem.contents(kScratch), std::nullopt);
            }

            mem.power_cut();
            now = mem.contents(p.fn);
            EXPECT_TRUE(p.old_or_new(now, false)) << now.value_or("(missing)");
            if (r == Found::absent) {
              EXPECT_EQ(now, p.after);
            }
            if (r == Found::failed && undo.ok()) {
              EXPECT_TRUE(taken_back(now)) << now.value_or("(missing)");
            }

            // The station goes on: the same token again, with nothing failing.
            Found again = filehandling(mem, p.fn, p.token, p.max, p.save).found;
            EXPECT_EQ(again, now == p.after && p.save == Save::add ? Found::present : p.result);
            EXPECT_EQ(mem.contents(p.fn), p.after);
          },
          100, "the path never completes");
      EXPECT_GT(n_through, 1) << p.what;
    }
  }
}

// A first fault sets off the undo of a write; a second one fails each of the
// operations after it in turn, the undo's own among them. Whatever fails, the
// file holds its old or its new contents, before and after a power cut; the
// old ones when the undo worked; and the next call completes the path.
TEST(RecordsFaultTest, TheUndoMayFailAtEveryOperation) {
  long runs = 0, undos_failed = 0;
  for (const Path& p : kPaths) {
    if (p.save != Save::add) continue;
    for (long n = 1;; ++n) {
      long total = 0;
      bool undone = false;
      {
        MemFiles mem;
        if (p.before) mem.put(p.fn, *p.before);
        FaultFiles ff(mem);
        ff.fail_at(n, EIO);
        // This run only counts the operations and finds the undo.
        (void)filehandling(ff, p.fn, p.token, p.max, p.save);
        if (!ff.fired()) break;
        total = ff.count();
        const std::vector<std::string>& log = ff.log();
        undone =
            std::find_if(log.begin() + n, log.end(), [&](const std::string& op) {
              return op.rfind("truncate ", 0) == 0 || op == "rename TEMP.TXT " + std::string(p.fn);
            }) != log.end();
      }
      if (!undone) continue;
      for (long m = n + 1; m <= total; ++m) {
        SCOPED_TRACE(std::string(p.what) + ", operations " + std::to_string(n) + " and " +
                     std::to_string(m));
        ++runs;
        MemFiles mem;
        if (p.before) mem.put(p.fn, *p.before);
        FaultFiles ff(mem);
        ff.fail_at(n, EIO);
        ff.fail_too(m, ENOSPC);
        const auto [found, cause, undo] = filehandling(ff, p.fn, p.token, p.max, p.save);
        EXPECT_EQ(found, Found::failed);
        EXPECT_EQ(cause.code, EIO);
        undos_failed += !undo.ok();
        std::optional<std::string> now = mem.contents(p.fn);
        EXPECT_TRUE(p.old_or_new(now, false)) << now.value_or("(missing)");
        if (undo.ok()) {
          EXPECT_TRUE(now == p.before || (!p.before && now == "---\r\n"))
              << now.value_or("(missing)");
        }
        mem.power_cut();
        now = mem.contents(p.fn);
        EXPECT_TRUE(p.old_or_new(now, false)) << now.value_or("(missing)");
        if (undo.ok()) {
          EXPECT_TRUE(now == p.before || (!p.before && now == "---\r\n"))
              << now.value_or("(missing)");
        }
        Found again = filehandling(mem, p.fn, p.token, p.max, p.save).found;
        EXPECT_EQ(again, now == p.after ? Found::present : Found::absent);
        EXPECT_EQ(mem.contents(p.fn), p.after);
      }
    }
  }
  EXPECT_GT(runs, 0);
  EXPECT_GT(undos_failed, 0);
}

// Cuts the power after each operation of each path, the cut dropping all that
// was not yet synced: the file is old or new, and new once the path is done.
TEST(RecordsFaultTest, PowerCutAfterEveryOperation) {
  for (const Path& p : kPaths) {
    for (std::size_t torn : {0, 3}) {
      long total = 0;
      {
        MemFiles mem;
        if (p.before) mem.put(p.fn, *p.before);
        FaultFiles ff(mem);
        // This run only counts the operations.
        (void)filehandling(ff, p.fn, p.token, p.max, p.save);
        total = ff.count();
      }
      for (long n = 1; n <= total; ++n) {
        SCOPED_TRACE(std::string(p.what) + ", cut after operation " + std::to_string(n) +
                     ", torn " + std::to_string(torn));
        // The cut comes right after operation n: stop the path there with a
        // persistent fault on n + 1.
        MemFiles mem;
        if (p.before) mem.put(p.fn, *p.before);
        FaultFiles ff(mem);
        ff.fail_at(n + 1, EIO, true);
        Found r = filehandling(ff, p.fn, p.token, p.max, p.save).found;
        mem.power_cut(torn);
        std::optional<std::string> now = mem.contents(p.fn);
        if (n == total) {
          EXPECT_EQ(r, p.result);
          EXPECT_EQ(now, p.after);
        } else if (torn == 0) {
          EXPECT_TRUE(p.old_or_new(now, false)) << now.value_or("(missing)");
        }
        // Torn or not, the next call completes the path: the file shows it.
        (void)filehandling(mem, p.fn, p.token, p.max, p.save);
        now = mem.contents(p.fn);
        if (torn == 0 || n == total) {
          EXPECT_EQ(now, p.after);
        } else {
          ASSERT_TRUE(now.has_value());
          EXPECT_EQ(filehandling(mem, p.fn, p.token, p.max, Save::look_up).found,
                    p.save == Save::add ? Found::present : p.result);
        }
      }
    }
  }
}

// A ticket's trim made after its balls, a file and a token at a time: the
// append alone (one flush) first, then `trim`. Once both are made the file is
// byte for byte what one call that trims at once leaves.
TEST(RecordsTest, ATrimMadeLaterLeavesTheSameBytes) {
  const std::string l40 = std::string(29, 'L') + "TAILTAILTAI";  // pieces of 29 and 12
  struct Case {
    const char* what;
    std::string before;
    std::string token;
    int max;
    long over;  // what is left for the trim
  };
  const Case cases[] = {
      {"a log without a trim", ticket_log(true, 1, 3), ticket(4), kTicketLogMax, 0},
      {"the header dropped on the 1000th", ticket_log(true, 1, 999), ticket(1000), kTicketLogMax,
       1},
      {"a full log", ticket_log(false, 1, 1000), ticket(1001), kTicketLogMax, 1},
      {"a log over its maximum", ticket_log(false, 1, 1003), ticket(1004), kTicketLogMax, 4},
      {"a torn last line", ticket_log(false, 1, 999) + "00000", ticket(1001), kTicketLogMax, 1},
      {"a torn line of 29 characters", ticket_log(false, 1, 999) + std::string(29, 'T'),
       ticket(1001), kTicketLogMax, 1},
      {"the boundary inside a long line", dos_lines({"A", l40, "B", "C", "D"}), "E", 5, 2},
      {"a long new token", dos_lines({"---", "C1", "C2", "C3", "C4"}), l40, 5, 1},
      {"a Ctrl-Z: rewritten whole, trim and all", ticket_log(false, 1, 1000) + "\x1a" + ticket(5),
       ticket(1001), kTicketLogMax, 0},
      {"a Ctrl-Z in a short log", ticket_log(true, 1, 3) + "\x1a", ticket(4), kTicketLogMax, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemFiles at_once;
    at_once.put(kTicketLog, c.before);
    ASSERT_EQ(filehandling(at_once, kTicketLog, c.token, c.max, Save::add).found, Found::absent);

    MemFiles mem;
    mem.put(kTicketLog, c.before);
    FaultFiles ff(mem);
    PendingTrim pending;
    ASSERT_EQ(filehandling(ff, kTicketLog, c.token, c.max, Save::add, &pending).found,
              Found::absent);
    EXPECT_EQ(pending.over, c.over);
    long syncs = 0;
    for (const std::string& op : ff.log()) syncs += op.rfind("sync", 0) == 0;
    if (c.before.find('\x1a') == std::string::npos) {
      // Only the append, flushed once, and on "disk" before the trim.
      EXPECT_EQ(syncs, 1);
      mem.power_cut();
      std::string line = c.token + "\r\n";
      if (c.before.back() != '\n') line.insert(0, "\r\n");
      EXPECT_EQ(mem.contents(kTicketLog), c.before + line);
      EXPECT_EQ(filehandling(mem, kTicketLog, c.token, c.max, Save::look_up).found,
                c.token.size() <= kLongestFound ? Found::present : Found::absent);
    }
    EXPECT_TRUE(trim(mem, kTicketLog, pending).ok());
    mem.power_cut();
    EXPECT_EQ(mem.contents(kTicketLog), at_once.contents(kTicketLog));
    EXPECT_EQ(mem.names(), std::vector<std::string>{kTicketLog});
  }
}

TEST(RecordsTest, NothingToTrimTouchesNothing) {
  MemFiles mem;
  FaultFiles ff(mem);
  EXPECT_TRUE(trim(ff, kTicketLog, PendingTrim{}).ok());
  EXPECT_EQ(ff.count(), 0);
}

// A ticket on a full log, its append then its trim, each operation failing in
// turn, and the power cut after it. A refused ticket leaves the old log; an
// honoured one whose trim failed leaves the old lines and the ticket, one over
// the maximum (or the trimmed log, when only the folder's flush failed); the
// next ticket's trim brings the log back to what it is with nothing failing.
TEST(RecordsFaultTest, EveryOperationOfTheAppendAndTheTrimMayFail) {
  const std::string before = ticket_log(false, 1, 1000);
  const std::string untrimmed = before + ticket(1001) + "\r\n";
  const std::string trimmed = ticket_log(false, 2, 1001);
  const std::string after_next = ticket_log(false, 3, 1002);
  long honoured_untrimmed = 0;
  for (bool persistent : {false, true}) {
    testing::step_fault([&](long n, bool& done) {
      SCOPED_TRACE(std::string(persistent ? "from" : "at") + " operation " + std::to_string(n));
      MemFiles mem;
      mem.put(kTicketLog, before);
      FaultFiles ff(mem);
      ff.fail_at(n, EIO, persistent);
      PendingTrim pending;
      const RecordResult r =
          filehandling(ff, kTicketLog, ticket(1001), kTicketLogMax, Save::add, &pending);
      const Status trimmed_status =
          r.found == Found::absent ? trim(ff, kTicketLog, pending) : Status{};
      if (!ff.fired()) {
        EXPECT_EQ(r.found, Found::absent);
        EXPECT_TRUE(trimmed_status.ok());
        EXPECT_EQ(mem.contents(kTicketLog), trimmed);
        done = true;
        return;
      }
      ASSERT_NE(r.found, Found::present);
      mem.power_cut();
      const std::optional<std::string> now = mem.contents(kTicketLog);
      if (r.found == Found::failed) {
        EXPECT_TRUE(persistent || r.undo.ok());
        if (r.undo.ok()) {
          EXPECT_EQ(now, before);
        } else {
          EXPECT_TRUE(now == before || now == untrimmed);
        }
      } else {
        EXPECT_FALSE(trimmed_status.ok());
        EXPECT_EQ(trimmed_status.code, EIO) << trimmed_status.what;
        EXPECT_TRUE(now == untrimmed || now == trimmed) << now.value_or("(missing)");
        honoured_untrimmed += now == untrimmed;
      }
      // The station goes on, nothing failing: the ticket again, then the next.
      PendingTrim again;
      Found found =
          filehandling(mem, kTicketLog, ticket(1001), kTicketLogMax, Save::add, &again).found;
      EXPECT_EQ(found, now == before ? Found::absent : Found::present);
      EXPECT_TRUE(trim(mem, kTicketLog, again).ok());
      PendingTrim next;
      EXPECT_EQ(filehandling(mem, kTicketLog, ticket(1002), kTicketLogMax, Save::add, &next).found,
                Found::absent);
      EXPECT_TRUE(trim(mem, kTicketLog, next).ok());
      mem.power_cut();
      EXPECT_EQ(mem.contents(kTicketLog), after_next);
      EXPECT_EQ(mem.names(), std::vector<std::string>{kTicketLog});
    });
  }
  EXPECT_GT(honoured_untrimmed, 0);
}

// A few paths on the real disk, in a scratch working directory.
class RecordsDiskTest : public testing::InScratchDir {
 protected:
  static std::string bytes(const char* name) {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(".")) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::unique_ptr<Files> files_ = make_posix_files();
};

TEST_F(RecordsDiskTest, TicketsAndTestCards) {
  EXPECT_EQ(filehandling(*files_, kTestCards, "0000000001", kTestCardsMax, Save::look_up).found,
            Found::absent);
  EXPECT_EQ(bytes(kTestCards), "---\r\n");
  EXPECT_EQ(filehandling(*files_, kTicketLog, "0000000001", kTicketLogMax, Save::add).found,
            Found::absent);
  EXPECT_EQ(filehandling(*files_, kTicketLog, "0000000001", kTicketLogMax, Save::add).found,
            Found::present);
  EXPECT_EQ(bytes(kTicketLog), "---\r\n0000000001\r\n");
  for (int i = 1; i <= 6; ++i) {
    EXPECT_EQ(filehandling(*files_, kTestCards, std::string("C").append(std::to_string(i)),
                           kTestCardsMax, Save::add)
                  .found,
              Found::absent);
  }
  EXPECT_EQ(bytes(kTestCards), dos_lines({"C2", "C3", "C4", "C5", "C6"}));
  EXPECT_EQ(names(), (std::vector<std::string>{kTestCards, kTicketLog}));
}

TEST_F(RecordsDiskTest, TrimOfAFullLog) {
  {
    std::ofstream out(kTicketLog, std::ios::binary);
    out << ticket_log(true, 1, 999);
  }
  EXPECT_EQ(filehandling(*files_, kTicketLog, ticket(1000), kTicketLogMax, Save::add).found,
            Found::absent);
  EXPECT_EQ(bytes(kTicketLog), ticket_log(false, 1, 1000));
  EXPECT_EQ(names(), std::vector<std::string>{kTicketLog});
}

}  // namespace
}  // namespace teevend
