#include "station/cli.h"

#include <getopt.h>

#include <string>

#include "platform/console.h"
#include "platform/program_io.h"

namespace teevend {

const Program kStationProgram = {
    "teevend",
    "Runs the ball-dispensing station in the working directory, the station folder:\n"
    "its settings TEEVEND.CFG, the ticket log TEEVEND.TXT and the test cards\n"
    "TEEVEND.INI. Tickets and keys come from standard input; at its end, or at a\n"
    "stop signal (SIGTERM), the station switches every line off and ends.\n"};

const Program kServcodeProgram = {
    "teevend-servcode",
    "Sets the station's service code: reads six digits from standard input (on a\n"
    "terminal twice, without echo) and stores their hash as servcode in TEEVEND.CFG\n"
    "in the working directory, the station folder; its other lines are kept.\n"};

const Program kLinetestProgram = {
    "teevend-linetest",
    "Checks the station's wiring on the port that TEEVEND.CFG in the working\n"
    "directory, the station folder, names: each output line on for one second,\n"
    "then the status inputs once a second until a key is pressed. Every line is off\n"
    "at its end.\n"};

const Program kRegistryProgram = {
    "teevend-registry",
    "Looks after the shared ticket registry, a PostgreSQL database that the\n"
    "stations of a range claim their tickets in: makes or upgrades its schema,\n"
    "issues tickets, and tells each station's state.\n"};

std::string version_text(const Program& program) {
  return std::string(program.name) + " " TEEVEND_VERSION "\n" +
         "Copyright (c) 2026 the TEEVEND project. MIT License; there is NO WARRANTY.\n";
}

namespace {

std::string usage(const Program& p) {
  return std::string("Usage: ") + p.name + " [--help | --version]\n\n" + p.about +
         "\n"
         "  -h, --help     show this help and exit\n"
         "      --version  show the version and the licence, and exit\n"
         "\n"
         "See " +
         p.name + "(8).\n";
}

int refuse(const Program& p, const std::string& what) {
  write_diagnostic(std::string(p.name) + ": " + what + "\n" + usage(p));
  return 2;
}

constexpr int kVersion = 256;  // --version has no short form

}  // namespace

std::optional<int> take_command_line(const Program& program, int argc, char** argv) {
  static const option kOptions[] = {
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, kVersion},
      {nullptr, 0, nullptr, 0},
  };
  opterr = 0;  // the messages below name the program as its other messages do
  optind = 0;  // a fresh scan of argv
  int c;
  while ((c = getopt_long(argc, argv, "h", kOptions, nullptr)) != -1) {
    switch (c) {
      case 'h':
        write_output(usage(program));
        return 0;
      case kVersion:
        write_output(version_text(program));
        return 0;
      default:
        // An unknown short option is in optopt; an unknown long one, or a
        // known one given a value (--help=x), is the argument just passed.
        if (optopt == 'h' || optopt == kVersion) {
          return refuse(program, "option '" + std::string(argv[optind - 1]) + "' takes no value");
        }
        if (optopt != 0) {
          return refuse(program,
                        "unknown option '-" + std::string(1, static_cast<char>(optopt)) + "'");
        }
        return refuse(program, "unknown option '" + std::string(argv[optind - 1]) + "'");
    }
  }
  if (optind < argc)
    return refuse(program, "unexpected argument '" + std::string(argv[optind]) + "'");
  return std::nullopt;
}

}  // namespace teevend
