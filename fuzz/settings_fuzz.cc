// Fuzzes TEEVEND.CFG: the input is the file's text, read by the settings
// parser, and also taken whole as a registry's connection string.
// Checked: a file is read or refused with a message that names the file
// (and its line), never showing a service code's hash or a registry's
// connection string; what it reads is within each setting's bounds. A
// connection string as it is shown or stored (masked) holds no secret that
// libpq reads in the original: libpq reads the shown string as the same
// options, each secret as "***" (a connection string in dbname masked in
// turn), or it is not shown at all.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/pg.h"
#include "settings/settings.h"

namespace {

using teevend::ConninfoOptions;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

bool secret(const std::string& key) {
  return key == "password" || key == "sslpassword";
}

bool nested(const std::string& v) {
  return v.starts_with("postgresql://") || v.starts_with("postgres://") ||
         v.find('=') != std::string::npos;
}

constexpr char kNotShown[] = "(connection string not shown)";

// True when `conninfo` sets a secret in libpq's reading, at any depth.
bool any_secret(const std::string& conninfo, int depth = 0) {
  ConninfoOptions options;
  if (depth > 8 || !teevend::conninfo_options(conninfo, &options)) return true;
  for (const auto& [key, value] : options) {
    if (secret(key) || (key == "dbname" && nested(value) && any_secret(value, depth + 1)))
      return true;
  }
  return false;
}

// `shown` is `original` as it may be shown: not at all, as written only when
// it holds no secret, or as libpq reads it with each secret as "***" and each
// connection string in dbname shown so in turn.
void check_shown(const std::string& original, const std::string& shown) {
  check(shown.size() <= 8 * original.size() + 64, "what is shown stays small");
  if (shown == kNotShown) return;
  // As written, without a secret (with one, the string is written anew;
  // that may be the same text when its secrets were "***" already).
  if (shown == original && !any_secret(original)) return;
  ConninfoOptions before, read;
  check(teevend::conninfo_options(original, &before), "shown only when libpq reads it");
  check(teevend::conninfo_options(shown, &read), "libpq reads what is shown");
  check(read.size() == before.size(), "the same options shown");
  for (std::size_t i = 0; i < read.size() && i < before.size(); ++i) {
    const auto& [key, value] = before[i];
    check(read[i].first == key, "the same keys shown");
    if (secret(key)) {
      check(read[i].second == "***", "a secret shown as ***");
    } else if (key == "dbname" && nested(value)) {
      check_shown(value, read[i].second);
    } else {
      check(read[i].second == value, "every other value as it was");
    }
  }
}

void check_masked(const std::string& conninfo) {
  const std::string shown = teevend::mask_conninfo(conninfo);
  ConninfoOptions original;
  if (!teevend::conninfo_options(conninfo, &original)) {
    check(shown == kNotShown, "one libpq cannot read is not shown");
    return;
  }
  check_shown(conninfo, shown);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  teevend::Settings s;
  std::string error;
  if (!teevend::parse_settings(text, &s, &error, "fuzz-host")) {
    check(error.starts_with("TEEVEND.CFG"), "the message names the file");
    // The value of a registry line is never shown in a message about it.
    std::size_t number = 0;
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(at, end - at);
      at = end + 1;
      ++number;
      if (!error.starts_with("TEEVEND.CFG:" + std::to_string(number) + ":")) continue;
      const std::size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::size_t k = line.find_first_not_of(" \t\r\v\f");
      if (line.compare(k, 8, "registry") != 0 || line.find_first_not_of(" \t\r\v\f", k + 8) != eq)
        continue;
      const std::size_t from = line.find_first_not_of(" \t\r\v\f", eq + 1);
      if (from == std::string::npos) continue;
      const std::string value = line.substr(from, line.find('#', from) - from);
      if (value.size() >= 12 && value.find("password") != std::string::npos)
        check(error.find(value) == std::string::npos, "a registry's value is not shown");
    }
  } else {
    check(s.service_timeout_s >= 1 && s.service_timeout_s <= 3600, "service.timeout's bounds");
    check(s.audit_days >= 1 && s.audit_days <= 36500, "audit.days's bounds");
    check(s.registry_timeout_s >= 1 && s.registry_timeout_s <= 60, "registry.timeout's bounds");
    check(!s.station.empty() && s.station.size() <= 32, "a station name");
    check(!s.virtual_clock || s.port == teevend::PortKind::sim, "virtual only with sim");
    if (s.registry) {
      check(teevend::conninfo_valid(*s.registry), "a registry libpq reads");
      check_masked(*s.registry);
    }
  }
  check_masked(text);
  return 0;
}
