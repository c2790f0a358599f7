// The service code is a secret: the station keeps only its Argon2id hash
// (libsodium's crypto_pwhash_str) and checks a scanned token against it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "platform/status.h"

namespace teevend {

// Exactly six decimal digits.
bool is_six_digits(std::string_view token);

// A string that crypto_pwhash_str could have written (an Argon2id hash string).
bool is_servcode_hash(std::string_view text);

// The most a hash may ask of a check, a small bound around what
// hash_servcode writes (64 MiB, two passes, one lane): a hash that asks for
// more could take the station's memory or hold it up for hours.
inline constexpr unsigned long kMaxServcodeMemoryKib = 128 * 1024;
inline constexpr unsigned long kMaxServcodePasses = 4;

// True when the Argon2id hash `hash` (is_servcode_hash) asks for no more
// than kMaxServcodeMemoryKib of memory, kMaxServcodePasses passes and one lane.
bool servcode_cost_ok(std::string_view hash);

// Hashes a six-digit code; nothing when libsodium fails (out of memory).
std::optional<std::string> hash_servcode(std::string_view code);

// What a check of a code against its hash found.
enum class CodeCheck {
  right,
  wrong,
  not_made,  // the check could not be made (its memory refused): `*why` says why
};
// Checks `token` against `hash`; only six decimal digits are checked at all.
CodeCheck check_servcode(const std::string& hash, std::string_view token, std::string* why);
// True when `token` is six decimal digits and matches `hash`.
bool servcode_matches(const std::string& hash, std::string_view token);

// Writes `servcode = <hash>` into the settings file, its other lines kept,
// replaced atomically. A file that exists keeps its owner, group and mode,
// less the others' bits; a new one gets mode 0600 and the owner and group of
// its folder. When the
// settings file is a symlink, the file it leads to is replaced and the link
// kept.
Status store_servcode(Files& files, const std::string& hash);

// Takes the lock that every update of the settings file holds from before it
// reads the file until it has reported its outcome, so that of two runs at
// once only one stores its code: EWOULDBLOCK when another run holds it. The
// lock is the file "<settings file>.lock" next to the settings file (where
// its symlinks lead), there only while it is held.
Status lock_servcode(Files& files, std::unique_ptr<Lock>* out);

}  // namespace teevend
