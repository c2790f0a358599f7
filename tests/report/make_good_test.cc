// What an attendant must make good, against what the hoppers really gave: a
// mixed run of the built station on small reservoirs, every size of request
// among its scans, and the list teevend-report prints from its record. What
// each request gave is counted by replaying the station's port trace into a
// simulated station of the same make, request by request, so that the
// record's own counts are never the measure of themselves.
#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "sim/sim_port.h"
#include "tests/support/child.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/tickets.h"

namespace teevend {
namespace {

using testing::Child;
using testing::RunResult;
using testing::TempDir;

const char kPrompt[] = "e.g. 1 or 10 digits ==>";
const char* const kCards[] = {"CARD000002", "CARD000007"};

// A clock that stands where the trace says.
class TraceClock : public Clock {
 public:
  void wait_second() override { ms += 1000; }
  std::int64_t now_ms() override { return ms; }
  std::int64_t ms = 0;
};

// The station's port accesses, played again into a simulated station built
// as the station's own was: it counts the balls each request gave.
class Replay {
 public:
  explicit Replay(const SimConfig& config) : sim_(clock_, config) {}

  // Plays the trace lines of `trace` that were not played yet.
  void play(const std::string& trace) {
    while (true) {
      std::size_t end = trace.find('\n', done_);
      if (end == std::string::npos) return;
      long long ms = 0;
      char dir[4] = {};
      unsigned byte = 0;
      const std::string line = trace.substr(done_, end - done_);
      done_ = end + 1;
      if (std::sscanf(line.c_str(), "%lld %3s %x", &ms, dir, &byte) != 3) {
        ADD_FAILURE() << "trace line: " << line;
        continue;
      }
      clock_.ms = ms;
      if (std::string(dir) == "out") {
        sim_.write_data(static_cast<std::uint8_t>(byte));
      } else {
        (void)sim_.read_status();
      }
    }
  }
  long released() const { return sim_.total_released(); }
  const SimPort& sim() const { return sim_; }

