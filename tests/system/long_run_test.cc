// Long runs: tens of thousands of scans of every kind (single keys, new and
// used tickets, test cards, the service code right and wrong, wrong lengths,
// junk bytes, tokens over 99 characters) in virtual time, with hoppers that
// jam or run empty at random, from a fixed seed. Throughout: the ticket log
// never exceeds 1000 lines, no ticket among the last 1000 honoured is
// honoured again, a disabled hopper is never switched on again, no more balls
// are released than were asked for, and memory stays flat.
//
// One run is in-process, over files in memory (MemFiles) and a port that
// watches every byte; the other runs the built program on a pipe, over the
// real file system in a scratch folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "hoppers/wiring.h"
#include "settings/servcode.h"
#include "station/station.h"
#include "tests/support/audit_db.h"
#include "tests/support/child.h"
#include "tests/support/fault_files.h"
#include "tests/support/sanitizers.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/servcode.h"
#include "tests/support/sim_station.h"
#include "tests/support/tickets.h"

namespace teevend {
namespace {

using testing::count;

const std::string kCode = "605237";
const std::string kPrompt =
    std::string(82, '-') + "\rInput/Scan (LAST DIGIT PROCESSING) e.g. 1 or 10 digits ==>";

// What one pass of the main loop did, as the console shows it.
enum class Outcome {
  nothing,         // a scan of 2 to 6 characters
  key,             // a single key
  honoured,        // a new ticket: logged, then dispensed
  refused,         // a ticket already used
  test_card,       // a registered test card
  bad_chars,       // a ticket a record file cannot hold
  invalid_length,  // 7 to 9, or 11 and more, characters
  card_saved,
  card_duplicate,
  card_bad_chars,
  log_failed,  // never, on files that work
};

const char* name(Outcome o) {
  static const char* names[] = {
      "nothing",        "key",        "honoured",  "refused",        "test card", "bad chars",
      "invalid length", "card saved", "duplicate", "card bad chars", "log failed"};
  return names[static_cast<int>(o)];
}

bool has(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

// Reads the outcome of a pass off what it printed.
Outcome classify(const std::string& out) {
  if (has(out, "Scan TEST card :")) {
    if (has(out, "Test CARD SAVED!")) return Outcome::card_saved;
    if (has(out, "Duplicate: Already a TEST CARD")) return Outcome::card_duplicate;
    if (has(out, "ERROR: INVALID CHARACTERS IN DATA")) return Outcome::card_bad_chars;
    return Outcome::log_failed;
  }
  if (has(out, "NOTE: TEST CARD SCANNED")) return Outcome::test_card;
  if (has(out, "ERROR: TICKET ALREADY SCANNED!")) return Outcome::refused;
  if (has(out, "ERROR: INVALID CHARACTERS IN DATA")) return Outcome::bad_chars;
  if (has(out, "ERROR: INVALID DATA LENGHT")) return Outcome::invalid_length;
  if (has(out, "ERROR: ")) return Outcome::log_failed;
  // The confirmation line ends "... Lenght of <n> character(s).\r\n"; a token
  // holds no white space, so the last " of " before it is the right one.
  std::size_t end = out.find(" character(s).\r\n");
  std::size_t of = out.rfind(" of ", end);
  if (end == std::string::npos || of == std::string::npos) return Outcome::log_failed;
  int length = std::stoi(out.substr(of + 4, end - of - 4));
  if (length == 1) return Outcome::key;
  if (length == 10) return Outcome::honoured;
  return Outcome::nothing;
}

bool is_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// A small model of the station's records, to say what each scan should do:
// the ticket log's lines (every ticket here is ten characters, one line) and
// the test-card file's.
class Model {
 public:
  // The outcome of a pass on `tokens` (as the console delivers them, cut to
  // 99 characters), and the balls it asks for; the records follow it. With
  // `no_hopper` every hopper is out of service: a new ticket is not logged.
  Outcome apply(const std::vector<std::string>& tokens, int* asked, bool no_hopper = false) {
    *asked = 0;
    const std::string& t = tokens[0];
    if (is_six_digits(t)) wrong_codes = t == kCode ? 0 : wrong_codes + 1;
    if (t == kCode) {
      const std::string& card = tokens.at(1);
      if (!storable(card)) return Outcome::card_bad_chars;
      made(cards);
      if (in(cards, card)) return Outcome::card_duplicate;
      add(cards, card, kTestCardsMax);
      return Outcome::card_saved;
    }
    int balls = ball_count(t) <= 4 ? ball_count(t) : 0;
    if (t.size() == 1) {
      *asked = balls;
      return Outcome::key;
    }
    if (t.size() != 10) {
      return t.size() >= 7 ? Outcome::invalid_length : Outcome::nothing;
    }
    if (!storable(t)) return Outcome::bad_chars;
    made(cards);
    if (in(cards, t)) {
      *asked = balls;
      return Outcome::test_card;
    }
    made(log);
    if (in(log, t)) return Outcome::refused;
    if (!no_hopper) add(log, t, kTicketLogMax);
    *asked = balls;
    return Outcome::honoured;
  }

  std::deque<std::string> log, cards;
  std::deque<std::string> dropped;  // tickets lately trimmed off the log
  // Wrong service codes since the right one. The scans never make a third in
  // a row, which would lock the code out (its own tests cover that).
  int wrong_codes = 0;

 private:
  static bool in(const std::deque<std::string>& lines, const std::string& t) {
    return std::find(lines.begin(), lines.end(), t) != lines.end();
  }
  // A missing record file is created with its header by the first look-up.
  void made(std::deque<std::string>& lines) {
    bool& flag = &lines == &log ? log_made_ : cards_made_;
    if (!flag) lines.push_back("---");
    flag = true;
  }
  void add(std::deque<std::string>& lines, const std::string& t, std::size_t max) {
    lines.push_back(t);
    if (lines.size() > max) {
      if (&lines == &log && lines.front() != "---") {
        dropped.push_back(lines.front());
        if (dropped.size() > 500) dropped.pop_front();
      }
      lines.pop_front();
    }
  }
  bool cards_made_ = false;
  bool log_made_ = false;
};

// Makes scans of every kind, from a fixed seed, using the model to pick used
// tickets and registered cards.
class Scans {
 public:
  explicit Scans(unsigned seed) : rng_(seed) {}

  std::vector<std::string> next(const Model& m) {
    int kind = pick(0, 99);
    if (kind < 14) return {key()};
    if (kind < 38) return {new_ticket()};
    if (kind < 50 && m.log.size() > 1) return {from(m.log)};        // used
    if (kind < 55 && !m.dropped.empty()) return {from(m.dropped)};  // used, but long ago
    if (kind < 63 && m.cards.size() > 1) return {from(m.cards)};    // a test card, mostly
    if (kind < 68 || (kind < 73 && m.wrong_codes >= 2)) {
      std::string card = pick(0, 9) == 0 && m.cards.size() > 1 ? from(m.cards)  // duplicate
                         : pick(0, 14) == 0                    ? junk(10)       // maybe bad
                                                               : numbered('C');
      return {kCode, card};
    }
    if (kind < 73) {
      std::string code;
      do {
        code = digits(6);
      } while (code == kCode);
      return {code};
    }
    if (kind < 83) {  // wrong lengths
      int n = pick(0, 1) ? pick(2, 9) : pick(11, 99);
      return {alnum(n)};
    }
    if (kind < 95) return {junk(pick(0, 2) == 0 ? 10 : pick(1, 40))};
    return {alnum(pick(100, 400))};
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  std::string from(const std::deque<std::string>& lines) {
    for (;;) {
      const std::string& l =
          lines[static_cast<std::size_t>(pick(0, static_cast<int>(lines.size()) - 1))];
      if (l != "---") return l;
    }
  }
  // A ball count of 1 to 4 mostly, sometimes 5 to 9 or 0 (nothing, or one).
  char last_digit() {
    return pick(0, 5) ? static_cast<char>('1' + pick(0, 3)) : static_cast<char>('0' + pick(0, 9));
  }
  std::string key() {
    static const std::string keys = "0123456789aZ-+*#\x01\x1a\x7f\xe9";
    return std::string(1,
                       keys[static_cast<std::size_t>(pick(0, static_cast<int>(keys.size()) - 1))]);
  }
  std::string numbered(char prefix) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%c%08ld%c", prefix, ++serial_ % 100000000, last_digit());
    return buf;
  }
  std::string new_ticket() { return numbered('T'); }
  std::string digits(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>('0' + pick(0, 9));
    return s;
  }
  std::string alnum(int n) {
    static const char chars[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::string s;
    for (int i = 0; i < n; ++i) s += chars[pick(0, 61)];
    return s;
  }
  // Any bytes but white space, NUL and Ctrl-Z among them.
  std::string junk(int n) {
    std::string s;
    while (static_cast<int>(s.size()) < n) {
      char c = static_cast<char>(pick(0, 255));
      if (!is_space(c)) s += c;
    }
    return s;
  }

  std::mt19937 rng_;
  long serial_ = 0;
};

std::vector<std::string> cut(std::vector<std::string> tokens) {
  for (std::string& t : tokens) {
    if (t.size() > kMaxToken) t.resize(kMaxToken);
  }
  return tokens;
}

// Counts what a run saw, for the note on the run.
struct Tally {
  long scans = 0;
  long by_outcome[11] = {};
  long asked = 0, released = 0;
  long timeouts = 0, jams = 0, restarts = 0, all_empty = 0;
  void add(Outcome o) {
    ++scans;
    ++by_outcome[static_cast<int>(o)];
  }
  std::string text() const {
    std::ostringstream s;
    s << scans << " scans (";
    const char* sep = "";
    for (int i = 0; i < 11; ++i) {
      if (by_outcome[i]) s << sep << name(static_cast<Outcome>(i)) << " " << by_outcome[i];
      if (by_outcome[i]) sep = ", ";
    }
    s << "), balls asked " << asked << ", released " << released << ", time-outs " << timeouts
      << ", jams " << jams << ", ALL HOPPERS EMPTY " << all_empty << ", restarts " << restarts;
    return s.str();
  }
};

// The last 1000 tickets honoured, seen from the outside: one of them
// honoured again is the fault the ticket log exists to prevent.
class Honoured {
 public:
  bool seen(const std::string& t) const { return count_.count(t) > 0; }
  void add(const std::string& t) {
    recent_.push_back(t);
    ++count_[t];
    if (recent_.size() > 1000) {
      if (--count_[recent_.front()] == 0) count_.erase(recent_.front());
      recent_.pop_front();
    }
  }

 private:
  std::deque<std::string> recent_;
  std::unordered_map<std::string, int> count_;
};

long rss_kib_self() {
  std::ifstream in("/proc/self/statm");
  long size = 0, resident = 0;
  in >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// A console for the in-process run: tokens come from the test, one pass at a
// time, and what the station prints is kept for that pass only.
class PassConsole : public Console {
 public:
  explicit PassConsole(std::function<void(int)> on_disabled)
      : on_disabled_(std::move(on_disabled)) {}
  void clear_screen() override {}
  void write(std::string_view text) override {
    out_.append(text);
    // "Hopper #n TIMEOUT! Disabled!\r\n" comes right after hopper n is disabled.
    if (text.size() > 9 && text.substr(0, 8) == "Hopper #" && text.find("TIMEOUT!") != text.npos) {
      on_disabled_(text[8] - '0');
    }
  }
  std::optional<std::string> read_token(std::size_t max) override {
    if (tokens_.empty()) return std::nullopt;
    std::string t = tokens_.front().substr(0, max);
    tokens_.pop_front();
    return t;
  }
  void discard_pending() override {}

  void give(const std::vector<std::string>& tokens) {
    tokens_.assign(tokens.begin(), tokens.end());
  }
  bool all_read() const { return tokens_.empty(); }
  std::string take() { return std::exchange(out_, {}); }

 private:
  std::function<void(int)> on_disabled_;
  std::deque<std::string> tokens_;
  std::string out_;
};

// Watches every byte written to the port: a hopper line switched on after
// that hopper was disabled is a fault.
class WatchPort : public Port {
 public:
  explicit WatchPort(Port& inner) : inner_(inner) {}
  void write_data(std::uint8_t byte) override {
    if (byte & disabled_) {
      ++violations;
      ADD_FAILURE() << "disabled hopper switched on: byte " << int{byte};
    }
    inner_.write_data(byte);
  }
  std::uint8_t read_status() override { return inner_.read_status(); }
  void disable(int hopper) { disabled_ |= static_cast<std::uint8_t>(1u << (hopper - 1)); }
  long violations = 0;

 private:
  Port& inner_;
  std::uint8_t disabled_ = 0;
};

// One start of the station program: fresh hoppers (reservoirs filled at
// random, jams cleared), the same records.
struct StationRun {
  StationRun(Files& files, const std::string& hash, std::mt19937& rng)
      : console([this](int h) { watch->disable(h); }),
        rig(hoppers(rng)
                .files(files)
                .servcode(hash)
                .console(console)
                .unrecorded()
                .port([this](Port& sim) -> Port& {
                  return *(watch = std::make_unique<WatchPort>(sim));
                })
                .start()),
        sim(rig->sim),
        st(rig->station) {
    console.take();
  }
  static testing::SimStation hoppers(std::mt19937& rng) {
    std::array<long, 4> balls, reload_s;
    for (int i = 0; i < 4; ++i) {
      balls[i] = std::uniform_int_distribution<long>(20, 3000)(rng);
      reload_s[i] = std::uniform_int_distribution<long>(0, 3)(rng);
    }
    return testing::SimStation().balls(balls).reload(reload_s);
  }
  long released() const { return sim.total_released(); }
  int disabled() const {
    int n = 0;
    for (int i = 1; i <= kHoppers; ++i) n += rig->hoppers.disabled(i);
    return n;
  }

  std::unique_ptr<WatchPort> watch;  // between the hoppers and the simulated ones
  PassConsole console;
  std::unique_ptr<testing::SimParts> rig;
  SimPort& sim;
  Station& st;
};

std::size_t log_lines(const MemFiles& mem) {
  std::optional<std::string> log = mem.contents(kTicketLog);
  return log ? static_cast<std::size_t>(std::count(log->begin(), log->end(), '\n')) : 0;
}

std::string dos_text(const std::deque<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\r\n";
  return out;
}

TEST(LongRun, InProcessTwentyFiveThousandScans) {
  constexpr long kScans = 25000;
  const std::string hash = testing::fast_servcode_hash(kCode);
  std::mt19937 rng(4242);
  Scans scans(777);
  Model model;
  Honoured honoured;
  MemFiles mem;
  Tally tally;
  auto run = std::make_unique<StationRun>(mem, hash, rng);
  long rss_at_2000 = 0, rss_end = 0, scans_since_all_empty = 0;

  for (long i = 1; i <= kScans; ++i) {
    // Hopper faults at random: a jam, or a technician's restart that clears
    // every fault and refills the hoppers.
    if (std::uniform_int_distribution<int>(0, 499)(rng) == 0) {
      run->sim.jam(std::uniform_int_distribution<int>(1, 4)(rng));
      ++tally.jams;
    }
    if (run->disabled() == 4 && ++scans_since_all_empty > 25) {
      run = std::make_unique<StationRun>(mem, hash, rng);
      ++tally.restarts;
      scans_since_all_empty = 0;
    }

    std::vector<std::string> tokens = cut(scans.next(model));
    int asked = 0;
    bool no_hopper = run->disabled() == 4;
    Outcome expected = model.apply(tokens, &asked, no_hopper);
    long released_before = run->released();
    run->console.give(tokens);
    ASSERT_TRUE(run->st.pass());
    ASSERT_TRUE(run->console.all_read());
    std::string out = run->console.take();
    Outcome got = classify(out);
    ASSERT_EQ(name(got), name(expected)) << "scan " << i << ": " << out;
    tally.add(got);

    if (got == Outcome::honoured && !no_hopper) {
      ASSERT_FALSE(honoured.seen(tokens[0])) << "honoured twice: " << tokens[0];
      honoured.add(tokens[0]);
    }
    long released = run->released() - released_before;
    ASSERT_LE(released, asked) << out;
    if (!has(out, "TIMEOUT! Disabled!") && !has(out, "ALL HOPPERS EMPTY")) {
      ASSERT_EQ(released, asked) << out;
    }
    tally.asked += asked;
    tally.released += released;
    tally.timeouts += count(out, "TIMEOUT! Disabled!");
    tally.all_empty += has(out, "ALL HOPPERS EMPTY");
    // Between scans no hopper runs, line 5 and line 8 are off.
    ASSERT_EQ(run->sim.lines() & 0x9F, 0) << out;
    ASSERT_LE(log_lines(mem), static_cast<std::size_t>(kTicketLogMax));
    if (i % 1000 == 0) {
      ASSERT_EQ(mem.contents(kTicketLog), dos_text(model.log)) << "scan " << i;
      ASSERT_EQ(mem.contents(kTestCards), dos_text(model.cards)) << "scan " << i;
    }
    if (i == 2000) rss_at_2000 = rss_kib_self();
  }
  rss_end = rss_kib_self();
  EXPECT_EQ(run->watch->violations, 0);
  EXPECT_GT(tally.timeouts, 0);
  EXPECT_GT(tally.restarts, 0);
  for (Outcome o : {Outcome::key, Outcome::honoured, Outcome::refused, Outcome::test_card,
                    Outcome::bad_chars, Outcome::invalid_length, Outcome::card_saved,
                    Outcome::card_duplicate, Outcome::card_bad_chars, Outcome::nothing}) {
    EXPECT_GT(tally.by_outcome[static_cast<int>(o)], 0) << name(o);
  }
  std::cout << "[ figures  ] in-process: " << tally.text() << "; RSS " << rss_at_2000
            << " KiB at 2,000 scans, " << rss_end << " KiB at " << kScans << "\n";
#ifndef TEEVEND_ASAN
  // AddressSanitizer holds freed memory back in quarantine; elsewhere the
  // resident size must not grow with the number of scans.
  EXPECT_LE(rss_end - rss_at_2000, 1024);
#endif
}

// The built program on a pipe, over the real file system: 20,000 scans, its
// resident memory read at 2,000 and at 20,000.
TEST(LongRun, RealProgramTwentyThousandScans) {
  constexpr long kScans = 20000;
  constexpr long kSample = 2000;
  testing::TempDir dir;
  // Hoppers 2 and 4 run empty along the way and are disabled for the rest.
  dir.write("TEEVEND.CFG",
            "port = sim\nclock = virtual\ntrace = trace.txt\nsim.reload = 0 1 0 2\n"
            "sim.balls = 1000000 400 1000000 150\nservcode = " +
                testing::fast_servcode_hash(kCode) + "\n");
  Scans scans(99);
  Model model;
  std::vector<std::vector<std::string>> script;
  std::vector<Outcome> expected;
  std::vector<int> asked;
  std::string first, rest;
  for (long i = 0; i < kScans; ++i) {
    std::vector<std::string> tokens = scans.next(model);
    std::string text;
    for (const std::string& t : tokens) text += t + (i % 7 == 0 ? " " : "\n");
    (i < kSample ? first : rest) += text;
    int a = 0;
    expected.push_back(model.apply(cut(tokens), &a));
    asked.push_back(a);
    script.push_back(cut(tokens));
  }

  testing::Child station(TEEVEND_BIN, dir.path());
  std::promise<void> go, done;
  std::thread writer([&] {
    station.send(first);
    go.get_future().wait();
    station.send(rest);
    done.get_future().wait();
    station.close_input();
  });

  // Reads the console until `prompts` prompts have been shown: the program
  // then waits for the next scan.
  long prompts = 0;
  auto read_until = [&](long want) {
    if (station.wait_for_next(kPrompt, want - prompts, 600000)) prompts = want;
  };
  read_until(kSample + 1);
  long rss_at_sample = station.status_kib("VmRSS");
  go.set_value();
  read_until(kScans + 1);
  long rss_end = station.status_kib("VmRSS");
  done.set_value();  // the end of input
  int status = station.wait(-1);
  writer.join();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << dir.read("stderr.txt");
  const std::string& console = station.output();
  ASSERT_EQ(count(console, kPrompt), kScans + 1);

  // Each pass, read off the console between its prompt and the next.
  Tally tally;
  Honoured honoured;
  std::size_t at = console.find(kPrompt) + kPrompt.size();
  int disabled[5] = {};
  for (long i = 0; i < kScans; ++i) {
    std::size_t next = console.find(kPrompt, at);
    std::string pass = console.substr(at, next - at);
    at = next + kPrompt.size();
    Outcome got = classify(pass);
    ASSERT_EQ(name(got), name(expected[i])) << "scan " << i << ": " << pass;
    tally.add(got);
    if (got == Outcome::honoured) {
      ASSERT_FALSE(honoured.seen(script[i][0])) << "honoured twice: " << script[i][0];
      honoured.add(script[i][0]);
    }
    long released = count(pass, " Energized!\r\n");
    ASSERT_LE(released, asked[i]) << pass;
    if (!has(pass, "TIMEOUT! Disabled!") && !has(pass, "ALL HOPPERS EMPTY")) {
      ASSERT_EQ(released, asked[i]) << pass;
    }
    for (int h = 1; h <= 4; ++h) {
      std::string n = std::to_string(h);
      if (disabled[h]) {
        ASSERT_FALSE(has(pass, ("Solenoid " + n + " Energized!").c_str())) << pass;
        ASSERT_FALSE(has(pass, ("RUN  Hopper #" + n + "!").c_str())) << pass;
      }
      if (has(pass, ("Hopper #" + n + " TIMEOUT! Disabled!").c_str())) disabled[h] = 1;
    }
    tally.asked += asked[i];
    tally.released += released;
    tally.timeouts += count(pass, "TIMEOUT! Disabled!");
    tally.all_empty += has(pass, "ALL HOPPERS EMPTY");
  }
  EXPECT_EQ(disabled[2] + disabled[4], 2);

  // The station's own count of balls released, and the port bytes in its
  // trace: every switch-on of a hopper line is a release pulse or the run
  // after it, two for each ball, so a disabled hopper switched on again
  // would show.
  std::string err = dir.read("stderr.txt");
  long total = 0;
  long switch_ons[5] = {};
  {
    std::ifstream trace(dir.file("trace.txt"));
    std::string line;
    int last = 0;
    while (std::getline(trace, line)) {
      unsigned byte;
      long long ms;
      char d[4];
      if (std::sscanf(line.c_str(), "%lld %3s %x", &ms, d, &byte) != 3 || std::string(d) != "out") {
        continue;
      }
      for (int h = 1; h <= 4; ++h) {
        int bit = 1 << (h - 1);
        switch_ons[h] += (byte & bit) && !(last & bit);
      }
      last = static_cast<int>(byte);
    }
  }
  for (int h = 1; h <= 4; ++h) {
    std::string key = "hopper " + std::to_string(h) + ": ";
    std::size_t p = err.find(key, err.find("balls released: "));
    ASSERT_NE(p, std::string::npos) << err;
    long n = std::stol(err.substr(p + key.size()));
    EXPECT_EQ(switch_ons[h], 2 * n) << "hopper " << h;
    total += n;
  }
  EXPECT_EQ(total, tally.released);
  EXPECT_LE(total, tally.asked);

  // The audit record counts what the station and the console counted: the
  // balls from each hopper, the time-outs, the requests cut short.
  std::vector<testing::AuditRow> rows = testing::audit_rows(dir.path());
  long from[5] = {}, timeouts = 0, all_out = 0, requests = 0, requested = 0, honoured_rows = 0;
  for (const testing::AuditRow& r : rows) {
    if (r.released) {
      ++requests;
      // A count over four gives nothing, and the model asks for none.
      if (r.asked.value_or(0) <= 4) requested += r.asked.value_or(0);
      for (int h = 1; h <= 4; ++h) from[h] += r.from(h);
      ASSERT_EQ(r.from(1) + r.from(2) + r.from(3) + r.from(4), *r.released);
      if (*r.released < r.asked.value_or(0) && r.asked.value_or(0) <= 4) {
        EXPECT_EQ(r.outcome.value_or(""), "all_out");
      }
    }
    timeouts += r.kind == "hopper_timeout";
    all_out += r.kind == "all_hoppers_out";
    honoured_rows += r.kind == "ticket_honoured";
  }
  for (int h = 1; h <= 4; ++h) {
    std::string key = "hopper " + std::to_string(h) + ": ";
    std::size_t p = err.find(key, err.find("balls released: "));
    EXPECT_EQ(from[h], std::stol(err.substr(p + key.size()))) << "hopper " << h;
  }
  EXPECT_EQ(timeouts, tally.timeouts);
  EXPECT_EQ(all_out, tally.all_empty);
  EXPECT_EQ(honoured_rows, tally.by_outcome[static_cast<int>(Outcome::honoured)]);
  EXPECT_EQ(requested, tally.asked);
  EXPECT_GT(requests, 0);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back().kind, "stop");
  EXPECT_EQ(rows.back().detail.value_or(""), "end of input");

  // The records: whole lines, and just what the model holds.
  EXPECT_EQ(dir.read("TEEVEND.TXT"), dos_text(model.log));
  EXPECT_EQ(dir.read("TEEVEND.INI"), dos_text(model.cards));
  std::cout << "[ figures  ] real program: " << tally.text() << "; VmRSS " << rss_at_sample
            << " KiB at 2,000 scans, " << rss_end << " KiB at 20,000\n";
#ifndef TEEVEND_ASAN
  EXPECT_LE(rss_end - rss_at_sample, 256);
#endif
}

}  // namespace
}  // namespace teevend
