// The command line of every program of the station: --help and --version,
// and the program's own options, if it has any. Each program's main takes it
// first, before it reads a file or opens the port.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace teevend {

// An option of one program besides --help and --version; it has only the
// long form.
struct ProgramOption {
  const char* name;   // "from", for --from
  const char* value;  // what it takes, for --help ("YYYY-MM-DD"); nullptr when it takes none
  const char* help;   // what it does, for --help: one line without its end
  // What is wrong with a value given to it, as the refusal says it ("bad
  // value for --balls: 'x' (1 to 4)"); empty for a good one. Null: any value.
  std::string (*check)(std::string_view value) = nullptr;
};

struct Program {
  const char* name;   // "teevend"
  const char* about;  // what it does, for --help: whole lines, each ending in "\n"
  std::span<const ProgramOption> options = {};
  // The usage's options before "[--help | --version]", its lines apart by
  // "\n"; nullptr: each option in brackets, in order.
  const char* synopsis = nullptr;
  // The whole usage, for a program whose usage the above cannot make; null:
  // made from them.
  std::string (*usage)() = nullptr;
  // Its arguments after the options are a command and the command's own;
  // an option given again replaces its value.
  bool commands = false;
};

// An option that the command line gave: its name ("from") and its value
// (empty for one that takes none).
struct GivenOption {
  std::string name;
  std::string value;
};

extern const Program kStationProgram;   // teevend
extern const Program kServcodeProgram;  // teevend-servcode
extern const Program kLinetestProgram;  // teevend-linetest
extern const Program kReportProgram;    // teevend-report
extern const Program kRegistryProgram;  // teevend-registry

// The bounds of teevend-registry issue's --count and --valid-days.
inline constexpr int kMaxIssueCount = 100'000;
inline constexpr int kMaxValidDays = 3650;
// The bounds of teevend-registry card's --balance (card issue) and --balls
// (card top-up; issue's is 1 to 4).
inline constexpr int kMaxCardIssueBalance = 1'000'000;
inline constexpr int kMaxCardTopUp = 100'000;
// The bound of teevend-registry prune's --events-days and --issued-expired-days.
inline constexpr int kMaxPruneDays = 36'500;
// The bounds of a printed label's --width-mm and --dpi.
inline constexpr int kMinLabelWidthMm = 20;
inline constexpr int kMaxLabelWidthMm = 300;
inline constexpr int kMinLabelDpi = 72;
inline constexpr int kMaxLabelDpi = 1200;

// A whole number from `low` to `high` in decimal digits, as an option's value.
bool whole_number_in(std::string_view value, int low, int high, int* out);

// The answer to --version: "<name> 3.0" and the licence.
std::string version_text(const Program& program);

// Takes the program's arguments. --help (-h) writes the usage to standard
// output, --version "<name> 3.0" and the licence; both end the program with
// status 0 (1 when standard output fails, which standard error tells). An
// unknown option or any other argument writes "<name>: unknown option
// '--x'" (or "unexpected argument 'x'", "option '--x=1' takes no value",
// "option '--x' needs a value", "option '--x' is given twice"; each argument
// as the screens show a token, records/text.h) and the usage to standard
// error and ends it with status 2.
// The program's own options go to `given` in the order given; a value that
// the option's check finds wrong is refused the same way, with its
// complaint. For a program with commands the arguments after the options go
// to `operands` (for any other, an argument is unexpected). Returns the exit
// status when the program is to end now, nothing when it is to go on.
std::optional<int> take_command_line(const Program& program, int argc, char** argv,
                                     std::vector<GivenOption>* given = nullptr,
                                     std::vector<std::string>* operands = nullptr);

// Refuses a command line that take_command_line took but the program cannot
// use: writes "<name>: <what>" and the usage to standard error. Returns 2,
// the exit status.
int refuse_command_line(const Program& program, const std::string& what);

}  // namespace teevend
