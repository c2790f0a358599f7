#include "records/text.h"

#include <charconv>

namespace teevend {

std::string shown(const std::string& token) {
  std::string out;
  out.reserve(token.size());
  for (char c : token) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) {
      out += '^';
      out += static_cast<char>(b ^ 0x40);
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::int64_t> whole_number(std::string_view text) {
  std::int64_t v = 0;
  const char* end = text.data() + text.size();
  auto [at, err] = std::from_chars(text.data(), end, v);
  if (text.empty() || err != std::errc() || at != end) return std::nullopt;
  return v;
}

}  // namespace teevend
