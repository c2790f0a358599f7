// Fuzzes the record files: a record file of arbitrary bytes (or none at
// all), a token, a maximum, and a file operation that fails. The input is
//   byte 0: bit 0: the file is missing; bit 1: the fault persists; bits 2-3:
//           its errno (EIO, ENOSPC, EACCES, EROFS); bits 4-7: the maximum,
//           0 for 1000 lines, else 1 to 15
//   byte 1: the file operation that fails, counted from 1 (0: none)
//   byte 2: the token's length, up to 99
//   then the token's bytes, then the file's bytes.
// Checked: a look-up says present or absent and changes nothing but a missing
// file, which it creates with its header; an append agrees with the look-up,
// leaves the old lines with the token after them, stays within the maximum,
// is on "disk" when it returns, and is found again; a token a record file
// cannot hold is never written; and with the fault, the file is the old one
// or the new one, before and after a power cut, the old one when the token
// was refused and its line taken back out, and the next call works. The
// same with the trim left for later: the append alone leaves the old bytes
// with the token's line after them, on "disk" at once, and the trim then the
// bytes of a trim made at once; with a fault in either, an honoured token
// leaves the untrimmed or the trimmed file.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "records/records.h"
#include "tests/support/fault_files.h"

namespace {

using teevend::FaultFiles;
using teevend::filehandling;
using teevend::Found;
using teevend::MemFiles;
using teevend::PendingTrim;
using teevend::Save;
using teevend::trim;

constexpr const char* kName = "TEEVEND.TXT";

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

// The text as the station reads it: carriage returns and Ctrl-Zs dropped.
std::string text_of(const std::string& raw) {
  std::string out;
  for (char c : raw) {
    if (c != '\r' && c != '\x1a') out.push_back(c);
  }
  return out;
}

// Pieces as the station counts lines: at most 29 characters, ending after a
// line feed.
std::size_t pieces(std::string_view text) {
  std::size_t n = 0;
  while (!text.empty()) {
    std::size_t len = std::min<std::size_t>(text.size(), 29);
    std::size_t lf = text.substr(0, len).find('\n');
    if (lf != std::string_view::npos) len = lf + 1;
    text.remove_prefix(len);
    ++n;
  }
  return n;
}

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Files in memory, made in place (a Files cannot be copied or moved).
struct FilesWith : MemFiles {
  explicit FilesWith(const std::optional<std::string>& before) {
    if (before) put(kName, *before);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const unsigned flags = data[0];
  const long fault_at = data[1];
  const std::size_t token_size = std::min<std::size_t>(data[2] % 100, size - 3);
  const std::string token(reinterpret_cast<const char*>(data) + 3, token_size);
  std::optional<std::string> before;
  if (!(flags & 1))
    before.emplace(reinterpret_cast<const char*>(data) + 3 + token_size, size - 3 - token_size);
  const bool persistent = (flags & 2) != 0;
  const int errs[] = {EIO, ENOSPC, EACCES, EROFS};
  const int err = errs[(flags >> 2) & 3];
  const int max = (flags >> 4) == 0 ? 1000 : static_cast<int>(flags >> 4);
  if (token.empty()) return 0;

  // A token that a record file cannot hold is never written.
  if (!teevend::storable(token)) {
    FilesWith mem(before);
    check(filehandling(mem, kName, token, max, Save::add).found == Found::failed,
          "a bad token refused");
    check(mem.contents(kName) == before && mem.names().size() == (before ? 1u : 0u),
          "nothing written for a bad token");
    return 0;
  }

  // The look-up.
  const std::string created = "---\r\n";
  Found looked;
  {
    FilesWith mem(before);
    looked = filehandling(mem, kName, token, max, Save::look_up).found;
    check(looked == Found::absent || looked == Found::present, "a look-up is present or absent");
    check(mem.contents(kName) == (before ? *before : created), "a look-up changes nothing");
  }

  // The append.
  const std::string old_text = text_of(before ? *before : created);
  std::optional<std::string> after;
  {
    FilesWith mem(before);
    Found r = filehandling(mem, kName, token, max, Save::add).found;
    check(r == looked, "the append agrees with the look-up");
    after = mem.contents(kName);
    check(after.has_value(), "the file is there");
    if (r == Found::present) {
      check(after == (before ? *before : created), "a token found writes nothing");
    } else {
      const std::string line = token + "\n";
      const std::string text = text_of(*after);
      std::string whole = old_text;
      if (!whole.empty() && whole.back() != '\n') whole += '\n';
      whole += line;
      check(ends_with(whole, text) && ends_with(text, line), "old lines, then the token");
      check(pieces(text) <= static_cast<std::size_t>(max) + pieces(line), "within the maximum");
      check(mem.names().size() == 1, "no scratch file left");
      mem.power_cut();
      check(mem.contents(kName) == after, "on disk when it returns");
      if (token.size() <= 28) {
        check(filehandling(mem, kName, token, max, Save::add).found == Found::present,
              "found again");
        check(mem.contents(kName) == after, "found again writes nothing");
      }
    }
  }

  // The append with the trim made later.
  std::optional<std::string> untrimmed;
  {
    FilesWith mem(before);
    PendingTrim pending;
    Found r = filehandling(mem, kName, token, max, Save::add, &pending).found;
    check(r == looked, "the later trim's append agrees with the look-up");
    untrimmed = mem.contents(kName);
    if (r == Found::present) {
      check(pending.over == 0 && untrimmed == after, "a token found leaves nothing to trim");
    } else if (before && before->find('\x1a') == std::string::npos) {
      std::string line = token + "\r\n";
      if (!text_of(*before).empty() && text_of(*before).back() != '\n') line.insert(0, "\r\n");
      check(untrimmed == *before + line, "the old bytes, then the token's line");
    }
    mem.power_cut();
    check(mem.contents(kName) == untrimmed, "the append on disk before the trim");
    check(trim(mem, kName, pending).ok(), "the trim works");
    check(mem.contents(kName) == after, "the trim leaves the bytes of a trim at once");
    mem.power_cut();
    check(mem.contents(kName) == after && mem.names().size() == 1, "the trim on disk");
  }

  // The append with a file operation failing.
  if (fault_at > 0) {
    FilesWith mem(before);
    FaultFiles faults(mem);
    faults.fail_at(fault_at, err, persistent);
    const teevend::RecordResult result = filehandling(faults, kName, token, max, Save::add);
    const Found r = result.found;
    const teevend::Status &cause = result.cause, &undo = result.undo;
    auto old_or_new = [&](const std::optional<std::string>& now, bool cut) {
      if (now == before || now == after) return true;
      return !before && (now == created || (persistent && !cut && now == ""));
    };
    // Refused, and its line taken back out: the file as the look-up left it.
    auto taken_back = [&](const std::optional<std::string>& now, bool cut) {
      if (now == before) return true;
      return !before && (!now || now == created || (persistent && !cut && now == ""));
    };
    check((r == Found::failed) == !cause.ok(), "a cause exactly when it failed");
    check(persistent || undo.ok(), "a single fault never keeps the undo from working");
    check(old_or_new(mem.contents(kName), false), "old or new after a fault");
    if (r != Found::failed) check(mem.contents(kName) == after, "new when it says so");
    if (r == Found::failed && undo.ok())
      check(taken_back(mem.contents(kName), false), "old when refused");
    mem.power_cut();
    check(old_or_new(mem.contents(kName), true), "old or new after a power cut");
    if (r != Found::failed)
      check(mem.contents(kName) == after, "new after the cut when it said so");
    if (r == Found::failed && undo.ok())
      check(taken_back(mem.contents(kName), true), "old after the cut");
    check(filehandling(mem, kName, token, max, Save::add).found != Found::failed,
          "the next call works");
  }

  // The append and the later trim, a file operation of either failing.
  if (fault_at > 0) {
    FilesWith mem(before);
    FaultFiles faults(mem);
    faults.fail_at(fault_at, err, persistent);
    PendingTrim pending;
    const teevend::RecordResult result =
        filehandling(faults, kName, token, max, Save::add, &pending);
    const bool trimmed = result.found != Found::absent || trim(faults, kName, pending).ok();
    auto allowed = [&](const std::optional<std::string>& now) {
      if (now == before || now == after || now == untrimmed) return true;
      return !before && (now == created || (persistent && now == ""));
    };
    check(allowed(mem.contents(kName)), "old, untrimmed or new after a fault");
    const std::optional<std::string> now = mem.contents(kName);
    if (result.found == Found::absent)
      check(now == after || (!trimmed && now == untrimmed), "an honoured token in the file");
    if (result.found == Found::failed && result.undo.ok())
      check(now == before || (!before && (!now || now == created || (persistent && now == ""))),
            "old when refused");
    mem.power_cut();
    check(allowed(mem.contents(kName)), "old, untrimmed or new after a power cut");
    if (result.found == Found::absent)
      check(mem.contents(kName) == untrimmed || mem.contents(kName) == after,
            "an honoured token on disk");
    PendingTrim again;
    check(filehandling(mem, kName, token, max, Save::add, &again).found != Found::failed,
          "the next call works");
    check(trim(mem, kName, again).ok(), "the next trim works");
  }
  return 0;
}
