// Fuzzes the programs' command lines: the input's first byte picks the
// program (teevend, teevend-servcode, teevend-linetest, teevend-report, or
// teevend-registry with its command and options), the rest is its arguments
// apart by NUL bytes; the report's --from and --to are then read as the
// report reads them. Checked: the command line is taken (nothing to end the
// program) or ends it with 0 (--help, --version) or 2; what it takes are the
// program's own options, each once, a value exactly where the option takes
// one; a report's days are valid dates, the first not after the last, those
// given as given; teevend-registry's command is one it knows, each figure
// within its bounds and each option with the command it belongs to, prune
// with at least one of its two, a reprint with its tickets and where it
// prints them.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "programs/cli.h"
#include "report/report.h"

// teevend-registry's command line is read in its own source, built into
// this target with its main renamed.
#define main teevend_registry_main
#include "programs/registry_main.cc"
#undef main

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

const teevend::Program* const kPrograms[] = {
    &teevend::kStationProgram, &teevend::kServcodeProgram, &teevend::kLinetestProgram,
    &teevend::kReportProgram,  &teevend::kRegistryProgram,
};

void registry_command(int argc, char** argv) {
  teevend::Command cmd;
  std::optional<int> done = teevend::take_arguments(argc, argv, &cmd);
  if (done) {
    check(*done == 0 || *done == 2, "teevend-registry ends with 0 or 2");
    return;
  }
  check(cmd.name == "init" || cmd.name == "issue" || cmd.name == "status" ||
            cmd.name == "add-station" || cmd.name == "prune" || cmd.name == "reprint" ||
            cmd.name == "calibrate" || cmd.name == "new-key" || cmd.name == "remove-station" ||
            cmd.name == "tickets" || cmd.name == "void",
        "a known command");
  check((cmd.name != "new-key" && cmd.name != "remove-station" && cmd.name != "add-station") ||
            teevend::is_station_name(cmd.station),
        "new-key, remove-station and add-station with a station's name");
  check(!(cmd.login && cmd.pool), "--login or --pool, not both");
  check(!cmd.login || (cmd.name == "add-station" && !cmd.login->empty()),
        "--login with add-station only");
  check(!(cmd.pool || cmd.port) || cmd.name == "add-station", "--pool and --port with add-station");
  check(!cmd.port || cmd.pool, "--port with --pool only");
  check(!cmd.csv || cmd.name == "tickets", "--csv with tickets only");
  check(!cmd.issued_required || cmd.name == "init", "--issued with init only");
  check(!cmd.balls || (*cmd.balls >= 1 && *cmd.balls <= 4), "--balls within 1 to 4");
  check(!cmd.count || (*cmd.count >= 1 && *cmd.count <= teevend::kMaxIssueCount),
        "--count's bounds");
  check(!cmd.valid_days || (*cmd.valid_days >= 1 && *cmd.valid_days <= teevend::kMaxValidDays),
        "--valid-days's bounds");
  check(!cmd.role ||
            ((cmd.name == "init" || (cmd.name == "add-station" && !cmd.login && !cmd.pool)) &&
             !cmd.role->empty()),
        "--role with init, or add-station making its login");
  check(!(cmd.balls || cmd.count || cmd.valid_days) || cmd.name == "issue",
        "issue's options with issue only");
  check(cmd.name != "issue" || cmd.balls, "issue with --balls");
  for (const std::optional<int>& days : {cmd.events_days, cmd.expired_days}) {
    check(!days || (*days >= 1 && *days <= teevend::kMaxPruneDays), "prune's days within bounds");
  }
  check(!(cmd.events_days || cmd.expired_days) || cmd.name == "prune",
        "prune's options with prune only");
  check(cmd.name != "prune" || cmd.events_days || cmd.expired_days, "prune with a kind of row");
  check(!cmd.registry || !cmd.registry->empty(), "a registry given is not empty");
  // Printing: with issue and reprint only (a sheet with calibrate too),
  // each value within its bounds.
  check(!cmd.sheet || cmd.name == "issue" || cmd.name == "reprint" || cmd.name == "calibrate",
        "a sheet with issue, reprint or calibrate only");
  check(!cmd.labels || cmd.name == "issue" || cmd.name == "reprint",
        "labels with issue or reprint only");
  check(cmd.name != "calibrate" || cmd.sheet, "calibrate with a sheet");
  check(cmd.name != "reprint" || (!cmd.tickets.empty() && (cmd.sheet || cmd.labels)),
        "reprint with its tickets and where to print them");
  check(cmd.tickets.empty() || cmd.name == "reprint" || cmd.name == "void",
        "tickets with reprint or void only");
  check(cmd.name != "void" || !cmd.tickets.empty(), "void with its tickets");
  check(!cmd.sheet || (cmd.sheet->size() > 4 && cmd.sheet->ends_with(".pdf")),
        "a sheet's name ends in .pdf");
  check(!cmd.labels || !cmd.labels->empty(), "a labels folder given is not empty");
  check(!cmd.stock || (cmd.sheet && teevend::find_stock(*cmd.stock)),
        "a known --stock with --sheet only");
  check(!(cmd.roll_mm || cmd.width_mm || cmd.dpi) || cmd.labels,
        "--roll, --width-mm and --dpi with --labels only");
  check(!cmd.roll_mm || ((*cmd.roll_mm == 58 || *cmd.roll_mm == 80) && !cmd.width_mm && !cmd.dpi),
        "--roll of 58 or 80 mm, instead of --width-mm and --dpi");
  check(!cmd.width_mm || (*cmd.width_mm >= teevend::kMinLabelWidthMm &&
                          *cmd.width_mm <= teevend::kMaxLabelWidthMm),
        "--width-mm's bounds");
  check(!cmd.dpi || (*cmd.dpi >= teevend::kMinLabelDpi && *cmd.dpi <= teevend::kMaxLabelDpi),
        "--dpi's bounds");
}

