#include "programs/cli.h"

#include <getopt.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/console.h"
#include "platform/program_io.h"
#include "records/text.h"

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

const ProgramOption kLinetestOptions[] = {
    {"off", nullptr, "only switch every output line off, then end"},
};

const Program kLinetestProgram = {
    "teevend-linetest",
    "Checks the station's wiring on the port that TEEVEND.CFG in the working\n"
    "directory, the station folder, names: each output line on for one second,\n"
    "then the status inputs once a second until a key is pressed. Every line is off\n"
    "at its end. With --off it only switches every line off, as the service does\n"
    "whenever the station has ended.\n",
    kLinetestOptions};

const ProgramOption kReportOptions[] = {
    {"from", "YYYY-MM-DD", "the first day (default: 6 days before the last)"},
    {"to", "YYYY-MM-DD", "the last day (default: today)"},
    {"range", nullptr, "report every station of the shared ticket registry"},
    {"registry", "CONNINFO", "the registry for --range (default: TEEVEND.CFG's)"},
    {"csv", nullptr, "print the table as CSV (RFC 4180), not as text"},
    {"html", "FILE", "write it as an HTML page, with a chart, to FILE"},
    {"backup", "FILE", "copy TEEVEND.DB, whole and consistent, to FILE instead"},
};

const Program kReportProgram = {
    "teevend-report",
    "Prints the daily report of the station's audit record TEEVEND.DB in the\n"
    "working directory, the station folder, which it only reads (also while the\n"
    "station runs): for each day the tickets honoured and refused, test cards,\n"
    "digit keys, the balls asked for and released, the balls each hopper released\n"
    "and its time-outs; then what an attendant must make good: the requests cut\n"
    "short, the claims never dispensed, the requests lost and the double uses.\n"
    "With --range: the same for every station of the shared ticket registry, per\n"
    "station and day, and the double uses the registry recorded. Without --from\n"
    "and --to: today and the 6 days before.\n",
    kReportOptions,
    "[--from YYYY-MM-DD] [--to YYYY-MM-DD]\n"
    "[--range [--registry CONNINFO]] [--csv | --html FILE]"};

