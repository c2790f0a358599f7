// Figure 5, logic throughput: the station over files in memory and the
// virtual clock, scanning new tickets against a full 1000-line log (so every
// ticket trims it), as a test that replays a day of traffic would.
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "records/records.h"
#include "tests/support/sim_station.h"

namespace teevend::bench {
namespace {

// Tickets per second over `tickets` new tickets.
double replay(int tickets, int round) {
  std::unique_ptr<testing::SimParts> rig = testing::SimStation()
                                               .balls({1L << 40, 1L << 40, 1L << 40, 1L << 40})
                                               .reload(0)
                                               .unrecorded()
                                               .build();
  rig->mem.put(kTicketLog, ticket_log(1000, 'L'));
  rig->mem.put(kTestCards, "---\r\n");
  rig->station.startup();
  SimPort& sim = rig->sim;
  StringConsole& console = rig->console;
  Station& station = rig->station;

  std::vector<std::string> input(static_cast<std::size_t>(tickets));
  char token[16];
  for (int i = 0; i < tickets; ++i) {
    std::snprintf(token, sizeof token, "%c%08d%d\n", 'a' + round, i, 1 + i % 4);
    input[static_cast<std::size_t>(i)] = token;
  }
  long balls = 0;
  for (int i = 1; i <= 4; ++i) balls -= sim.released(i);
  std::int64_t start = monotonic_ns();
  for (const std::string& line : input) {
    console.feed(line);
    station.pass();
    console.take_output();
  }
  std::int64_t ns = monotonic_ns() - start;
  for (int i = 1; i <= 4; ++i) balls += sim.released(i);
  if (balls != tickets / 4 * 10) throw std::runtime_error("the tickets were not all dispensed");
  return tickets / (ns / 1e9);
}

}  // namespace

void throughput(const Options& opt, Report* report) {
  const int tickets = opt.quick ? 4000 : 20000;
  std::vector<double> rates;
  for (int round = 0; round < 3; ++round) rates.push_back(replay(tickets, round));
  double rate = median(rates);
  report->row("5 logic throughput, full 1000-line log", fixed(rate, 0) + " tickets/s",
              ">= 10000 tickets/s", rate >= 10000);
  report->note("5: median of 3 replays of " + std::to_string(tickets) +
               " new tickets (1 to 4 balls each), in-memory files, virtual clock");
}

}  // namespace teevend::bench
