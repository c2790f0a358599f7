#include "tests/scenario.h"

#include "settings/servcode.h"
#include "tests/support/servcode.h"

namespace teevend::testing {
namespace {

// The station's start-up banner as the console shows it: six lines, each
// ending in a carriage return, the line feeds between them (the last one is
// the scenario line's own).
const char* const kBanner =
    " TEEVEND v 3.0 - the TEEVEND project - https://teevend.example.org/\r\n"
    " Release 2005  https://teevend.example.org/station/\r\n"
    " 1. Auto hopper shutoff.\r\n"
    " 2. Clear pre-keyboard/input buffer.\r\n"
    " 3. Balance ball distribution.\r\n"
    " 4. Expandable DOS TEEVEND Program Algorithm.\r";

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One line of a body: its bytes, and whether a line feed ends them (not when
// the line ends with a lone backslash).
bool decode_line(const std::string& line, std::string* out, std::string* error) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '{' && line.compare(i, 2, "{{") == 0) {
      std::size_t end = line.find("}}", i);
      if (end == std::string::npos) return *error = "no }} after {{", false;
      std::string what = line.substr(i + 2, end - i - 2);
      std::string code = what.substr(what.find(' ') + 1);
      if (what == "banner") {
        *out += kBanner;
      } else if (what.rfind("servcode-hash ", 0) == 0) {
        std::optional<std::string> hash = hash_servcode(code);
        if (!hash) return *error = "no hash of " + code, false;
        *out += *hash;
      } else if (what.rfind("fast-servcode-hash ", 0) == 0) {
        *out += fast_servcode_hash(code);
      } else {
        return *error = "unknown placeholder {{" + what + "}}", false;
      }
      i = end + 1;
      continue;
    }
    if (c != '\\') {
      *out += c;
      continue;
    }
    if (++i == line.size()) return true;  // joined to the next line
    switch (line[i]) {
      case 'r':
        *out += '\r';
        break;
      case 'n':
        *out += '\n';
        break;
      case 't':
        *out += '\t';
        break;
      case 'e':
        *out += '\x1b';
        break;
      case '0':
        *out += '\0';
        break;
      case '\\':
        *out += '\\';
        break;
      case 'x': {
        int hi = i + 1 < line.size() ? hex(line[i + 1]) : -1;
        int lo = i + 2 < line.size() ? hex(line[i + 2]) : -1;
        if (hi < 0 || lo < 0) return *error = "\\x takes two hex digits", false;
        *out += static_cast<char>(hi * 16 + lo);
        i += 2;
        break;
      }
      default:
        return *error = std::string("unknown escape \\") + line[i], false;
    }
  }
  *out += '\n';
  return true;
}

}  // namespace

bool parse_scenario(const std::string& text, Scenario* out, std::string* error) {
  out->sections.clear();
  std::vector<std::string> body;  // the lines of the section being read
  auto finish = [&]() {
    if (out->sections.empty()) return true;
    while (!body.empty() && body.back().empty()) body.pop_back();  // blank lines between sections
    Scenario::Section& s = out->sections.back();
    for (std::size_t i = 0; i < body.size(); ++i) {
      std::string why;
      if (!decode_line(body[i], &s.bytes, &why)) {
        *error = "line " + std::to_string(s.line + 1 + static_cast<int>(i)) + ": " + why;
        return false;
      }
    }
    body.clear();
    return true;
  };
  int number = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    ++number;
    if (line.rfind("== ", 0) == 0) {
      if (!finish()) return false;
      out->sections.push_back({line.substr(3), "", number});
    } else if (!out->sections.empty()) {
      body.push_back(line);
    } else if (!line.empty() && line[0] != '#') {
      *error = "line " + std::to_string(number) + ": text before the first section";
      return false;
    }
  }
  return finish();
}

}  // namespace teevend::testing
