#include "records/text.h"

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

}  // namespace teevend
