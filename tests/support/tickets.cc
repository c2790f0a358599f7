/*
 * Builds tickets, record text and scanner input for tests, and splits text back into lines,
 * strictly at CR LF or leniently at line feeds.
 */
#include "tests/support/tickets.h"

#include <cstdio>

namespace teevend::testing {

std::string ticket(long number, char prefix) {
  char buf[32];
  if (prefix == '\0') {
    std::snprintf(buf, sizeof buf, "%010ld", number);
  } else {
    std::snprintf(buf, sizeof buf, "%c%09ld", prefix, number);
  }
  return buf;
}

std::string ticket_for(char prefix, long number, int balls) {
  char buf[32];
  // The widths are minimums: ('K', 7, 12) gives "K0000000712", eleven characters, so `balls` must
  // be one digit for a ten-character ticket.
  std::snprintf(buf, sizeof buf, "%c%08ld%d", prefix, number, balls);
  return buf;
}

std::string record_text(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text += l + "\r\n";
  return text;
}

bool whole_lines(const std::string& text, std::vector<std::string>* lines) {
  lines->clear();
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find("\r\n", start);
    // The whole lines found so far stay in `lines`: "a\r\nb" leaves "a". Empty text is true with
    // no lines.
    if (end == std::string::npos) return false;
    lines->push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return true;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // An unended last line still counts: "a\nb" and "a\nb\n" both give two lines. A CR before the
    // line feed is kept.
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string scan_script(const std::vector<std::string>& tokens) {
  std::string s;
  for (const std::string& t : tokens) s += t + "\n";
  return s;
}

}  // namespace teevend::testing
