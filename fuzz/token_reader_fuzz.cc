// Fuzzes the station's standard input: the bytes are put on standard input
// (a memfd in place of fd 0), then read by the real console's token reader,
// which must give the tokens that white space delimits, each cut to 99
// characters; then the whole main loop runs on them over the simulated
// hoppers, the virtual clock and files in memory, and must echo every token
// in turn, leave no hopper running between scans, keep the ticket log to
// whole storable lines, and stop at the end of the input.
#include <sodium.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hoppers/wiring.h"
#include "platform/console.h"
#include "records/records.h"
#include "settings/servcode.h"
#include "sim/sim_port.h"
#include "station/station.h"
#include "tests/support/fault_files.h"
#include "tests/support/servcode.h"
#include "tests/support/sim_station.h"

namespace {

using teevend::Console;

const std::string kCode = "605237";
int g_stdin = -1;
std::string g_hash;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

// Standard input, from its start, holds exactly `data`.
void set_stdin(const std::uint8_t* data, std::size_t size) {
  check(ftruncate(g_stdin, 0) == 0, "ftruncate");
  for (std::size_t at = 0; at < size;) {
    ssize_t n = pwrite(g_stdin, data + at, size - at, static_cast<off_t>(at));
    check(n > 0, "pwrite");
    at += static_cast<std::size_t>(n);
  }
  check(lseek(g_stdin, 0, SEEK_SET) == 0, "lseek");
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::vector<std::string> expected_tokens(std::string_view in, std::size_t max) {
  std::vector<std::string> out;
  std::size_t i = 0;
  for (;;) {
    while (i < in.size() && is_space(in[i])) ++i;
    if (i == in.size()) return out;
    std::string t;
    for (; i < in.size() && !is_space(in[i]); ++i) {
      if (t.size() < max) t.push_back(in[i]);
    }
    out.push_back(t);
  }
}

// The real token reader with what the station prints kept in memory.
class KeptConsole : public Console {
 public:
  explicit KeptConsole(std::unique_ptr<Console> real) : real_(std::move(real)) {}
  void clear_screen() override {}
  void write(std::string_view text) override { out.append(text); }
  std::optional<std::string> read_token(std::size_t max) override { return real_->read_token(max); }
  void discard_pending() override { real_->discard_pending(); }
  std::string out;

 private:
  std::unique_ptr<Console> real_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_stdin = memfd_create("stdin", 0);
  check(g_stdin >= 0 && dup2(g_stdin, 0) == 0, "memfd on standard input");
  g_hash = teevend::testing::fast_servcode_hash(kCode);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> want = expected_tokens(in, teevend::kMaxToken);

  // The reader alone.
  set_stdin(data, size);
  {
    std::unique_ptr<Console> console = teevend::make_std_console();
    for (const std::string& t : want) {
      std::optional<std::string> got = console->read_token(teevend::kMaxToken);
      check(got && *got == t, "the token read");
    }
    check(!console->read_token(teevend::kMaxToken), "the end of input");
    check(!console->read_token(teevend::kMaxToken), "the end of input, again");
  }

  // The main loop on it.
  set_stdin(data, size);
  KeptConsole console(teevend::make_std_console());
  std::unique_ptr<teevend::testing::SimParts> rig =
      teevend::testing::SimStation().console(console).servcode(g_hash).unrecorded().start();
  teevend::Station& station = rig->station;
  const teevend::MemFiles& files = rig->mem;
  constexpr std::uint8_t kBusy = teevend::kHopperLineBits |
                                 teevend::line_bit(teevend::kSolenoidPhaseLine) |
                                 teevend::line_bit(teevend::kSwitchReadingLine);
  std::size_t passes = 0;
  while (station.pass()) {
    ++passes;
    check(passes <= want.size(), "a pass without a token");
    check((rig->sim.lines() & kBusy) == 0, "a hopper, line 5 or line 8 on between scans");
  }

  // Every token echoed in turn, control bytes in caret notation; any six
  // digits only as asterisks, as a code is set. Only the service code opens
  // the service mode (not while wrong codes have locked it out), and the card
  // after it is not echoed at all.
  std::size_t at = 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    bool six = teevend::is_six_digits(want[i]);
    std::string echo = "The DATA is " + (six ? std::string(6, '*') : teevend::shown(want[i])) +
                       " with a confirm DATA Lenght of " + std::to_string(want[i].size()) +
                       " character(s).\r\n";
    at = console.out.find(echo, at);
    check(at != std::string::npos, "the confirmation line");
    at += echo.size();
    if (console.out.compare(at, 16, "Scan TEST card :") == 0) {
      check(want[i] == kCode, "the service mode opened by the code alone");
      ++i;
    }
  }

  // The record files: whole lines, none with a control character.
  for (const char* name : {teevend::kTicketLog, teevend::kTestCards}) {
    std::optional<std::string> raw = files.contents(name);
    if (!raw) continue;
    check(raw->size() >= 2 && raw->compare(raw->size() - 2, 2, "\r\n") == 0, "a whole last line");
    std::size_t lines = 0;
    for (std::size_t start = 0; start < raw->size(); ++lines) {
      std::size_t end = raw->find("\r\n", start);
      check(teevend::storable(raw->substr(start, end - start)), "a storable line");
      start = end + 2;
    }
    check(lines <= static_cast<std::size_t>(name == std::string(teevend::kTicketLog)
                                                ? teevend::kTicketLogMax
                                                : teevend::kTestCardsMax),
          "the record file's maximum");
  }
  return 0;
}