namespace {

std::string registry_check(std::string_view v) {
  return v.empty() ? "--registry needs a connection string" : "";
}

std::string role_check(std::string_view v) {
  return v.empty() || v.size() > 63 ? "--role needs a role name of 1 to 63 characters" : "";
}

std::string login_check(std::string_view v) {
  return v.empty() || v.size() > 63 ? "--login needs a role name of 1 to 63 characters" : "";
}

std::string pool_check(std::string_view v) {
  return v.empty() || v.size() > 63 ? "--pool needs a role name of 1 to 63 characters" : "";
}

// A figure from `low` (1 unless given) to `high`: the complaint about a
// value of --`name`.
std::string figure_check(const char* name, std::string_view v, int high, int low = 1) {
  int n = 0;
  if (whole_number_in(v, low, high, &n)) return "";
  return std::string("bad value for --") + name + ": '" + shown(std::string(v)) + "' (" +
         std::to_string(low) + " to " + std::to_string(high) + ")";
}

std::string issued_check(std::string_view v) {
  if (v == "required" || v == "optional") return "";
  return "bad value for --issued: '" + shown(std::string(v)) + "' (required or optional)";
}

std::string sheet_check(std::string_view v) {
  if (v.size() > 4 && v.substr(v.size() - 4) == ".pdf") return "";
  return "bad value for --sheet: '" + shown(std::string(v)) + "' (a file name ending in .pdf)";
}

std::string roll_check(std::string_view v) {
  if (v == "58" || v == "80") return "";
  return "bad value for --roll: '" + shown(std::string(v)) + "' (58 or 80)";
}

// issue's --balls is 1 to 4, card top-up's up to kMaxCardTopUp: each
// command checks its own bound again.
std::string balls_check(std::string_view v) {
  int n = 0;
  if (whole_number_in(v, 1, kMaxCardTopUp, &n)) return "";
  return "bad value for --balls: '" + shown(std::string(v)) + "' (1 to 4; card top-up: 1 to " +
         std::to_string(kMaxCardTopUp) + ")";
}

std::string move_to_check(std::string_view v) {
  const bool card = v.size() == 16 && v.find_first_not_of("BCDEFGHJKLNPRSTUVX") == v.npos;
  if (card || v == "new") return "";
  return "bad value for --move-to: '" + shown(std::string(v)) +
         "' (a ball card, 16 letters of BCDEFGHJKLNPRSTUVX, or new)";
}

std::string labels_check(std::string_view v) {
  return v.empty() ? "--labels needs a folder" : "";
}

const ProgramOption kRegistryOptions[] = {
    {"registry", "CONNINFO", "", registry_check},
    {"role", "NAME", "", role_check},
    {"balls", "N", "", balls_check},
    {"balance", "N", "",
     [](std::string_view v) { return figure_check("balance", v, kMaxCardIssueBalance, 0); }},
    {"draw", "K", "", [](std::string_view v) { return figure_check("draw", v, 4); }},
    {"move-to", "CARD|new", "", move_to_check},
    {"count", "K", "", [](std::string_view v) { return figure_check("count", v, kMaxIssueCount); }},
    {"valid-days", "D", "",
     [](std::string_view v) { return figure_check("valid-days", v, kMaxValidDays); }},
    {"issued", "required|optional", "", issued_check},
    {"login", "ROLE", "", login_check},
    {"pool", "ROLE", "", pool_check},
    {"port", "N", "", [](std::string_view v) { return figure_check("port", v, 65535); }},
    {"csv", nullptr, ""},
    {"events-days", "N", "",
     [](std::string_view v) { return figure_check("events-days", v, kMaxPruneDays); }},
    {"issued-expired-days", "N", "",
     [](std::string_view v) { return figure_check("issued-expired-days", v, kMaxPruneDays); }},
    {"cards-days", "N", "",
     [](std::string_view v) { return figure_check("cards-days", v, kMaxPruneDays); }},
    {"sheet", "FILE.pdf", "", sheet_check},
    {"stock", "NAME", "", nullptr},
    {"labels", "DIR", "", labels_check},
    {"roll", "58|80", "", roll_check},
    {"width-mm", "W", "",
     [](std::string_view v) {
       return figure_check("width-mm", v, kMaxLabelWidthMm, kMinLabelWidthMm);
     }},
    {"dpi", "N", "",
     [](std::string_view v) { return figure_check("dpi", v, kMaxLabelDpi, kMinLabelDpi); }},
};

std::string registry_usage();

}  // namespace

const Program kRegistryProgram = {
    "teevend-registry",
    "Looks after the shared ticket registry, a PostgreSQL database that the\n"
    "stations of a range claim their tickets in: makes or upgrades its schema,\n"
    "issues tickets, and tells each station's state.\n",
    kRegistryOptions,
    nullptr,
    registry_usage,
    true};