bool a_date(const std::string& s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 4096) return 0;
  const std::size_t pick = data[0] % (std::size(kPrograms) + 1);
  const teevend::Program& program =
      pick < std::size(kPrograms) ? *kPrograms[pick] : teevend::kRegistryProgram;
  // The arguments, each ending at a NUL byte or the input's end.
  std::vector<std::string> args = {program.name};
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  for (std::size_t at = 0; at < rest.size();) {
    std::size_t end = rest.find('\0', at);
    if (end == std::string_view::npos) end = rest.size();
    args.emplace_back(rest.substr(at, end - at));
    at = end + 1;
  }
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  if (pick == std::size(kPrograms)) {
    registry_command(static_cast<int>(args.size()), argv.data());
    return 0;
  }
  std::vector<teevend::GivenOption> given;
  std::optional<int> done =
      teevend::take_command_line(program, static_cast<int>(args.size()), argv.data(), &given);
  if (done) {
    check(*done == 0 || *done == 2, "ends with 0 or 2");
    return 0;
  }
  std::set<std::string> names;
  std::optional<std::string> from, to;
  for (const teevend::GivenOption& g : given) {
    check(names.insert(g.name).second, "each option once");
    const teevend::ProgramOption* own = nullptr;
    for (const teevend::ProgramOption& o : program.options) {
      if (g.name == o.name) own = &o;
    }
    check(own != nullptr, "an option of the program's own");
    if (own != nullptr && own->value == nullptr) check(g.value.empty(), "no value where none");
    if (g.name == "from") from = g.value;
    if (g.name == "to") to = g.value;
  }
  if (&program == &teevend::kReportProgram) {
    std::string first, last;
    teevend::Status st = teevend::report_range(from, to, "2026-12-24", &first, &last);
    if (st.ok()) {
      check(a_date(first) && a_date(last) && first <= last, "valid days, the first first");
      if (from) check(first == *from, "the first day given");
      if (to) check(last == *to, "the last day given");
    } else {
      check(!st.what.empty(), "a refused range says why");
    }
  }
  return 0;
}
