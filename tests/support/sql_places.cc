/*
 * Fills psql-style places in SQL text, :"name" with an identifier and :'name' with a literal,
 * through one shared left-to-right replacement.
 */
#include "tests/support/sql_places.h"

#include <algorithm>
#include <stdexcept>

#include "registry/registry.h"

namespace teevend::testing {

namespace {

// `sql` with each `place` in it `filled`.
std::string fill(std::string_view sql, const std::string& place, const std::string& filled) {
  std::string out;
  for (std::size_t at = 0;;) {
    const std::size_t found = sql.find(place, at);
    // With no place left, found is npos and substr cuts the huge count to the rest of the text.
    out += sql.substr(at, found - at);
    if (found == std::string_view::npos) return out;
    out += filled;
    // Continues after the place in the input, so filled-in text is not searched again.
    at = found + place.size();
  }
}

}  // namespace

std::string with_identifier(std::string_view sql, std::string_view name, const std::string& value) {
  return fill(sql, ":\"" + std::string(name) + "\"", sql_identifier(value));
}

std::string with_value(std::string_view sql, std::string_view name, const std::string& value) {
  // all_of is true for an empty string, hence the separate test.
  const bool plain = !value.empty() && std::all_of(value.begin(), value.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
  if (!plain) throw std::invalid_argument("a value for :'" + std::string(name) + "' to quote");
  // The check above leaves no quote to escape: :'db' with a-1 becomes 'a-1'.
  return fill(sql, ":'" + std::string(name) + "'", "'" + value + "'");
}

}  // namespace teevend::testing
