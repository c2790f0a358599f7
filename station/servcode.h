// The service code is a secret: the station keeps only its Argon2id hash
// (libsodium's crypto_pwhash_str) and checks a scanned token against it.
#pragma once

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

// Hashes a six-digit code; nothing when libsodium fails (out of memory).
std::optional<std::string> hash_servcode(std::string_view code);

// True when `token` is six decimal digits and matches `hash`. Only such a
// token is checked at all.
bool servcode_matches(const std::string& hash, std::string_view token);

// Writes `servcode = <hash>` into the settings file: created if absent, its
// other lines kept, replaced atomically, mode 0600.
Status store_servcode(Files& files, const std::string& hash);

}  // namespace teevend
