// End to end: each scenario in tests/system/scenarios/ run through the built station
// program in a scratch folder, with its settings, its standard input and its
// port trace (the format is in tests/system/scenarios/README.md).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/system/scenario.h"
#include "tests/support/child.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/tickets.h"

namespace teevend {
namespace {

namespace fs = std::filesystem;
using testing::parse_scenario;
using testing::Scenario;

// Collects the paths directly under TEEVEND_SCENARIOS, without descending into subfolders; a file
// with another extension, such as the README, is passed over.
std::vector<std::string> scenario_files() {
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(TEEVEND_SCENARIOS)) {
    if (e.path().extension() == ".scenario") files.push_back(e.path().string());
  }
  // Directory iteration has no fixed order, so sorting keeps the order of the tests the same from
  // run to run.
  std::sort(files.begin(), files.end());
  return files;
}

// What follows `prefix` in `name`, or nothing when it does not begin so.
bool after(const std::string& name, const std::string& prefix, std::string* rest) {
  // Searching backwards from position 0 can match only at the start; on a mismatch `rest` keeps
  // its old value.
  if (name.rfind(prefix, 0) != 0) return false;
  *rest = name.substr(prefix.size());
  return true;
}

class Scenarios : public ::testing::TestWithParam<std::string> {};

// Walks the sections twice around a single run: the first pass fills the folder and the input, the
// second compares what the run left. Where a check stands among the sections therefore does not
// affect what the program is given.
TEST_P(Scenarios, RunAsWritten) {
  std::string error;
  Scenario sc;
  ASSERT_TRUE(parse_scenario(testing::read_file(GetParam()), &sc, &error)) << error;
  testing::TempDir dir;
  std::string input;
  std::string name;
  // What the folder holds before the run, and the input.
  for (const Scenario::Section& s : sc.sections) {
    if (s.name == "settings") {
      dir.write("TEEVEND.CFG", s.bytes);
    } else if (s.name == "stdin") {
      input = s.bytes;
    } else if (after(s.name, "given file ", &name)) {
      dir.write(name, s.bytes);
    } else if (after(s.name, "given folder ", &name)) {
      // mkdir makes one level only and fails on a folder that exists, so a nested folder needs its
      // parent made by an earlier section.
      ASSERT_EQ(mkdir(dir.file(name).c_str(), 0755), 0) << name;
    }
  }
  testing::RunResult r = testing::run_program(TEEVEND_BIN, dir.path(), input);
  // What the run left: its console, its standard error, the port trace, a file.
  auto left = [&](const std::string& what) {
    if (what == "console") return r.out;
    if (what == "stderr") return r.err;
    if (what == "trace") return dir.read("trace.txt");
    std::string file;
    if (after(what, "file ", &file)) return dir.read(file);
    // Records the failure without ending the test; the empty string merely gives the caller
    // something to compare.
    ADD_FAILURE() << "unknown section";
    return std::string();
  };
  auto ends = [](const std::string& name, const std::string& suffix, std::string* what) {
    // The length test comes first because the subtraction below would wrap around for a name
    // shorter than the suffix.
    if (name.size() < suffix.size() ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
      return false;
    }
    *what = name.substr(0, name.size() - suffix.size());
    return true;
  };
  // What the run must have done.
  for (const Scenario::Section& s : sc.sections) {
    SCOPED_TRACE(GetParam() + ":" + std::to_string(s.line) + ": == " + s.name);
    std::string what;
    // These were used up before the run; without the skip they would reach the last branch and
    // fail as unknown.
    if (s.name == "settings" || s.name == "stdin" || s.name.rfind("given ", 0) == 0) {
      continue;
    } else if (s.name == "exit") {
      // The body of a section keeps its final newline, so status 0 is compared as "0\n".
      EXPECT_EQ(std::to_string(r.status) + "\n", s.bytes) << r.err;
    } else if (ends(s.name, " contains", &what)) {
      std::string text = left(what);
      // Each line is looked for on its own, so their order in the text does not matter.
      for (const std::string& part : testing::split_lines(s.bytes)) {
        EXPECT_NE(text.find(part), std::string::npos) << part << " in:\n" << text;
      }
    } else if (ends(s.name, " lacks", &what)) {
      std::string text = left(what);
      for (const std::string& part : testing::split_lines(s.bytes)) {
        EXPECT_EQ(text.find(part), std::string::npos) << part << " in:\n" << text;
      }
    } else if (after(s.name, "no file ", &what)) {
      EXPECT_FALSE(dir.exists(what)) << what;
    } else {
      // A bare name such as "console" or "file x" demands the whole content, byte for byte.
      EXPECT_EQ(left(s.name), s.bytes);
    }
  }
}

std::string case_name(const ::testing::TestParamInfo<std::string>& info) {
  std::string name = fs::path(info.param).stem().string();
  for (char& c : name) {
    // GoogleTest accepts only letters, digits and underscores here and needs unique names:
    // a-b.scenario and a_b.scenario would collide as a_b. The cast matters because isalnum is
    // undefined for negative values.
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, Scenarios, ::testing::ValuesIn(scenario_files()), case_name);

// The format itself: escapes, joined lines, blank lines between sections.
TEST(ScenarioFormat, DecodesBodiesByteForByte) {
  struct Case {
    std::string text;
    std::string bytes;  // of the one section
  };
  // In the third case the inner blank line stays, the backslash after y drops its newline, and the
  // trailing blank lines go. The fourth passes a length of 9 because its bytes include a NUL.
  for (const Case& c : {
           Case{"== a\nx\ny\n", "x\ny\n"},
           Case{"== a\nx\\r\n\n== b\n", "x\r\n"},
           Case{"== a\nx\\r\n\ny\\\n\n\n", "x\r\n\ny"},
           Case{"== a\n\\e[2J\\0\\x7f\\t\\\\\\n\\\n", std::string("\x1b[2J\0\x7f\t\\\n", 9)},
           Case{"# a comment\n\n== a\n", ""},
           Case{"== a\n ends with a space\\x20\\\n", " ends with a space "},
       }) {
    SCOPED_TRACE(c.text);
    Scenario sc;
    std::string error;
    ASSERT_TRUE(parse_scenario(c.text, &sc, &error)) << error;
    // At least one, not exactly one: the second case also opens a section b.
    ASSERT_GE(sc.sections.size(), 1u);
    EXPECT_EQ(sc.sections[0].name, "a");
    EXPECT_EQ(sc.sections[0].bytes, c.bytes);
  }
  // In turn: text before any section, an unknown escape, a hex escape one digit short, and an
  // unknown name in braces.
  for (const char* bad : {"text\n== a\n", "== a\n\\q\n", "== a\n\\x4\n", "== a\n{{nothing 1}}\n"}) {
    Scenario sc;
    std::string error;
    EXPECT_FALSE(parse_scenario(bad, &sc, &error)) << bad;
    EXPECT_EQ(error.rfind("line ", 0), 0u) << error;
  }
}

}  // namespace
}  // namespace teevend
