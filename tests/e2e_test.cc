// End to end: the built station program in a scratch folder, with a settings
// file, a scripted standard input and a port trace.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "station/servcode.h"
#include "tests/support/child.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/tickets.h"

namespace teevend {
namespace {

using testing::RunResult;
using testing::split_lines;
using testing::TempDir;
using Lines = std::vector<std::string>;

// Standard output is compared whole, so every test except the one on bad settings depends on these
// exact bytes, down to the bare line feed that closes the last line.
const std::string kBanner =
    " TEEVEND v 3.0 - the TEEVEND project - https://teevend.example.org/\r\n"
    " Release 2005  https://teevend.example.org/station/\r\n"
    " 1. Auto hopper shutoff.\r\n"
    " 2. Clear pre-keyboard/input buffer.\r\n"
    " 3. Balance ball distribution.\r\n"
    " 4. Expandable DOS TEEVEND Program Algorithm.\r\n\n";
// The carriage return puts the text over the 82 dashes on a terminal. No newline ends it, so in
// the captured output the reply to a scan follows "==>" directly.
const std::string kPrompt =
    std::string(82, '-') + "\rInput/Scan (LAST DIGIT PROCESSING) e.g. 1 or 10 digits ==>";
const std::string kAllLoaded = "\r\nReloading.  Please wait....\r\n=OK=\r\n";
// A trace line is the virtual time in milliseconds, the direction and the byte in hex. These six
// entries open a run with four loaded hoppers, so a test's own accesses start at index 6.
const Lines kAllLoadedTrace = {"0 out 80", "0 in 78",  "0 out 80",
                               "0 in 78",  "0 out 00", "0 out 00"};

// The first list is taken by value, so a shared constant such as kAllLoadedTrace can be passed and
// stays as it is.
Lines concat(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The misspelt "Lenght" is what the program prints and has to match. The length comes from the
// token given here, so a masked code is passed as six asterisks and yields 6.
std::string confirm(const std::string& token) {
  return "The DATA is " + token + " with a confirm DATA Lenght of " + std::to_string(token.size()) +
         " character(s).\r\n";
}

// The text fits a single ball with four hoppers working. The hopper number is a parameter because
// successive requests move on to the next hopper.
std::string one_ball(int hopper) {
  std::string n = std::to_string(hopper);
  return "We have 4 current working hopper(s).\r\nDispensing all 1 ball(s) requested.\r\n"
         "Solenoid " +
         n + " Energized!\r\nRUN  Hopper #" + n +
         "!\r\n"
         "Reloading.  Please wait....\r\n"
         "RELOADED Solenoid/Hopper #" +
         n + ". Ball Presence SW" + n + " ON.\r\n=OK=\r\n";
}

struct Station {
  explicit Station(const std::string& cfg = "") {
    dir.write("TEEVEND.CFG", "clock = virtual\ntrace = trace.txt\n" + cfg + "port = sim\n");
  }
  RunResult run(const std::string& input) {
    return testing::run_program(TEEVEND_BIN, dir.path(), input);
  }
  Lines trace() const { return split_lines(dir.read("trace.txt")); }
  TempDir dir;
};

TEST(EndToEnd, OneBallDrivesThePortAsTheHardwareExpects) {
  // With sim.reload = 0 the first status read after the drop already shows the hopper loaded, so
  // the trace has one "in 78" at 4000 and no row of polls.
  Station st("sim.reload = 0\n");
  RunResult r = st.run("1\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kBanner + kAllLoaded + kPrompt + confirm("1") + one_ball(2) + kPrompt);
  Lines expected = kAllLoadedTrace;
  // Bit 02 belongs to hopper 2: it is on from 1000 to 2000 for the ball and again at 4000 for the
  // reload. Bit 80 is on whenever the status is read.
  for (const char* l : {"0 out 10", "1000 out 12", "2000 out 10", "3000 out 00", "4000 out 02",
                        "4000 out 82", "4000 in 78", "4000 out 80", "4000 out 00",
                        "5000 out 00"}) {  // the last: every line off at the end of input
    expected.push_back(l);
  }
  EXPECT_EQ(st.trace(), expected);
  EXPECT_NE(r.err.find("SIMULATED"), std::string::npos);
  // The comma ends the number, so a count such as 10 would not match.
  EXPECT_NE(r.err.find("hopper 2: 1,"), std::string::npos) << r.err;
  EXPECT_FALSE(st.dir.exists("TEEVEND.TXT"));  // a single key writes no file
  EXPECT_FALSE(st.dir.exists("TEEVEND.INI"));
}

TEST(EndToEnd, EmptyHopperTimesOutAtStartUp) {
  // Hopper 2 starts unloaded and has no balls to reload from, so its ball switch cannot come on
  // and the wait has to run out.
  Station st("sim.loaded = 1 0 1 1\nsim.balls = 1000 0 1000 1000\n");
  RunResult r = st.run("");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kBanner +
                       "RUN INITIALIZE Hopper #2.\r\n\r\nReloading.  Please wait....\r\n"
                       "Hopper #2 TIMEOUT! Disabled!\r\n" +
                       kPrompt);
  // The status reads 68 where four loaded hoppers give 78: bit 10 is the switch of hopper 2.
  Lines expected = {"0 out 80", "0 in 68", "0 out 82", "0 out 82"};
  // Fifteen polls one second apart, from 0 to 14000, all see the hopper empty; the line is dropped
  // at 15000. A timeout disables the hopper but the program still reaches the prompt and ends with
  // status 0.
  for (int poll = 0; poll < 15; ++poll) expected.push_back(std::to_string(poll * 1000) + " in 68");
  for (const char* l : {"15000 out 02", "15000 out 00", "15000 out 00", "15000 out 00"}) {
    expected.push_back(l);
  }
  EXPECT_EQ(st.trace(), expected);
}

TEST(EndToEnd, TicketIsHonouredOnceAndLoggedBeforeDispensing) {
  Station st("sim.reload = 0\n");
  // The last digit of the ticket is the number of balls, here 1, which is why the first scan
  // prints the same as a plain "1".
  RunResult r = st.run("0123456781\n0123456781\n");
  EXPECT_EQ(r.out, kBanner + kAllLoaded + kPrompt + confirm("0123456781") + one_ball(2) + kPrompt +
                       confirm("0123456781") + "ERROR: TICKET ALREADY SCANNED!\r\n" + kPrompt);
  EXPECT_EQ(st.dir.read("TEEVEND.INI"), "---\r\n");
  EXPECT_EQ(st.dir.read("TEEVEND.TXT"), "---\r\n0123456781\r\n");
  // Nothing moved for the refused ticket: the last port access is the stop.
  Lines t = st.trace();
  EXPECT_EQ(t[t.size() - 2], "4000 out 00");
  EXPECT_EQ(t.back(), "5000 out 00");
}

TEST(EndToEnd, ScanLengthsDecideTheAction) {
  Station st;
  std::string long_token(120, 'x');
  // A space ends a token as a newline does, so the third line makes two scans. Lengths 7 and 17
  // are refused, while 6 and 2 are confirmed without further action. The 120 characters are cut to
  // 99 and the other 21 do not come back as a scan of their own.
  RunResult r = st.run("1234567\n123456\nabcdefghijklmnopq " + long_token + "\n12\n");
  EXPECT_EQ(r.out, kBanner + kAllLoaded + kPrompt + confirm("1234567") +
                       "ERROR: INVALID DATA LENGHT\r\n" + kPrompt + confirm("123456") + kPrompt +
                       confirm("abcdefghijklmnopq") + "ERROR: INVALID DATA LENGHT\r\n" + kPrompt +
                       confirm(std::string(99, 'x')) + "ERROR: INVALID DATA LENGHT\r\n" + kPrompt +
                       confirm("12") + kPrompt);
  // None of the scans reached the port: after start-up there is just the write that turns the
  // lines off at the end.
  EXPECT_EQ(st.trace(), concat(kAllLoadedTrace, {"0 out 00"}));
}

TEST(EndToEnd, ServiceCodeRegistersTestCardThatAlwaysDispenses) {
  std::optional<std::string> hash = hash_servcode("605237");
  ASSERT_TRUE(hash);
  Station st("sim.reload = 0\nservcode = " + *hash + "\n");
  // The card may follow the code on the same line or on the next one. The second registration
  // finds it stored already, and the two plain scans then dispense from hoppers 2 and 3.
  RunResult r = st.run("605237 TESTCARD01\n605237\nTESTCARD01\nTESTCARD01\nTESTCARD01\n");
  std::string card_scan = confirm("TESTCARD01") + "NOTE: TEST CARD SCANNED\r\n";
  EXPECT_EQ(r.out, kBanner + kAllLoaded + kPrompt + confirm("******") +
                       "Scan TEST card :" + "Test CARD SAVED!\r\n" + kPrompt + confirm("******") +
                       "Scan TEST card :" + "Duplicate: Already a TEST CARD\r\n" + kPrompt +
                       card_scan + one_ball(2) + kPrompt + card_scan + one_ball(3) + kPrompt);
  EXPECT_EQ(st.dir.read("TEEVEND.INI"), "---\r\nTESTCARD01\r\n");
  EXPECT_FALSE(st.dir.exists("TEEVEND.TXT"));
  EXPECT_EQ(r.out.find("605237"), std::string::npos);
  EXPECT_EQ(st.dir.read("TEEVEND.CFG").find("605237"), std::string::npos);
  // Line 6 is on for the whole registration and off afterwards.
  Lines t = st.trace();
  // Index 6 is the first access after the six of start-up, and 20 hex is bit 5, the sixth line.
  EXPECT_EQ(t[6], "0 out 20");
  EXPECT_EQ(t[7], "0 out 00");
}

TEST(EndToEnd, WithoutServiceCodeSixDigitsAreAnOrdinaryScan) {
  Station st;
  RunResult r = st.run("605237\nCARD\n");
  // With no servcode set, the six digits are shown in clear instead of as asterisks, and no card
  // is asked for.
  EXPECT_EQ(r.out, kBanner + kAllLoaded + kPrompt + confirm("605237") + kPrompt + confirm("CARD") +
                       kPrompt);
  EXPECT_NE(r.err.find("service mode is off"), std::string::npos);
}

// The control bytes of a scan reach the screen in caret notation, never as
// themselves: an escape sequence in a ticket cannot clear or rewrite the
// customer's screen.
TEST(EndToEnd, TicketWithControlCharacterIsRefusedAndNotLogged) {
  Station st;
  // The length of 20 is given because the data holds a NUL, where a plain C string would end. The
  // first token has ten bytes, so it passes the length check and fails on its characters; the
  // second has eight and fails on length. The printed lengths count raw bytes, not the longer
  // caret form.
  RunResult r =
      st.run(std::string("0123\x1a\x1b[2J\x7f\n"
                         "\x1b]0;x\x07\x01\x00\n",
                         20));
  EXPECT_EQ(r.out, kBanner + kAllLoaded + kPrompt +
                       "The DATA is 0123^Z^[[2J^? with a confirm DATA Lenght of 10 "
                       "character(s).\r\nERROR: INVALID CHARACTERS IN DATA\r\n" +
                       kPrompt +
                       "The DATA is ^[]0;x^G^A^@ with a confirm DATA Lenght of 8 "
                       "character(s).\r\nERROR: INVALID DATA LENGHT\r\n" +
                       kPrompt);
  EXPECT_EQ(r.out.find('\x1b', kBanner.size()), std::string::npos);
  EXPECT_FALSE(st.dir.exists("TEEVEND.TXT"));
}

TEST(EndToEnd, TicketLogThatCannotBeWrittenDispensesNothing) {
  Station st;
  // A log that exists but cannot be read (here: a folder in its place) is
  // neither emptied nor replaced, and no ticket is honoured without it.
  ASSERT_EQ(mkdir(st.dir.file("TEEVEND.TXT").c_str(), 0755), 0);
  RunResult r = st.run("0123456781\n");
  EXPECT_EQ(r.out, kBanner + kAllLoaded + kPrompt + confirm("0123456781") +
                       "ERROR: TICKET LOG FAILED! NOTHING DISPENSED\r\n" + kPrompt);
}

struct BadSetting {
  const char* cfg;
  const char* message;
};

TEST(EndToEnd, BadSettingStopsBeforeThePortIsTouched) {
  // In turn: an unknown key, two values for four hoppers, an unknown port, a service code in clear
  // instead of its hash, and a line without "=".
  for (const BadSetting& c : {BadSetting{"colour = red\n", "TEEVEND.CFG:3:"},
                              BadSetting{"sim.loaded = 1 1\n", "TEEVEND.CFG:3:"},
                              BadSetting{"port = lpt1\n", "TEEVEND.CFG:3:"},
                              BadSetting{"servcode = 605237\n", "TEEVEND.CFG:3:"},
                              BadSetting{"just words\n", "TEEVEND.CFG:3:"}}) {
    Station st(c.cfg);
    RunResult r = st.run("1\n");
    EXPECT_EQ(r.status, 2) << c.cfg;
    EXPECT_EQ(r.out, "") << c.cfg;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.cfg << r.err;
    EXPECT_FALSE(st.dir.exists("trace.txt")) << c.cfg;
  }
}

}  // namespace
}  // namespace teevend
