// The command line of every program, through the built programs: --help and
// --version answer at once, anything else is refused with status 2, and
// neither reads the settings, drives the port nor writes a file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/tickets.h"

namespace teevend {
namespace {

using testing::RunResult;
using testing::TempDir;

struct Program {
  const char* name;
  const char* path;
  const char* input;  // what would make it act, were the arguments ignored
  const char* usage;  // the usage's first lines; nullptr: "Usage: <name> [--help | --version]\n"
  bool commands;      // its first argument is a command
};

const Program kPrograms[] = {
    {"teevend", TEEVEND_BIN, "1\n", nullptr, false},
    {"teevend-servcode", TEEVEND_SERVCODE_BIN, "605237\n", nullptr, false},
    {"teevend-linetest", TEEVEND_LINETEST_BIN, "\n",
     "Usage: teevend-linetest [--off]\n"
     "       teevend-linetest [--help | --version]\n",
     false},
    {"teevend-report", TEEVEND_REPORT_BIN, "",
     "Usage: teevend-report [--from YYYY-MM-DD] [--to YYYY-MM-DD]\n"
     "                      [--range [--registry CONNINFO]] [--csv | --html FILE]\n"
     "       teevend-report [--help | --version]\n",
     false},
    {"teevend-registry", TEEVEND_REGISTRY_BIN, "",
     "Usage: teevend-registry [--registry CONNINFO] COMMAND\n", true},
};

enum class Answer { help, version, refused };

struct Case {
  std::vector<std::string> args;
  Answer answer;
  std::string complaint;               // refused: the line before the usage, after "<program>: "
  std::string command_complaint = "";  // the same from a program that takes commands, if other
};

const Case kCases[] = {
    {{"--help"}, Answer::help, ""},
    {{"-h"}, Answer::help, ""},
    {{"--version"}, Answer::version, ""},
    {{"--bogus"}, Answer::refused, "unknown option '--bogus'"},
    {{"-x"}, Answer::refused, "unknown option '-x'"},
    {{"--help=1"}, Answer::refused, "option '--help=1' takes no value"},
    {{"station"},
     Answer::refused,
     "unexpected argument 'station'",
     "unknown command 'station' ("
     "init, add-station, remove-station, new-key, issue, reprint, calibrate, status, tickets, void, "
     "card or prune)"},
    {{"--version", "station"}, Answer::version, ""},
    // Every argument echoed is shown as the screens show a token, so that
    // none sends its escape sequences to the operator's terminal.
    {{"--b\x1b]2;X\a"}, Answer::refused, "unknown option '--b^[]2;X^G'"},
    {{"-\x1b"}, Answer::refused, "unknown option '-^['"},
    {{"--help=\x1b[2J"}, Answer::refused, "option '--help=^[[2J' takes no value"},
    {{"x\x1b[2J\xc2\x9b"},
     Answer::refused,
     "unexpected argument 'x^[[2JM-^['",
     "unknown command 'x^[[2JM-^[' ("
     "init, add-station, remove-station, new-key, issue, reprint, calibrate, status, tickets, void, "
     "card or prune)"},
    {{"--", "--help"},
     Answer::refused,
     "unexpected argument '--help'",
     "unknown command '--help' ("
     "init, add-station, remove-station, new-key, issue, reprint, calibrate, status, tickets, void, "
     "card or prune)"},
};

// A station folder whose settings would have any program drive the
// simulated port and trace it to a file.
const char kSettings[] = "port = sim\nclock = virtual\ntrace = trace.txt\nsim.reload = 0\n";

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  return names;
}

TEST(CommandLine, HelpVersionAndBadArgumentsTouchNothing) {
  for (const Program& p : kPrograms) {
    const std::string name = p.name;
    RunResult help;  // what a refusal must repeat on standard error
    {
      TempDir dir;
      dir.write("TEEVEND.CFG", kSettings);
      help = testing::run_program(p.path, dir.path(), "", {.args = {"--help"}});
    }
    for (const Case& c : kCases) {
      SCOPED_TRACE(name + " " + ::testing::PrintToString(c.args));
      TempDir dir;
      dir.write("TEEVEND.CFG", kSettings);
      RunResult r = testing::run_program(p.path, dir.path(), p.input, {.args = c.args});
      switch (c.answer) {
        case Answer::help:
          EXPECT_EQ(r.status, 0);
          EXPECT_EQ(r.err, "");
          EXPECT_TRUE(r.out.starts_with(p.usage != nullptr
                                            ? std::string(p.usage)
                                            : "Usage: " + name + " [--help | --version]\n"))
              << r.out;
          EXPECT_TRUE(r.out.ends_with("\nSee " + name + "(8).\n")) << r.out;
          break;
        case Answer::version: {
          EXPECT_EQ(r.status, 0);
          EXPECT_EQ(r.err, "");
          std::vector<std::string> lines = testing::split_lines(r.out);
          lines.resize(3);
          EXPECT_EQ(lines[0], name + " 3.1") << r.out;
          EXPECT_NE(lines[1].find("MIT License"), std::string::npos) << r.out;
          EXPECT_EQ(lines[2], "") << r.out;  // two lines, no more
          break;
        }
        case Answer::refused:
          EXPECT_EQ(r.status, 2);
          EXPECT_EQ(r.out, "");
          EXPECT_EQ(r.err, name + ": " +
                               (p.commands && !c.command_complaint.empty() ? c.command_complaint
                                                                           : c.complaint) +
                               "\n" + help.out);
          break;
      }
      // Nothing was read into effect or written: no trace, no station files,
      // the settings as they were.
      EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"TEEVEND.CFG"});
      EXPECT_EQ(dir.read("TEEVEND.CFG"), kSettings);
    }
  }
}

