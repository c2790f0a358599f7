// The command line of every program of the station: --help and --version,
// and nothing else. Each program's main takes it first, before it reads a
// file or opens the port.
#pragma once

#include <optional>
#include <string>

namespace teevend {

struct Program {
  const char* name;   // "teevend"
  const char* about;  // what it does, for --help: whole lines, each ending in "\n"
};

extern const Program kStationProgram;   // teevend
extern const Program kServcodeProgram;  // teevend-servcode
extern const Program kLinetestProgram;  // teevend-linetest
extern const Program kRegistryProgram;  // teevend-registry (its own command line)

// The answer to --version: "<name> 3.0" and the licence.
std::string version_text(const Program& program);

// Takes the program's arguments. --help (-h) writes the usage to standard
// output, --version "<name> 3.0" and the licence; both end the program with
// status 0. An unknown option or any other argument writes
// "<name>: unknown option '--x'" (or "unexpected argument 'x'") and the usage
// to standard error and ends it with status 2. Returns the exit status when
// the program is to end now, nothing when it is to go on.
std::optional<int> take_command_line(const Program& program, int argc, char** argv);

}  // namespace teevend
