// A service-code hash made with libsodium's smallest Argon2id parameters. The
// station takes the parameters from the hash string, so checking a token
// against this one takes microseconds instead of a tenth of a second: long
// runs and fuzzers can scan the service code thousands of times.
#pragma once

#include <sodium.h>

#include <stdexcept>
#include <string>

namespace teevend::testing {

inline std::string fast_servcode_hash(const std::string& code) {
  char out[crypto_pwhash_STRBYTES];
  if (sodium_init() < 0 ||
      crypto_pwhash_str(out, code.data(), code.size(), crypto_pwhash_OPSLIMIT_MIN,
                        crypto_pwhash_MEMLIMIT_MIN) != 0) {
    throw std::runtime_error("crypto_pwhash_str failed");
  }
  return out;
}

}  // namespace teevend::testing
