// A scenario file: the end-to-end case of the built station as data. See
// tests/system/scenarios/README.md for the format.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace teevend::testing {

struct Scenario {
  struct Section {
    std::string name;   // the header's words after "== "
    std::string bytes;  // the body, escapes and placeholders decoded
    int line = 0;       // the header's line in the file
  };
  std::vector<Section> sections;
};

// Reads the scenario text `text`; false with `*error` ("line N: ...") when it
// is not one.
bool parse_scenario(const std::string& text, Scenario* out, std::string* error);

}  // namespace teevend::testing
