// The record files: the ticket log and the test-card file. Each is a DOS text
// file whose first line, when the station created it, is the header "---",
// followed by one token a line, oldest first.
#pragma once

#include <string>

#include "platform/files.h"

namespace teevend {

inline constexpr const char* kTicketLog = "TEEVEND.TXT";
inline constexpr const char* kTestCards = "TEEVEND.INI";
inline constexpr const char* kScratch = "TEMP.TXT";
inline constexpr int kTicketLogMax = 1000;
inline constexpr int kTestCardsMax = 5;

enum Found : int {
  absent = 0,    // not in the file (and, with save 1, now durably added)
  present = -1,  // in the file
  failed = 1,    // the file could not be read or created, or the token not added
};

// Looks `data` up in the record file `fn`. With `save` 1 an absent token is
// appended, flushed to disk before this returns, and the file is trimmed to
// its last `max` lines by one atomic replace. A missing file is created with
// its header line.
// When the result is `failed` and `cause` is given, it is set to the failure.
Found filehandling(Files& files, const std::string& fn, const std::string& data, int max, int save,
                   Status* cause = nullptr);

// True when `token` can be stored as one line of a record file: no control
// characters (a Ctrl-Z would end the file's contents, a line feed would split it).
bool storable(const std::string& token);

}  // namespace teevend
