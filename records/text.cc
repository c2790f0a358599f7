#include "records/text.h"

namespace teevend {

std::string shown(const std::string& token) {
  std::string out;
  out.reserve(token.size());
  for (std::size_t i = 0; i < token.size(); ++i) {
    const char c = token[i];
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) {
      out += '^';
      out += static_cast<char>(b ^ 0x40);
    } else if (b >= 0x80 && b <= 0x9f) {
      out += "M-^";
      out += static_cast<char>((b - 0x80) ^ 0x40);
    } else if (b == 0xc2 && i + 1 < token.size() &&
               static_cast<unsigned char>(token[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(token[i + 1]) <= 0x9f) {
      // U+0080-U+009F in UTF-8: the control, shown once.
      out += "M-^";
      out += static_cast<char>((static_cast<unsigned char>(token[++i]) - 0x80) ^ 0x40);
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace teevend
