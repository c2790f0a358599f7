// The record files. A file is read whole and cut into the pieces the station
// has always counted: at most 29 characters, ending after a line feed. Every
// change that reaches the disk is either one append flushed before the call
// returns, or one atomic replace through the scratch file; an append or a
// rewrite that fails is taken back. A trim that fails needs no undo: the
// file it leaves, old or new, holds every line it must.
#include "records/records.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "records/text.h"

namespace teevend {
namespace {

constexpr std::size_t kPiece = kLongestFound + 1;  // a 30-character read buffer with its terminator
constexpr char kCtrlZ = '\x1a';
constexpr const char* kHeader = "---\r\n";

// A record file as the station reads it: carriage returns and Ctrl-Zs
// dropped.
struct Contents {
  std::string text;
  bool ctrl_z = false;  // the raw file holds a Ctrl-Z
};

Contents convert(const std::string& raw) {
  Contents c;
  c.ctrl_z = raw.find(kCtrlZ) != std::string::npos;
  c.text.resize(raw.size());
  if (c.ctrl_z) {
    auto last = std::remove_copy_if(raw.begin(), raw.end(), c.text.begin(),
                                    [](char ch) { return ch == '\r' || ch == kCtrlZ; });
    c.text.resize(static_cast<std::size_t>(last - c.text.begin()));
    return c;
  }
  // The usual file: whole runs between carriage returns, copied at once.
  const char* from = raw.data();
  const char* end = from + raw.size();
  char* to = c.text.data();
  while (from < end) {
    const void* cr = std::memchr(from, '\r', static_cast<std::size_t>(end - from));
    const char* stop = cr != nullptr ? static_cast<const char*>(cr) : end;
    to = std::copy(from, stop, to);
    from = stop + (cr != nullptr ? 1 : 0);
  }
  c.text.resize(static_cast<std::size_t>(to - c.text.data()));
  return c;
}

// Takes the next piece off the front of `rest`: at most 29 characters,
// ending after a line feed.
std::string_view next_piece(std::string_view* rest) {
  std::size_t n = std::min(rest->size(), kPiece);
  const void* lf = std::memchr(rest->data(), '\n', n);
  if (lf != nullptr) n = static_cast<std::size_t>(static_cast<const char*>(lf) - rest->data()) + 1;
  std::string_view piece = rest->substr(0, n);
  rest->remove_prefix(n);
  return piece;
}

// Text as it is stored: every line feed as carriage return and line feed.
std::string dos(std::string_view text) {
  std::string out(
      text.size() + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')), '\0');
  char* to = out.data();
  for (;;) {
    std::size_t lf = text.find('\n');
    std::size_t n = lf == std::string_view::npos ? text.size() : lf;
    to = std::copy_n(text.data(), n, to);
    if (lf == std::string_view::npos) return out;
    *to++ = '\r';
    *to++ = '\n';
    text.remove_prefix(lf + 1);
  }
}

// Creates a missing record file holding the header line, durably. EEXIST
// means another writer made it meanwhile: the caller reads it again.
Status create(Files& files, const std::string& fn) {
  std::unique_ptr<File> f;
  Status s = files.open(fn, OpenMode::create_exclusive, &f);
  if (!s.ok()) return s;
  s = write_synced(std::move(f), kHeader);
  if (s.ok()) s = files.sync_dir();
  // The file is ours; one left half-made would later read as a log without
  // its header. The failure that made it half-made is the one reported.
  if (!s.ok()) (void)files.remove(fn);
  return s;
}

// Replaces `fn` by `bytes`; when the new contents were renamed in but their
// name not flushed, the old bytes `raw` are put back the same way, and
// `*undo` says whether that worked.
Status replace_or_undo(Files& files, const std::string& fn, std::string_view bytes,
                       const std::string& raw, Status* undo) {
  bool renamed = false;
  Status s = replace_file(files, fn, kScratch, bytes, &renamed);
  if (!s.ok() && renamed) *undo = replace_file(files, fn, kScratch, raw);
  return s;
}

// Cuts `fn` back to its first `size` bytes, durably.
Status cut_back(Files& files, const std::string& fn, std::size_t size) {
  std::unique_ptr<File> f;
  Status s = files.open(fn, OpenMode::append, &f);
  if (!s.ok()) return s;
  s = f->truncate(size);
  if (s.ok()) s = f->sync();
  Status closed = f->close();
  return s.ok() ? closed : s;
}

// Appends `bytes` to `fn`, whose `size` bytes were just read, flushed before
// it returns. When the write, the flush or the close fails, the bytes may be
// in the file: they are cut off again, and `*undo` says whether that worked.
Status append(Files& files, const std::string& fn, std::size_t size, std::string_view bytes,
              Status* undo) {
  std::unique_ptr<File> f;
  Status s = files.open(fn, OpenMode::append, &f);
  if (!s.ok()) return s;
  s = write_synced(std::move(f), bytes);
  if (!s.ok()) *undo = cut_back(files, fn, size);
  return s;
}

// Reads `fn`, creating it with its header line when it does not exist.
Status read_or_create(Files& files, const std::string& fn, std::string* raw) {
  for (int tries = 0; tries < 3; ++tries) {
    Status s = read_whole(files, fn, raw);
    if (!s.not_found()) return s;
    s = create(files, fn);
    if (s.ok()) {
      *raw = kHeader;
      return s;
    }
    if (s.code != EEXIST) return s;
    // The name is there though its file is not: a symlink whose file is
    // missing (a disk not mounted yet). Nothing is made where it leads.
    std::string target;
    if (files.resolve(fn, &target).ok() && target != fn) {
      return Status{ENOENT,
                    "open " + fn + ": a symlink to " + shown(target) + ", which does not exist"};
    }
  }
  return Status::Error(EAGAIN, "open", fn);
}

}  // namespace

std::vector<std::string> record_lines(const std::string& raw) {
  const std::string text = convert(raw).text;
  std::vector<std::string> lines;
  std::string_view rest(text);
  while (!rest.empty()) {
    std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    if (!line.empty() && line != "---") lines.emplace_back(line);
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
  }
  return lines;
}

bool storable(const std::string& token) {
  for (unsigned char ch : token) {
    if (ch < 0x20 || ch == 0x7f) return false;
  }
  return true;
}

// Drops the first `n` pieces of `text`.
std::string_view drop_pieces(std::string_view text, long n) {
  for (long i = 0; i < n && !text.empty(); ++i) next_piece(&text);
  return text;
}

namespace {

// A token that no line of a record file can hold is never written.
RecordResult unstorable(const std::string& fn) {
  RecordResult r;
  r.found = Found::failed;
  r.cause = Status{EINVAL, "write " + fn + ": the token holds a control character"};
  return r;
}

}  // namespace

LookedUp look_up(Files& files, const std::string& fn, const std::string& data) {
  LookedUp l;
  RecordResult& r = l.result;
  r.cause = read_or_create(files, fn, &l.raw);
  if (!r.cause.ok()) {
    r.found = Found::failed;
    return l;
  }
  Contents old = convert(l.raw);
  l.text = std::move(old.text);
  l.ctrl_z = old.ctrl_z;
  for (std::string_view rest = l.text; !rest.empty(); ++l.pieces) {
    std::string_view p = next_piece(&rest);
    if (p.size() == data.size() + 1 && p.substr(0, data.size()) == data) {
      r.found = Found::present;
      return l;
    }
  }
  return l;
}

RecordResult add_looked_up(Files& files, const std::string& fn, const std::string& data, int max,
                           LookedUp&& looked, PendingTrim* later) {
  if (later != nullptr) *later = PendingTrim{};
  if (!storable(data)) return unstorable(fn);
  RecordResult r;
  const std::string& raw = looked.raw;
  std::string& text = looked.text;

  // A file torn by a power cut ends inside a line: begin a new one first.
  std::string line = data + '\n';
  if (!text.empty() && text.back() != '\n') line.insert(line.begin(), '\n');

  // The station counts the new token as one more line, however many pieces it
  // makes, and trims to the pieces numbered above recno - max.
  long recno = looked.pieces + 1;
  if (recno > max && (later == nullptr || looked.ctrl_z)) {
    std::string whole = text + line;
    r.cause = replace_or_undo(files, fn, dos(drop_pieces(whole, recno - max)), raw, &r.undo);
  } else if (looked.ctrl_z) {
    // A file that holds a Ctrl-Z is written anew without it, as it always
    // was, so that no line is ever put behind an end-of-file mark.
    r.cause = replace_or_undo(files, fn, dos(text + line), raw, &r.undo);
  } else {
    r.cause = append(files, fn, raw.size(), dos(line), &r.undo);
    if (r.cause.ok() && recno > max) {
      later->over = recno - max;
      text += line;  // the file as it now reads, kept for the trim
      later->text = std::move(text);
    }
  }
  if (!r.cause.ok()) r.found = Found::failed;
  return r;
}

RecordResult filehandling(Files& files, const std::string& fn, const std::string& data, int max,
                          Save save, PendingTrim* later) {
  if (later != nullptr) *later = PendingTrim{};
  if (save == Save::add && !storable(data)) return unstorable(fn);
  LookedUp looked = look_up(files, fn, data);
  if (looked.result.found != Found::absent || save != Save::add) return looked.result;
  return add_looked_up(files, fn, data, max, std::move(looked), later);
}

Status trim(Files& files, const std::string& fn, const PendingTrim& pending) {
  if (pending.over <= 0) return Status::Ok();
  return replace_file(files, fn, kScratch, dos(drop_pieces(pending.text, pending.over)));
}

}  // namespace teevend