 private:
  TraceClock clock_;
  SimPort sim_;
  std::size_t done_ = 0;
};

int balls_of(const std::string& token) {
  char last = token.back();
  return last >= '1' && last <= '9' ? last - '0' : 1;
}

// One request as the attendant's list shows it.
struct Owed {
  std::string kind, token;
  int asked = 0, released = 0;
  bool operator==(const Owed&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Owed& o) {
  return os << o.kind << " " << o.token << " " << o.asked << "/" << o.released;
}

// What a run counted.
struct Tally {
  std::vector<Owed> owed;  // the requests that gave fewer balls than they could
  long requests = 0, owed_balls = 0;
  // The requests that once were listed wrongly: one that gave every ball
  // before every hopper went out, and one of 5 to 9 balls with every hopper out.
  long whole_then_out = 0, over_four_out = 0;
};

// A run of the station in `dir` on the simulated hoppers `sim`, scanning
// `scans` one at a time, each request counted into `tally`.
void run_station(const TempDir& dir, const SimConfig& sim, const std::vector<std::string>& scans,
                 Tally* tally) {
  auto four = [](const auto& a) {
    return std::to_string(a[0]) + " " + std::to_string(a[1]) + " " + std::to_string(a[2]) + " " +
           std::to_string(a[3]);
  };
  dir.write("trace.txt", "");
  dir.write("TEEVEND.CFG",
            "port = sim\nclock = virtual\ntrace = trace.txt\nsim.loaded = " + four(sim.loaded) +
                "\nsim.balls = " + four(sim.balls) + "\nsim.reload = " + four(sim.reload_s) + "\n");
  Replay replay(sim);
  Child station(TEEVEND_BIN, dir.path());
  ASSERT_TRUE(station.wait_for_next(kPrompt)) << station.output();
  replay.play(dir.read("trace.txt"));
  for (const std::string& scan : scans) {
    const std::string log_before = dir.read("TEEVEND.TXT");
    const long before = replay.released();
    const std::size_t shown = station.output().size();
    ASSERT_TRUE(station.send(scan + "\n"));
    ASSERT_TRUE(station.wait_for_next(kPrompt)) << scan << "\n" << station.output();
    replay.play(dir.read("trace.txt"));
    const long gave = replay.released() - before;
    std::string kind;
    if (scan.size() == 1) {
      kind = "digit key";
    } else if (scan == kCards[0] || scan == kCards[1]) {
      kind = "test card";
    } else if (dir.read("TEEVEND.TXT").size() > log_before.size()) {
      kind = "ticket";  // its line went into the log: honoured
    } else {
      ASSERT_EQ(gave, 0) << scan;  // refused, or no hopper worked
      continue;
    }
    ++tally->requests;
    const int asked = balls_of(scan);
    // A request of more than four balls gives none by design.
    const int could = asked <= 4 ? asked : 0;
    ASSERT_LE(gave, could) << scan;
    if (gave < could) {
      tally->owed.push_back({kind, scan, asked, static_cast<int>(gave)});
      tally->owed_balls += could - gave;
    }
    if (station.output().find("ALL HOPPERS EMPTY", shown) != std::string::npos) {
      tally->whole_then_out += could > 0 && gave == could;
      tally->over_four_out += asked > 4;
    }
  }
  station.close_input();
  ASSERT_EQ(testing::exit_code(station.wait()), 0) << dir.read("stderr.txt");
  replay.play(dir.read("trace.txt"));
  // The replay counted what the station's own simulated hoppers counted.
  std::string told = "simulated station: balls released:";
  for (int h = 1; h <= 4; ++h) {
    told += " hopper " + std::to_string(h) + ": " + std::to_string(replay.sim().released(h));
    told += h < 4 ? "," : "\n";
  }
  EXPECT_NE(dir.read("stderr.txt").find(told), std::string::npos) << dir.read("stderr.txt");
}

// The list of teevend-report's text: the requests on it, and every line.
std::vector<Owed> listed(const std::string& text, std::vector<std::string>* others) {
  std::vector<Owed> out;
  const std::regex request(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d  (ticket|test card|digit key) +(\d+) +(\d+)  all out +(\S+))");
  std::size_t at = text.find("To be made good:");
  if (at == std::string::npos) return out;
  at = text.find('\n', text.find('\n', at) + 1);  // past its heading
  for (const std::string& line : testing::split_lines(text.substr(at + 1))) {
    std::smatch m;
    if (std::regex_match(line, m, request)) {
      out.push_back({m[1], m[4], std::stoi(m[2]), std::stoi(m[3])});
    } else if (!line.empty()) {
      others->push_back(line);
    }
  }
  return out;
}

// The column `name` of a CSV header and its lines, summed over the lines.
long column_sum(const std::string& csv, const std::string& name) {
  std::vector<std::string> lines = testing::split_lines(csv);
  if (lines.empty()) return -1;
  auto cells = [](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> c;
    std::size_t start = 0;
    for (std::size_t comma; (comma = line.find(',', start)) != std::string::npos;) {
      c.push_back(line.substr(start, comma - start));
      start = comma + 1;
    }
    c.push_back(line.substr(start));
    return c;
  };
  std::vector<std::string> head = cells(lines[0]);
  std::size_t col = 0;
  while (col < head.size() && head[col] != name) ++col;
  if (col == head.size()) return -1;
  long sum = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) sum += std::stol(cells(lines[i]).at(col));
  return sum;
}

TEST(MakeGood, TheListIsExactlyTheRequestsThatGaveFewerBallsThanTheyCould) {
  TempDir dir;
  dir.write("TEEVEND.INI", testing::record_text({"---", kCards[0], kCards[1]}));
  // Scans of every kind and size: digit keys 0 to 9, new tickets of every
  // last digit, tickets scanned again, the two test cards (2 and 7 balls).
  std::mt19937 rng(19);
  long number = 0;
  std::vector<std::string> tickets;
  auto scans = [&](int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
      int pick = std::uniform_int_distribution<int>(0, 19)(rng);
      int digit = std::uniform_int_distribution<int>(0, 9)(rng);
      if (pick < 9) {
        out.push_back(std::string(1, static_cast<char>('0' + digit)));
      } else if (pick < 15 || tickets.empty()) {
        tickets.push_back(testing::ticket_for('M', ++number, digit));
        out.push_back(tickets.back());
      } else if (pick < 17) {
        out.push_back(
            tickets[std::uniform_int_distribution<std::size_t>(0, tickets.size() - 1)(rng)]);
      } else {
        out.push_back(kCards[pick % 2]);
      }
    }
    return out;
  };
  Tally tally;
  // Two starts, each on hoppers that run empty: one after another they
  // time out, each request after the last gives nothing.
  run_station(dir, SimConfig{{1, 1, 1, 1}, {9, 3, 0, 6}, {1, 2, 1, 3}}, scans(100), &tally);
  run_station(dir, SimConfig{{1, 0, 1, 1}, {12, 0, 4, 2}, {2, 1, 3, 1}}, scans(100), &tally);
  ASSERT_FALSE(HasFailure());
  const std::vector<Owed>& owed = tally.owed;
  EXPECT_GT(owed.size(), 5u);
  EXPECT_GT(tally.whole_then_out, 0);
  EXPECT_GT(tally.over_four_out, 0);

  RunResult text = testing::run_program(TEEVEND_REPORT_BIN, dir.path(), "");
  ASSERT_EQ(text.status, 0) << text.err;
  std::vector<std::string> others;
  std::vector<Owed> list = listed(text.out, &others);
  std::cout << "[ figures  ] " << tally.requests << " requests, " << owed.size()
            << " gave fewer balls than they could (" << tally.owed_balls
            << " balls); the list holds " << list.size() + others.size() << "\n";
  EXPECT_EQ(list, owed);
  EXPECT_TRUE(others.empty()) << others.front();

  RunResult csv = testing::run_program(TEEVEND_REPORT_BIN, dir.path(), "", {.args = {"--csv"}});
  ASSERT_EQ(csv.status, 0) << csv.err;
  EXPECT_EQ(column_sum(csv.out, "balls_owed"), tally.owed_balls) << csv.out;
}

}  // namespace
}  // namespace teevend
