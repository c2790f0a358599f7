#include "settings/servcode.h"

#include <sodium.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <memory>

#include "settings/settings.h"

namespace teevend {
namespace {

constexpr std::string_view kHashPrefix = "$argon2id$";
// Next to the settings file: its scratch copy and its lock.
constexpr const char* kScratchSuffix = ".new";
constexpr const char* kLockSuffix = ".lock";

// libsodium is set up once, on first use; a function-local static is
// initialised exactly once even with several threads.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// A hash string in a zero-filled buffer of the size libsodium reads from.
using HashBuffer = std::array<char, crypto_pwhash_STRBYTES>;

bool to_buffer(std::string_view text, HashBuffer* buf) {
  if (text.size() >= buf->size() || text.find('\0') != std::string_view::npos) return false;
  buf->fill('\0');
  text.copy(buf->data(), text.size());
  return true;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// A line that sets the service code: its first word is "servcode", whether or
// not the rest of it parses. Dropping a malformed one too means a code that was
// once typed there in the clear does not survive a new one.
bool is_servcode_line(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && is_blank(line[i])) ++i;
  constexpr std::string_view key = "servcode";
  if (line.substr(i, key.size()) != key) return false;
  i += key.size();
  return i == line.size() || line[i] == '=' || line[i] == '\n' || is_blank(line[i]);
}

}  // namespace

bool is_six_digits(std::string_view token) {
  if (token.size() != 6) return false;
  for (char c : token) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool is_servcode_hash(std::string_view text) {
  if (text.substr(0, kHashPrefix.size()) != kHashPrefix) return false;
  // crypto_pwhash_str always writes a 32-byte hash, 43 characters of base64.
  // The decoder takes a shorter one too, so a cut string could pass for a hash
  // that no code ever matches.
  constexpr std::size_t kHashChars = 43;
  std::size_t last = text.rfind('$');
  if (text.size() - last - 1 != kHashChars) return false;
  HashBuffer buf;
  if (!to_buffer(text, &buf) || !sodium_ready()) return false;
  return crypto_pwhash_str_needs_rehash(buf.data(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != -1;
}

namespace {

// Takes "<name>=<decimal>" off the front of `*rest`, at most `max`.
bool take_param(std::string_view* rest, char name, unsigned long max, unsigned long* out) {
  if (rest->size() < 3 || (*rest)[0] != name || (*rest)[1] != '=') return false;
  rest->remove_prefix(2);
  unsigned long v = 0;
  std::size_t n = 0;
  while (n < rest->size() && (*rest)[n] >= '0' && (*rest)[n] <= '9') {
    v = v * 10 + static_cast<unsigned long>((*rest)[n] - '0');
    if (v > max) return false;
    ++n;
  }
  if (n == 0) return false;
  rest->remove_prefix(n);
  *out = v;
  return true;
}

}  // namespace

bool servcode_cost_ok(std::string_view hash) {
  // "$argon2id$v=19$m=65536,t=2,p=1$<salt>$<hash>"
  std::string_view rest = hash;
  constexpr std::string_view head = "$argon2id$v=19$";
  if (rest.substr(0, head.size()) != head) return false;
  rest.remove_prefix(head.size());
  unsigned long m = 0, t = 0, p = 0;
  if (!take_param(&rest, 'm', kMaxServcodeMemoryKib, &m) || rest.substr(0, 1) != ",") return false;
  rest.remove_prefix(1);
  if (!take_param(&rest, 't', kMaxServcodePasses, &t) || rest.substr(0, 1) != ",") return false;
  rest.remove_prefix(1);
  if (!take_param(&rest, 'p', 1, &p) || rest.substr(0, 1) != "$") return false;
  return t >= 1 && p == 1;
}

std::optional<std::string> hash_servcode(std::string_view code) {
  if (!is_six_digits(code) || !sodium_ready()) return std::nullopt;
  HashBuffer out{};
  if (crypto_pwhash_str(out.data(), code.data(), code.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    return std::nullopt;
  }
  return std::string(out.data());
}

namespace {

// The parts of an Argon2id hash string that hash_servcode writes:
// "$argon2id$v=19$m=65536,t=2,p=1$<salt>$<hash>", salt and hash in base64
// without padding.
struct HashParts {
  unsigned long memory_kib = 0, passes = 0;
  std::array<unsigned char, crypto_pwhash_SALTBYTES> salt{};
  std::array<unsigned char, 32> hash{};
};

bool decode(std::string_view b64, unsigned char* out, std::size_t size) {
  std::size_t got = 0;
  return sodium_base642bin(out, size, b64.data(), b64.size(), nullptr, &got, nullptr,
                           sodium_base64_VARIANT_ORIGINAL_NO_PADDING) == 0 &&
         got == size;
}

bool split_hash(std::string_view rest, HashParts* out) {
  constexpr std::string_view head = "$argon2id$v=19$";
  if (rest.substr(0, head.size()) != head) return false;
  rest.remove_prefix(head.size());
  unsigned long p = 0;
  if (!take_param(&rest, 'm', kMaxServcodeMemoryKib, &out->memory_kib) ||
      rest.substr(0, 1) != ",") {
    return false;
  }
  rest.remove_prefix(1);
  if (!take_param(&rest, 't', kMaxServcodePasses, &out->passes) || rest.substr(0, 1) != ",") {
    return false;
  }
  rest.remove_prefix(1);
  if (!take_param(&rest, 'p', 1, &p) || p != 1 || rest.substr(0, 1) != "$") return false;
  rest.remove_prefix(1);
  std::size_t dollar = rest.find('$');
  if (dollar == std::string_view::npos) return false;
  return decode(rest.substr(0, dollar), out->salt.data(), out->salt.size()) &&
         decode(rest.substr(dollar + 1), out->hash.data(), out->hash.size());
}

}  // namespace

CodeCheck check_servcode(const std::string& hash, std::string_view token, std::string* why) {
  if (!is_six_digits(token) || !is_servcode_hash(hash)) return CodeCheck::wrong;
  // The hash computed here and compared, rather than crypto_pwhash_str_verify,
  // whose failure is the same for a wrong code and for a check that could
  // not be made.
  HashParts parts;
  if (!split_hash(hash, &parts) || parts.passes < 1) return CodeCheck::wrong;
  std::array<unsigned char, 32> got{};
  if (crypto_pwhash(got.data(), got.size(), token.data(), token.size(), parts.salt.data(),
                    parts.passes, std::size_t{parts.memory_kib} * 1024,
                    crypto_pwhash_ALG_ARGON2ID13) != 0) {
    if (why != nullptr) {
      *why = "Argon2id needs " + std::to_string(parts.memory_kib / 1024) +
             " MiB of memory for it, which this process could not have";
    }
    return CodeCheck::not_made;
  }
  const bool same = sodium_memcmp(got.data(), parts.hash.data(), got.size()) == 0;
  sodium_memzero(got.data(), got.size());
  return same ? CodeCheck::right : CodeCheck::wrong;
}

bool servcode_matches(const std::string& hash, std::string_view token) {
  return check_servcode(hash, token, nullptr) == CodeCheck::right;
}

Status store_servcode(Files& files, const std::string& hash) {
  // A symlink stays: the file it leads to is the one replaced.
  std::string target;
  Status st = files.resolve(kSettingsFile, &target);
  if (!st.ok()) return st;
  const std::string folder = folder_of(target);
  const std::string scratch = target + kScratchSuffix;

  std::string old;
  st = read_whole(files, target, &old);
  if (!st.ok() && !st.not_found()) return st;
  // The new file is owned as the old one was, so that the station's user can
  // still read it when this runs as root; a new one as its folder is.
  FileInfo like;
  if (st.ok()) {
    st = files.info(target, &like);
    // Others lose their bits: anyone who may read the hash may try every
    // code against it.
    like.mode &= ~07u;
  } else {
    st = files.info(folder, &like);
    like.mode = 0600;
  }
  if (!st.ok()) {
    sodium_memzero(old.data(), old.size());
    return st;
  }

  // Every line but the servcode ones, byte for byte, in the file's own line
  // ends; the new servcode line goes last.
  std::string text;
  std::string_view eol = "\n";
  bool eol_seen = false;
  std::string_view rest = old;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::size_t len = end == std::string_view::npos ? rest.size() : end + 1;
    std::string_view line = rest.substr(0, len);
    rest.remove_prefix(len);
    if (!eol_seen && end != std::string_view::npos) {
      eol_seen = true;
      if (line.size() >= 2 && line[line.size() - 2] == '\r') eol = "\r\n";
    }
    if (!is_servcode_line(line)) text += line;
  }
  sodium_memzero(old.data(), old.size());
  if (!text.empty() && text.back() != '\n') text += eol;
  text += "servcode = ";
  text += hash;
  text += eol;

  // A scratch file left by an earlier run is removed first, so that the one
  // written now is new, readable by nobody else until it has its owner.
  return replace_file(files, target, scratch, text, nullptr, 0600, &like);
}

Status lock_servcode(Files& files, std::unique_ptr<Lock>* out) {
  std::string target;
  Status st = files.resolve(kSettingsFile, &target);
  if (!st.ok()) return st;
  return files.lock_file(target + kLockSuffix, out);
}

}  // namespace teevend
