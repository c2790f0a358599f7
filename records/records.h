// The record files: the ticket log and the test-card file. Each is a DOS text
// file whose first line, when the station created it, is the header "---",
// followed by one token a line, oldest first. Reading drops every carriage
// return and every Ctrl-Z (an end-of-file mark of DOS editors).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/files.h"

namespace teevend {

inline constexpr const char* kTicketLog = "TEEVEND.TXT";
inline constexpr const char* kTestCards = "TEEVEND.INI";
inline constexpr const char* kScratch = "TEMP.TXT";
inline constexpr int kTicketLogMax = 1000;
inline constexpr int kTestCardsMax = 5;
// A line is read in pieces of at most 29 characters with its line feed: a
// token longer than this is never found again.
inline constexpr std::size_t kLongestFound = 28;

// What filehandling found (the values the station has always given them).
enum class Found : int {
  absent = 0,    // not in the file (and, with Save::add, now durably added)
  present = -1,  // in the file
  failed = 1,    // the file could not be read or created, or the token not added
};

// What filehandling does with a token it does not find: `add` appends it;
// `look_up` (or any other value) only looks.
enum class Save : int {
  look_up = 0,
  add = 1,
};

// What filehandling found, and why it failed when it did.
struct [[nodiscard]] RecordResult {
  Found found = Found::absent;
  // When `found` is failed: the failing operation ("sync TEEVEND.TXT:
  // Input/output error"). Ok otherwise.
  Status cause;
  // Not ok when the token's line had to be taken back out and could not be:
  // the file may then hold it. Ok otherwise.
  Status undo;
};

// A trim left for later: how many pieces at the top of the record file are
// over its maximum once the token is in.
struct PendingTrim {
  long over = 0;
  std::string text;  // the file as read, once the token is in; empty when none is over
};

// Looks `data` up in the record file `fn`. With Save::add an absent token is
// appended, flushed to disk before this returns, and the file is trimmed to
// its last `max` lines by one atomic replace. A missing file is created with
// its header line.
//
// With `later`, the append is all that is made (one flush) and the trim is
// left to `trim`, which `*later` is set for: the token is just as durable,
// and the file holds its lines over the maximum until the trim. A file that
// holds a Ctrl-Z is still rewritten whole, trim and all, and leaves nothing.
//
// A token that was written but whose flush failed is taken back out before
// `failed` is returned: an append is cut off again (the file truncated to its
// old length and flushed), a replace is undone by putting the old contents
// back through the same atomic replace. So after `failed` the file holds its
// old bytes (for a missing file: the header line, or nothing), unless that
// undo failed too, which `undo` then says.
RecordResult filehandling(Files& files, const std::string& fn, const std::string& data, int max,
                          Save save, PendingTrim* later = nullptr);

// What a look-up read: what it found, and the file as it read it, for an
// append that follows without reading the file again (one station keeps a
// folder: nothing else writes it meanwhile).
struct LookedUp {
  RecordResult result;  // found: absent, present or failed
  std::string raw;      // the file's bytes
  std::string text;     // as the station reads them
  bool ctrl_z = false;  // the file holds a Ctrl-Z
  long pieces = 0;      // the pieces it holds (when absent)
};

// The look-up of filehandling with save 0: `data` looked up in `fn`, a
// missing file created with its header line.
LookedUp look_up(Files& files, const std::string& fn, const std::string& data);
// The rest of filehandling with save 1, after `looked` found `data` absent:
// appended (or the file replaced) and flushed; the trim as filehandling
// makes it, or left in `*later`.
RecordResult add_looked_up(Files& files, const std::string& fn, const std::string& data, int max,
                           LookedUp&& looked, PendingTrim* later = nullptr);

// Trims the record file `fn` as `filehandling` would have in the append that
// left `pending`: the pieces over its maximum go from the top, by one atomic
// replace (the file is not read again: one station keeps a folder). Nothing
// to do when none is over. A file that was not trimmed is whole, only longer,
// and the next append's trim takes those pieces too.
Status trim(Files& files, const std::string& fn, const PendingTrim& pending);

// The lines of a record file's raw bytes `raw`, oldest first, as the station
// reads them (carriage returns and Ctrl-Zs dropped), the header line "---"
// and empty lines left out.
std::vector<std::string> record_lines(const std::string& raw);

// True when `token` can be stored as one line of a record file: no control
// characters (a Ctrl-Z would vanish on reading, a line feed would split it).
bool storable(const std::string& token);

}  // namespace teevend
