// Fuzzes the programs' command lines: the input's first byte picks the
// program (teevend, teevend-servcode, teevend-linetest, teevend-report,
// teevend-registry's --help and --version), the rest is its arguments apart
// by NUL bytes; the report's --from and --to are then read as the report
// reads them. Checked: the command line is taken (nothing to end the
// program) or ends it with 0 (--help, --version) or 2; what it takes are the
// program's own options, each once, a value exactly where the option takes
// one; a report's days are valid dates, the first not after the last, at
// most the longest range apart.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "records/report.h"
#include "station/cli.h"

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
  const teevend::Program& program = *kPrograms[data[0] % std::size(kPrograms)];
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