// The values of the programs' own options, echoed in their refusals.
TEST(CommandLine, ABadValueIsEchoedInCaretNotation) {
  struct Case {
    const char* path;
    std::vector<std::string> args;
    std::string complaint;
  };
  const std::string hostile = "5\x1b]2;X\a\x1b[2J";
  const std::string shown = "5^[]2;X^G^[[2J";
  auto issue = [&](const char* option) {
    return std::vector<std::string>{"issue", "--balls", "1", "--labels", "d", option, hostile};
  };
  const Case cases[] = {
      {TEEVEND_REGISTRY_BIN, issue("--balls"),
       "bad value for --balls: '" + shown + "' (1 to 4; card top-up: 1 to 100000)"},
      {TEEVEND_REGISTRY_BIN, issue("--count"),
       "bad value for --count: '" + shown + "' (1 to 100000)"},
      {TEEVEND_REGISTRY_BIN, issue("--valid-days"),
       "bad value for --valid-days: '" + shown + "' (1 to 3650)"},
      {TEEVEND_REGISTRY_BIN, issue("--width-mm"),
       "bad value for --width-mm: '" + shown + "' (20 to 300)"},
      {TEEVEND_REGISTRY_BIN, issue("--dpi"), "bad value for --dpi: '" + shown + "' (72 to 1200)"},
      {TEEVEND_REGISTRY_BIN,
       {"prune", "--events-days", hostile},
       "bad value for --events-days: '" + shown + "' (1 to 36500)"},
      {TEEVEND_REGISTRY_BIN,
       {"prune", "--issued-expired-days", hostile},
       "bad value for --issued-expired-days: '" + shown + "' (1 to 36500)"},
      {TEEVEND_REGISTRY_BIN, {"issue", "--bal\x1b[2J"}, "unknown option '--bal^[[2J'"},
      {TEEVEND_REPORT_BIN, {"--from"}, "option '--from' needs a value"},
      {TEEVEND_REPORT_BIN, {"--csv", "\x1b[2J"}, "unexpected argument '^[[2J'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    TempDir dir;
    RunResult r = testing::run_program(c.path, dir.path(), "", {.args = c.args});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.err.starts_with(std::filesystem::path(c.path).filename().string() + ": " +
                                  c.complaint + "\n"))
        << r.err;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace teevend