namespace {

std::string registry_usage() {
  return std::string("Usage: teevend-registry [--registry CONNINFO] COMMAND\n\n") +
         kRegistryProgram.about +
         "\n"
         "Commands:\n"
         "  init [--role NAME] [--issued required|optional]\n"
         "                        create the schema or upgrade it, set whether the\n"
         "                        range takes only issued tickets, and give a\n"
         "                        station's role (default: station) its GRANTs:\n"
         "                        all of it in one transaction, or nothing\n"
         "  add-station NAME [--role GROUP]\n"
         "                        add the station NAME with a login of its own in\n"
         "                        GROUP (default: station), its limits set, and\n"
         "                        print what the station needs: its settings, its\n"
         "                        key, its password file and how to write it\n"
         "  add-station NAME --pool ROLE [--port N]\n"
         "                        the same behind a pooler whose one role towards\n"
         "                        the server is ROLE, which the station reaches at\n"
         "                        port N; also print its line of the pooler's file\n"
         "  add-station NAME --login ROLE\n"
         "                        add the station NAME for the existing login ROLE,\n"
         "                        and print the key it proves its name with\n"
         "  remove-station NAME   retire the station NAME: it claims nothing more,\n"
         "                        its history stays\n"
         "  new-key NAME          give the station NAME a new key, and print it\n"
         "  issue --balls N [--count K] [--valid-days D]\n"
         "                        issue K (default 1) fresh tickets of N balls (1-4),\n"
         "                        valid to the end of the D-th day after today\n"
         "                        (default 30), one a line\n"
         "  issue ... --sheet FILE.pdf [--stock NAME]\n"
         "                        also print them on sheets of labels, one PDF file\n"
         "                        (stocks: a4-plain, the default, letter-plain,\n"
         "                        a4-21, a4-24, letter-30, card)\n"
         "  issue ... --labels DIR [--roll 58|80 | --width-mm W [--dpi N]]\n"
         "                        also print them one PNG a ticket, DIR/TICKET.png,\n"
         "                        for a receipt printer of 58 mm (the default) or\n"
         "                        80 mm paper, or one that prints W mm at N dpi (203)\n"
         "  reprint TICKET... --labels DIR | --sheet FILE.pdf\n"
         "                        print issued tickets again, the same way\n"
         "  calibrate --sheet FILE.pdf [--stock NAME]\n"
         "                        print the stock's grid, to hold against a sheet\n"
         "  status                each station's last contact and claims, this\n"
         "                        folder's outbox, the double uses, the claims never\n"
         "                        dispensed and what the registry set aside\n"
         "  tickets [--csv]       list the issued tickets: unused, used and where,\n"
         "                        expired or voided\n"
         "  void TICKET...        void issued tickets not used: refused at every\n"
         "                        station from then on\n"
         "  card issue --balance N --draw K [--count C] [--valid-days D]\n"
         "                        issue C (default 1) ball cards of N balls, of\n"
         "                        which a station's draw gives K (1-4), valid until\n"
         "                        voided or to the end of the D-th day, one a line;\n"
         "                        --sheet and --labels print them as for issue\n"
         "                        (--stock card: a label of a card's size)\n"
         "  card top-up CARD --balls N\n"
         "                        add N balls to the card's balance\n"
         "  card show CARD        the card's balance, draw and state, and every row\n"
         "                        of its ledger with its station and time\n"
         "  card void CARD [--move-to NEW|new]\n"
         "                        void a lost card: refused at every station from\n"
         "                        then on; its balance moves to the card NEW, or to\n"
         "                        one made for it (new); without --move-to a\n"
         "                        voided row takes it to 0\n"
         "  card list [--csv]     list the ball cards and their balances\n"
         "  prune [--events-days N] [--issued-expired-days N] [--cards-days N]\n"
         "                        remove the events older than N days; move issued\n"
         "                        tickets expired more than N days ago, with their\n"
         "                        claims, to the archive; fold the ledgers of empty\n"
         "                        cards voided or expired more than N days ago\n"
         "\n"
         "Options:\n"
         "      --registry CONNINFO  the registry (a libpq connection string or URI);\n"
         "                           default: registry in TEEVEND.CFG here\n"
         "  -h, --help               show this help and exit\n"
         "      --version            show the version and the licence, and exit\n"
         "\n"
         "See teevend-registry(8).\n";
}

}  // namespace

bool whole_number_in(std::string_view v, int low, int high, int* out) {
  if (v.empty() || v.size() > 9) return false;
  int n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  if (n < low || n > high) return false;
  *out = n;
  return true;
}

std::string version_text(const Program& program) {
  return std::string(program.name) + " " TEEVEND_VERSION "\n" +
         "Copyright (c) 2026 the TEEVEND project. MIT License; there is NO WARRANTY.\n";
}

namespace {

std::string option_left(const ProgramOption& o) {
  std::string left = std::string("      --") + o.name;
  if (o.value != nullptr) left += std::string(" ") + o.value;
  return left;
}

std::string usage(const Program& p) {
  if (p.usage != nullptr) return p.usage();
  std::string text = std::string("Usage: ") + p.name;
  if (p.synopsis != nullptr) {
    // A line of the synopsis after the first starts under its first option.
    text += ' ';
    for (const char* c = p.synopsis; *c != '\0'; ++c) {
      text += *c;
      if (*c == '\n') text += std::string(std::strlen("Usage: ") + std::strlen(p.name) + 1, ' ');
    }
    text += std::string("\n       ") + p.name;
  } else if (!p.options.empty()) {
    for (const ProgramOption& o : p.options) {
      text += std::string(" [--") + o.name +
              (o.value != nullptr ? std::string(" ") + o.value : "") + "]";
    }
    text += std::string("\n       ") + p.name;
  }
  text += std::string(" [--help | --version]\n\n") + p.about + "\n";

  // Each option's help starts in one column, two spaces after the longest.
  std::vector<std::pair<std::string, std::string>> lines;
  for (const ProgramOption& o : p.options) lines.emplace_back(option_left(o), o.help);
  lines.emplace_back("  -h, --help", "show this help and exit");
  lines.emplace_back("      --version", "show the version and the licence, and exit");
  std::size_t width = 0;
  for (const auto& [left, help] : lines) width = std::max(width, left.size());
  for (const auto& [left, help] : lines) {
    text += left + std::string(width - left.size() + 2, ' ') + help + "\n";
  }
  return text + "\nSee " + p.name + "(8).\n";
}

constexpr int kVersion = 256;  // --version has no short form
constexpr int kOwn = 257;      // the program's own options: kOwn + their index

}  // namespace

namespace {

// Writes `text`, `what` ("the usage"), to standard output: the exit status,
// 1 when it could not be written whole.
int answer(const Program& program, const std::string& text, const char* what) {
  Status st = write_output(text);
  if (st.ok()) return 0;
  write_diagnostic(
      std::string(program.name) + ": " + st.what + "; " + what + " was not written whole\n",
      Priority::error);
  return 1;
}

}  // namespace

int refuse_command_line(const Program& program, const std::string& what) {
  write_diagnostic(std::string(program.name) + ": " + what + "\n" + usage(program),
                   Priority::error);
  return 2;
}

std::optional<int> take_command_line(const Program& program, int argc, char** argv,
                                     std::vector<GivenOption>* given,
                                     std::vector<std::string>* operands) {
  std::vector<option> options = {
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, kVersion},
  };
  for (std::size_t i = 0; i < program.options.size(); ++i) {
    const ProgramOption& o = program.options[i];
    options.push_back({o.name, o.value != nullptr ? required_argument : no_argument, nullptr,
                       kOwn + static_cast<int>(i)});
  }
  options.push_back({nullptr, 0, nullptr, 0});
  // Takes no value: --help, --version, or an own option without one.
  auto takes_none = [&](int val) {
    if (val == 'h' || val == kVersion) return true;
    std::size_t i = static_cast<std::size_t>(val - kOwn);
    return val >= kOwn && i < program.options.size() && program.options[i].value == nullptr;
  };
  std::vector<GivenOption> taken;
  opterr = 0;  // the messages below name the program as its other messages do
  optind = 0;  // a fresh scan of argv
  int c;
  while ((c = getopt_long(argc, argv, ":h", options.data(), nullptr)) != -1) {
    if (c >= kOwn) {
      const ProgramOption& o = program.options[static_cast<std::size_t>(c - kOwn)];
      const std::string value = optarg != nullptr ? optarg : "";
      if (o.check != nullptr) {
        const std::string complaint = o.check(value);
        if (!complaint.empty()) return refuse_command_line(program, complaint);
      }
      auto again = std::find_if(taken.begin(), taken.end(),
                                [&](const GivenOption& g) { return g.name == o.name; });
      if (again == taken.end()) {
        taken.push_back({o.name, value});
      } else if (program.commands) {
        again->value = value;
      } else {
        return refuse_command_line(program, "option '--" + again->name + "' is given twice");
      }
      continue;
    }
    switch (c) {
      case 'h':
        return answer(program, usage(program), "the usage");
      case kVersion:
        return answer(program, version_text(program), "the version");
      case ':':
        return refuse_command_line(program,
                                   "option '" + shown(argv[optind - 1]) + "' needs a value");
      default:
        // An unknown short option is in optopt; an unknown long one, or a
        // known one given a value (--help=x), is the argument just passed.
        if (takes_none(optopt)) {
          return refuse_command_line(program,
                                     "option '" + shown(argv[optind - 1]) + "' takes no value");
        }
        if (optopt != 0) {
          return refuse_command_line(
              program,
              "unknown option '-" + shown(std::string(1, static_cast<char>(optopt))) + "'");
        }
        return refuse_command_line(program, "unknown option '" + shown(argv[optind - 1]) + "'");
    }
  }
  std::vector<std::string> rest(argv + optind, argv + argc);
  if (!rest.empty() && !program.commands)
    return refuse_command_line(program, "unexpected argument '" + shown(rest.front()) + "'");
  if (given != nullptr) *given = std::move(taken);
  if (operands != nullptr) *operands = std::move(rest);
  return std::nullopt;
}

}  // namespace teevend
