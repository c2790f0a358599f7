/*
 * Checks how the text of TEEVEND.CFG becomes a Settings value, and what message comes out when it
 * can't. Two tables carry most of it: each row of kGood pairs a text with the change it makes to
 * the defaults, and each row of kBad pairs a text with the whole message it must give. The later
 * tests cover what a single line can't decide: the host name standing in for the station, secrets
 * in a file whose mode lets others read it, and the cost a service-code hash may ask for. Those
 * that need a file go through load_settings on files in memory, with a set mode or a fault put in
 * at a chosen step.
 */
#include "settings/settings.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "registry/registry.h"
#include "settings/servcode.h"
#include "tests/support/fault_files.h"

namespace teevend {
namespace {

// Compares field by field with EXPECT, so one run shows each field that differs, not just the
// first. A field that has no line here is not checked by the tables; the registry key, for one, is
// compared in the test of that key. The expected value comes first, so that a failure prints the
// two in the same order throughout.
void expect_same(const Settings& want, const Settings& got) {
  EXPECT_EQ(want.servcode, got.servcode);
  EXPECT_EQ(want.port, got.port);
  EXPECT_EQ(want.port_device, got.port_device);
  EXPECT_EQ(want.virtual_clock, got.virtual_clock);
  EXPECT_EQ(want.trace, got.trace);
  EXPECT_EQ(want.service_timeout_s, got.service_timeout_s);
  EXPECT_EQ(want.sim.loaded, got.sim.loaded);
  EXPECT_EQ(want.sim.balls, got.sim.balls);
  EXPECT_EQ(want.sim.reload_s, got.sim.reload_s);
  EXPECT_EQ(want.audit_days, got.audit_days);
  EXPECT_EQ(want.registry, got.registry);
  EXPECT_EQ(want.station, got.station);
  EXPECT_EQ(want.registry_timeout_s, got.registry_timeout_s);
  EXPECT_EQ(want.registry_refuse_offline, got.registry_refuse_offline);
  EXPECT_EQ(want.registry_issued_required, got.registry_issued_required);
  EXPECT_EQ(want.registry_cards_offline, got.registry_cards_offline);
}

// The host name the tests parse with: the station's name unless set.
constexpr const char* kHost = "range-7";

// A row states only what differs from the defaults, so a row for one key need not be touched when
// the default of another key changes. The change is a plain function pointer: a lambda can stand
// in a row only while it captures nothing.
struct Good {
  const char* text;
  void (*want)(Settings&);  // the defaults, changed to what the text sets
};

// The simulated station, named: without a port setting the station drives
// the first parallel port.
void sim(Settings& s) {
  s.port = PortKind::sim;
  // The defaults are those of the ppdev port: the row "port = ppdev" in kGood changes nothing. So
  // naming another kind is not enough here; the device that comes with the default has to go as
  // well, or expect_same would find a difference.
  s.port_device.clear();
}

// Each text is parsed by itself, as a whole file. Between them the rows also cover the form of a
// file: no line end after the last line, CRLF line ends, tabs, no blanks around the '=', and
// blanks that are dropped around a value but kept inside it, as in "run/trace file.txt".
const Good kGood[] = {
    {"", [](Settings&) {}},
    {"# the station's settings\n\n   \n\t# indented comment\n", [](Settings&) {}},
    {"port = sim\nclock = real\n", sim},
    {"port = ppdev", [](Settings&) {}},
    {"port =  ppdev\t/dev/parport1 ",
     [](Settings& s) {
       // Two blanks before the kind, a tab before the device and a blank after it: none of them
       // may end up in either field.
       s.port = PortKind::ppdev;
       s.port_device = "/dev/parport1";
     }},
#if defined(__x86_64__) || defined(__i386__)
    {"port = io",
     [](Settings& s) {
       // Direct port I/O parses on x86 only. On other machines this row is left out and kBad has
       // one that expects the refusal instead, so the two conditions must be changed together.
       s.port = PortKind::io;
       s.port_device.clear();
     }},
#endif
    // virtual is checked against the port once the whole file is read
    {"clock = virtual\nport = sim\n",
     [](Settings& s) {
       sim(s);
       s.virtual_clock = true;
     }},
    {"clock=virtual\nport=sim",
     [](Settings& s) {
       sim(s);
       s.virtual_clock = true;
     }},
    {"service.timeout = 1", [](Settings& s) { s.service_timeout_s = 1; }},
    {"service.timeout = 3600", [](Settings& s) { s.service_timeout_s = 3600; }},
    {"  trace =  run/trace file.txt   # every port access\n",
     [](Settings& s) { s.trace = "run/trace file.txt"; }},
    // Names like the station's files, but not theirs.
    {"trace = TEEVEND.TXT.old", [](Settings& s) { s.trace = "TEEVEND.TXT.old"; }},
    {"trace = run/TEEVEND.TXT", [](Settings& s) { s.trace = "run/TEEVEND.TXT"; }},
    {"trace = teevend.txt", [](Settings& s) { s.trace = "teevend.txt"; }},
    {"sim.loaded = 1 0 0 1\r\n",
     [](Settings& s) {
       // The text ends in CRLF: the carriage return must not stick to the last number, or "1\r"
       // would be refused as neither 0 nor 1.
       s.sim.loaded = {1, 0, 0, 1};
     }},
    {"sim.loaded\t=\t0  0\t0 0",
     [](Settings& s) {
       s.sim.loaded = {0, 0, 0, 0};
     }},
    {"sim.balls = 0 5 1000000 7",
     [](Settings& s) {
       // 1000000 is the largest count taken; kBad holds the other side of the limit with 1000001.
       s.sim.balls = {0, 5, 1000000, 7};
     }},
    {"sim.reload = 5",
     [](Settings& s) {
       // One number stands for all four hoppers, so 5 becomes 5 5 5 5. With four numbers, as in
       // the next row, each hopper gets its own, and 0 and 3600 are both still in range. Two
       // numbers are refused, as kBad shows.
       s.sim.reload_s = {5, 5, 5, 5};
     }},
    {"sim.reload = 0 1 3600 2",
     [](Settings& s) {
       s.sim.reload_s = {0, 1, 3600, 2};
     }},
    {"# all at once\r\nport = sim\r\nclock = virtual\r\ntrace = t.txt\r\nsim.loaded = 1 1 0 1\r\n"
     "sim.balls = 3 0 0 1\r\nsim.reload = 4\r\n",
     [](Settings& s) {
       sim(s);
       s.virtual_clock = true;
       s.trace = "t.txt";
       s.sim.loaded = {1, 1, 0, 1};
       s.sim.balls = {3, 0, 0, 1};
       s.sim.reload_s = {4, 4, 4, 4};
     }},
    {"registry = host=range-server dbname=teevend user=station",
     [](Settings& s) { s.registry = "host=range-server dbname=teevend user=station"; }},
    {"registry = host='/run/my server' dbname=teevend # the range's\n"
     "registry.timeout = 1\nregistry.offline = local\nregistry.issued = no\n"
     "registry.cards_offline = refuse\n",
     [](Settings& s) {
       // The value holds '=' signs of its own and a quoted blank, and all of that stays; only the
       // comment, which has a blank before it, is cut off with that blank. The lines for offline,
       // issued and cards_offline spell out the defaults, which is why only the connection string
       // and the timeout change here.
       s.registry = "host='/run/my server' dbname=teevend";
       s.registry_timeout_s = 1;
     }},
    {"registry = postgresql://station@range-server/teevend\nstation = North-2.b_1\n"
     "registry.timeout = 60\nregistry.offline = refuse\nregistry.issued = required\n"
     "registry.cards_offline = 4\n",
     [](Settings& s) {
       // This row sets each registry option away from its default and sits on the upper limits: 4
       // draws and 60 seconds are taken, while kBad has 5 and 61 refused. The station's name uses
       // all three marks allowed beside letters and digits.
       s.registry_cards_offline = 4;
       s.registry = "postgresql://station@range-server/teevend";
       s.station = "North-2.b_1";
       s.registry_timeout_s = 60;
       s.registry_refuse_offline = true;
       s.registry_issued_required = true;
     }},
    {"station = 12345678901234567890123456789012",
     [](Settings& s) { s.station = "12345678901234567890123456789012"; }},
};

TEST(Settings, GoodFilesParse) {
  for (const Good& g : kGood) {
    SCOPED_TRACE(g.text);
    Settings want;
    // The host name goes in before the row's own change. The other way round, it would overwrite
    // the name that a row with a station line expects.
    want.station = kHost;
    g.want(want);
    // The result starts out filled with junk on purpose. The first row is an empty text: a parser
    // that wrote only the fields whose keys it met would leave port 99 and "junk" in place there,
    // and the comparison with the defaults would fail.
    Settings got;
    // Every field is set, none left from before.
    got.port = static_cast<PortKind>(99);
    got.port_device = "junk";
    got.sim.balls = {9, 9, 9, 9};
    got.registry = "junk";
    got.station = "junk";
    std::string error;
    // A failure here ends the whole test, as the fields of a refused text mean nothing; the rows
    // after it are then not run. The trace above tells which text it was.
    ASSERT_TRUE(parse_settings(g.text, &got, &error, kHost)) << error;
    expect_same(want, got);
  }
}

// The message is compared as a whole, with the file name, the line number and the hint in
// brackets. A changed wording, or a new key in the list of known ones, therefore has to be carried
// over to the rows here.
struct Bad {
  const char* text;
  const char* error;  // the whole message
};

const Bad kBad[] = {
    {"port = sim\ncolour = red\n",
     "TEEVEND.CFG:2: unknown key 'colour' (known: servcode, port, clock, trace, "
     "service.timeout, audit.days, sim.loaded, sim.balls, sim.reload, registry, station, "
     "registry.timeout, registry.offline, registry.issued, registry.key, registry.cards_offline)"},
    {"\n\n# comment\nnonsense\n", "TEEVEND.CFG:4: expected a line 'key = value'"},
    {"= sim", "TEEVEND.CFG:1: expected a line 'key = value'"},
    {"Port = sim",
     "TEEVEND.CFG:1: unknown key 'Port' (known: servcode, port, clock, trace, "
     "service.timeout, audit.days, sim.loaded, sim.balls, sim.reload, registry, station, "
     "registry.timeout, registry.offline, registry.issued, registry.key, registry.cards_offline)"},
    {"port = lpt1",
     "TEEVEND.CFG:1: bad value for port: 'lpt1' (sim, ppdev, ppdev /dev/parportN or io)"},
    {"port =", "TEEVEND.CFG:1: bad value for port: '' (sim, ppdev, ppdev /dev/parportN or io)"},
    {"port = sim sim",
     "TEEVEND.CFG:1: bad value for port: 'sim sim' (sim, ppdev, ppdev /dev/parportN or io)"},
    {"port = ppdev parport1",
     "TEEVEND.CFG:1: bad value for port: 'ppdev parport1' (sim, ppdev, ppdev /dev/parportN or io)"},
    {"port = ppdev /dev/parport0 /dev/parport1",
     "TEEVEND.CFG:1: bad value for port: 'ppdev /dev/parport0 /dev/parport1' (sim, ppdev, ppdev "
     "/dev/parportN or io)"},
    {"port = io 0x278",
     "TEEVEND.CFG:1: bad value for port: 'io 0x278' (sim, ppdev, ppdev /dev/parportN or io)"},
    {"port = PPDEV",
     "TEEVEND.CFG:1: bad value for port: 'PPDEV' (sim, ppdev, ppdev /dev/parportN or io)"},
    // The simulated station alone runs on the virtual clock, wherever either is set.
    {"clock = virtual\nport = ppdev\n",
     "TEEVEND.CFG:1: clock = virtual needs port = sim (a real port runs on the real clock)"},
    // Without a port setting the station drives the hardware.
    {"clock = virtual\n",
     "TEEVEND.CFG:1: clock = virtual needs port = sim (a real port runs on the real clock)"},
    {"port = ppdev /dev/parport1\n# tests\nclock = virtual\n",
     "TEEVEND.CFG:3: clock = virtual needs port = sim (a real port runs on the real clock)"},
#if defined(__x86_64__) || defined(__i386__)
    {"port = io\nclock = virtual\n",
     "TEEVEND.CFG:2: clock = virtual needs port = sim (a real port runs on the real clock)"},
#else
    {"clock = real\nport = io\n",
     "TEEVEND.CFG:2: port = io (direct port I/O) exists only on x86 PCs; use port = ppdev"},
#endif
    {"clock = fast", "TEEVEND.CFG:1: bad value for clock: 'fast' (real or virtual)"},
    {"clock = Virtual", "TEEVEND.CFG:1: bad value for clock: 'Virtual' (real or virtual)"},
    {"trace =", "TEEVEND.CFG:1: bad value for trace: '' (a file path)"},
    {"trace = # no path", "TEEVEND.CFG:1: bad value for trace: '' (a file path)"},
    // A '#' glued to a value would cut it short, a password most often: the
    // line is refused, never read as less than it says.
    {"port = sim\nregistry = host=db user=north-1 password=Open#Sesame\n",
     "TEEVEND.CFG:2: a '#' straight after the value of registry starts a comment and would cut "
     "the value short: a comment needs a blank before it, and a value cannot hold a '#' (a "
     "password goes in the password file)"},
    {"trace = run/trace#1",
     "TEEVEND.CFG:1: a '#' straight after the value of trace starts a comment and would cut the "
     "value short: a comment needs a blank before it, and a value cannot hold a '#'"},
    // A comment after a blank that leaves a value that cannot be read says so.
    {"registry = host=db password='Open #Sesame'\n",
     "TEEVEND.CFG:1: bad value for registry (a libpq connection string or URI, e.g. "
     "host=range-server dbname=teevend user=station); the '#' started a comment, the value ends "
     "before it"},
    {"sim.loaded = 1 1 # 0 1",
     "TEEVEND.CFG:1: bad value for sim.loaded: '1 1' (four of 0 or 1, e.g. 1 1 0 1); the '#' "
     "started a comment, the value ends before it"},
    // A trace would write into a file of the station's own.
    {"port = sim\ntrace = TEEVEND.TXT\n",
     "TEEVEND.CFG:2: bad value for trace: 'TEEVEND.TXT' (it is the station's TEEVEND.TXT; the "
     "trace needs a file of its own)"},
    {"trace = ./TEEVEND.INI",
     "TEEVEND.CFG:1: bad value for trace: './TEEVEND.INI' (it is the station's TEEVEND.INI; the "
     "trace needs a file of its own)"},
    {"trace = .//./TEMP.TXT",
     "TEEVEND.CFG:1: bad value for trace: './/./TEMP.TXT' (it is the station's TEMP.TXT; the "
     "trace needs a file of its own)"},
    {"trace = TEEVEND.CFG\nclock = virtual",
     "TEEVEND.CFG:1: bad value for trace: 'TEEVEND.CFG' (it is the station's TEEVEND.CFG; the "
     "trace needs a file of its own)"},
    // The files beside them that the report will not write over either.
    {"trace = TEEVEND.CFG.lock",
     "TEEVEND.CFG:1: bad value for trace: 'TEEVEND.CFG.lock' (it is the station's "
     "TEEVEND.CFG.lock; the trace needs a file of its own)"},
    {"trace = ./TEEVEND.DB-journal",
     "TEEVEND.CFG:1: bad value for trace: './TEEVEND.DB-journal' (it is the station's "
     "TEEVEND.DB-journal; the trace needs a file of its own)"},
    {"clock = real\nsim.loaded = x",
     "TEEVEND.CFG:2: bad value for sim.loaded: 'x' (four of 0 or 1, e.g. 1 1 0 1)"},
    {"sim.loaded = 1 1 1",
     "TEEVEND.CFG:1: bad value for sim.loaded: '1 1 1' (four of 0 or 1, e.g. 1 1 0 1)"},
    {"sim.loaded = 1 1 1 1 1",
     "TEEVEND.CFG:1: bad value for sim.loaded: '1 1 1 1 1' (four of 0 or 1, e.g. 1 1 0 1)"},
    {"sim.loaded = 1 2 1 1",
     "TEEVEND.CFG:1: bad value for sim.loaded: '1 2 1 1' (four of 0 or 1, e.g. 1 1 0 1)"},
    {"sim.balls = 1 2 3",
     "TEEVEND.CFG:1: bad value for sim.balls: '1 2 3' (four counts from 0 "
     "to 1000000, e.g. 1000 1000 1000 1000)"},
    {"sim.balls = -1 0 0 0",
     "TEEVEND.CFG:1: bad value for sim.balls: '-1 0 0 0' (four counts "
     "from 0 to 1000000, e.g. 1000 1000 1000 1000)"},
    {"sim.balls = 1000001 0 0 0",
     "TEEVEND.CFG:1: bad value for sim.balls: '1000001 0 0 0' (four "
     "counts from 0 to 1000000, e.g. 1000 1000 1000 1000)"},
    {"sim.balls = 99999999999999999999999 0 0 0",
     "TEEVEND.CFG:1: bad value for sim.balls: '99999999999999999999999 0 0 0' (four counts from 0 "
     "to 1000000, e.g. 1000 1000 1000 1000)"},
    {"sim.balls = 1.5 0 0 0",
     "TEEVEND.CFG:1: bad value for sim.balls: '1.5 0 0 0' (four counts "
     "from 0 to 1000000, e.g. 1000 1000 1000 1000)"},
    {"sim.reload = 1 2",
     "TEEVEND.CFG:1: bad value for sim.reload: '1 2' (whole seconds from 0 to "
     "3600: one for all hoppers or four, e.g. 2 or 2 2 3 2)"},
    {"sim.reload = 3601",
     "TEEVEND.CFG:1: bad value for sim.reload: '3601' (whole seconds from 0 "
     "to 3600: one for all hoppers or four, e.g. 2 or 2 2 3 2)"},
    {"sim.reload = +2",
     "TEEVEND.CFG:1: bad value for sim.reload: '+2' (whole seconds from 0 to "
     "3600: one for all hoppers or four, e.g. 2 or 2 2 3 2)"},
    {"sim.reload =",
     "TEEVEND.CFG:1: bad value for sim.reload: '' (whole seconds from 0 to 3600: "
     "one for all hoppers or four, e.g. 2 or 2 2 3 2)"},
    {"service.timeout = 0",
     "TEEVEND.CFG:1: bad value for service.timeout: '0' (whole seconds from 1 to 3600)"},
    {"service.timeout = 3601",
     "TEEVEND.CFG:1: bad value for service.timeout: '3601' (whole seconds from 1 to 3600)"},
    {"service.timeout = 1.5",
     "TEEVEND.CFG:1: bad value for service.timeout: '1.5' (whole seconds from 1 to 3600)"},
    {"clock = real\nport = sim\nclock = virtual\n",
     "TEEVEND.CFG:3: 'clock' given twice (first on line 1)"},
    {"servcode = $argon2id$junk",
     "TEEVEND.CFG:1: bad value for servcode (the service code's hash, as teevend-servcode "
     "writes it)"},
    // The connection string is never repeated: it may hold a password.
    {"registry =",
     "TEEVEND.CFG:1: bad value for registry (a libpq connection string or URI, e.g. "
     "host=range-server dbname=teevend user=station)"},
    {"registry = range-server",
     "TEEVEND.CFG:1: bad value for registry (a libpq connection string or URI, e.g. "
     "host=range-server dbname=teevend user=station)"},
    {"registry = host=db password='s3cret",
     "TEEVEND.CFG:1: bad value for registry (a libpq connection string or URI, e.g. "
     "host=range-server dbname=teevend user=station)"},
    {"registry = host=db colour=red",
     "TEEVEND.CFG:1: bad value for registry (a libpq connection string or URI, e.g. "
     "host=range-server dbname=teevend user=station)"},
    {"station =",
     "TEEVEND.CFG:1: bad value for station: '' (1 to 32 letters, digits, '.', '_' or '-')"},
    {"station = range 1",
     "TEEVEND.CFG:1: bad value for station: 'range 1' (1 to 32 letters, digits, '.', '_' or "
     "'-')"},
    {"station = range/1",
     "TEEVEND.CFG:1: bad value for station: 'range/1' (1 to 32 letters, digits, '.', '_' or "
     "'-')"},
    {"station = 123456789012345678901234567890123",
     "TEEVEND.CFG:1: bad value for station: '123456789012345678901234567890123' (1 to 32 "
     "letters, digits, '.', '_' or '-')"},
    {"registry.timeout = 0",
     "TEEVEND.CFG:1: bad value for registry.timeout: '0' (whole seconds from 1 to 60)"},
    {"registry.timeout = 61",
     "TEEVEND.CFG:1: bad value for registry.timeout: '61' (whole seconds from 1 to 60)"},
    {"registry.timeout = 0.5",
     "TEEVEND.CFG:1: bad value for registry.timeout: '0.5' (whole seconds from 1 to 60)"},
    {"registry.offline = wait",
     "TEEVEND.CFG:1: bad value for registry.offline: 'wait' (local or refuse)"},
    {"registry.issued = yes",
     "TEEVEND.CFG:1: bad value for registry.issued: 'yes' (no or required)"},
    {"registry.cards_offline = 5",
     "TEEVEND.CFG:1: bad value for registry.cards_offline: '5' (refuse, or a ball card's draws a "
     "day while the registry does not answer, 1 to 4)"},
    {"registry.cards_offline = 0",
     "TEEVEND.CFG:1: bad value for registry.cards_offline: '0' (refuse, or a ball card's draws a "
     "day while the registry does not answer, 1 to 4)"},
    {"registry = dbname=a\nregistry = dbname=b",
     "TEEVEND.CFG:2: 'registry' given twice (first on line 1)"},
};

// The checks don't stop at the first failure, so one run lists each row whose message differs.
// What a refused text leaves in the settings is not looked at, so no caller should read anything
// into it.
TEST(Settings, BadLinesNameTheirLine) {
  for (const Bad& b : kBad) {
    SCOPED_TRACE(b.text);
    Settings got;
    std::string error;
    EXPECT_FALSE(parse_settings(b.text, &got, &error, kHost));
    EXPECT_EQ(b.error, error);
  }
}

// The host name is the station's name in the registry unless station sets
// one; one that is no station name matters only with a registry.
TEST(Settings, AHostNameThatIsNoStationNameNeedsStationWithARegistry) {
  struct Case {
    const char* text;
    const char* host;
    const char* error;  // empty: parses
  };
  // These messages carry no line number, because no line of the file is at fault. The name that is
  // merely too long, 34 characters where 32 are allowed, is quoted; the one with blanks and the
  // empty one are not. The last two rows show the two ways in which an unfit host name does no
  // harm: station is set, or there is no registry to give the name to.
  const Case cases[] = {
      {"registry = dbname=teevend", "range.example_1-b", ""},
      {"registry = dbname=teevend", "host with spaces",
       "TEEVEND.CFG: the host name is no station name (1 to 32 letters, digits, '.', '_' or '-'): "
       "set station, this station's name in the registry"},
      {"registry = dbname=teevend", "a-host-name-that-is-longer-than-32",
       "TEEVEND.CFG: the host name 'a-host-name-that-is-longer-than-32' is no station name (1 to "
       "32 letters, digits, '.', '_' or '-'): set station, this station's name in the registry"},
      {"registry = dbname=teevend", "",
       "TEEVEND.CFG: the host name is no station name (1 to 32 letters, digits, '.', '_' or '-'): "
       "set station, this station's name in the registry"},
      {"registry = dbname=teevend\nstation = north", "host with spaces", ""},
      {"port = sim", "host with spaces", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " on " + c.host);
    Settings got;
    std::string error;
    // An empty expected message stands for success, so this one comparison covers both outcomes.
    // The next one then also demands that a text that parses leaves the message empty.
    EXPECT_EQ(parse_settings(c.text, &got, &error, c.host), c.error[0] == '\0');
    EXPECT_EQ(error, c.error);
  }
}

// A password in the connection string is refused while others may read the
// file, and never shown.
TEST(Settings, APasswordInAFileOthersMayReadIsRefused) {
  struct Case {
    const char* registry;
    unsigned mode;
    bool refused;
  };
  // One bit is enough for a refusal: 0640 lets only the group read, 0604 only the others. The
  // password sits in three different places, as a keyword, before the '@' of a URI and among a
  // URI's parameters, so a search for "password=" alone would miss the row with "station:s3cret@".
  // The last row has the widest mode and is still taken, as there is no password in it.
  const Case cases[] = {
      {"host=db user=station password=s3cret", 0644, true},
      {"host=db user=station password=s3cret", 0640, true},
      {"host=db user=station password=s3cret", 0604, true},
      {"postgresql://station:s3cret@db/teevend", 0644, true},
      {"postgresql://station@db/teevend?password=s3cret", 0644, true},
      {"host=db user=station password=s3cret", 0600, false},
      {"host=db user=station password=s3cret", 0400, false},
      {"host=db user=station", 0644, false},  // the password file holds it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.registry) + " " + std::to_string(c.mode));
    MemFiles files;
    files.put("TEEVEND.CFG", std::string("port = sim\nregistry = ") + c.registry + "\n");
    // Only the mode differs between the rows; owner and group are the same throughout, so they
    // can't be what decides.
    files.set_owner("TEEVEND.CFG", 0, 0, c.mode);
    Settings got;
    std::string error;
    EXPECT_EQ(load_settings(files, &got, &error), !c.refused);
    if (!c.refused) continue;
    char mode[8];
    // Pads the mode to four octal digits, as the message shows it: 0640 gives "0640", where a
    // plain %o would give "640".
    std::snprintf(mode, sizeof mode, "%04o", c.mode);
    EXPECT_EQ(error,
              std::string("TEEVEND.CFG:2: the registry's connection string holds a password, and "
                          "the group or others may read TEEVEND.CFG (mode ") +
                  mode +
                  "): put the password in the password file instead (~/.pgpass, or the file "
                  "PGPASSFILE names, mode 0600) and take it out of TEEVEND.CFG");
    // The comparison above already rules this out for the present wording. This check keeps the
    // rule standing by itself, should somebody change the message and its expected text together.
    EXPECT_EQ(error.find("s3cret"), std::string::npos);
  }
}

// The station's key: 64 hex digits, never shown in a complaint, and only in
// a file that the group and others may not read.
TEST(Settings, TheRegistryKeyIsASecretOfItsOwnFile) {
  const std::string key(64, 'a');
  struct Case {
    std::string value;
    unsigned mode;
    const char* error;  // empty: taken
  };
  // The rows with a bad key each break one rule. The key ending in "g" still has 64 characters, so
  // only the digit is wrong; without its first character the key has 63 good digits, so only the
  // length is wrong; 64 capital letters show that hex digits count in lower case only. These use
  // mode 0600, so that the complaint can't be about the mode.
  const Case cases[] = {
      {key, 0600, ""},
      {key, 0400, ""},
      {key, 0644,
       "TEEVEND.CFG:3: registry.key is a secret, and the group or others may read "
       "TEEVEND.CFG (mode 0644): chmod 0600 TEEVEND.CFG"},
      {key, 0640,
       "TEEVEND.CFG:3: registry.key is a secret, and the group or others may read "
       "TEEVEND.CFG (mode 0640): chmod 0600 TEEVEND.CFG"},
      {key.substr(1) + "g", 0600,
       "TEEVEND.CFG:3: bad value for registry.key (the 64 hex digits that teevend-registry "
       "add-station printed)"},
      {key.substr(1), 0600,
       "TEEVEND.CFG:3: bad value for registry.key (the 64 hex digits that teevend-registry "
       "add-station printed)"},
      {std::string(64, 'A'), 0600,
       "TEEVEND.CFG:3: bad value for registry.key (the 64 hex digits that teevend-registry "
       "add-station printed)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value + " " + std::to_string(c.mode));
    MemFiles files;
    // The key stands on the third line, which is where the expected messages point. The station is
    // set so that the outcome doesn't hang on the host name of the machine that runs the test:
    // with a registry, an unfit host name would be an error of its own.
    files.put("TEEVEND.CFG", "port = sim\nregistry = host=db user=pool\nregistry.key = " + c.value +
                                 "\nstation = north-1\n");
    files.set_owner("TEEVEND.CFG", 0, 0, c.mode);
    Settings got;
    std::string error;
    EXPECT_EQ(load_settings(files, &got, &error), *c.error == '\0');
    EXPECT_EQ(error, c.error);
    if (*c.error == '\0') {
      // An absent key turns into an empty string here, so it fails the comparison like a wrong
      // one.
      EXPECT_EQ(got.registry_key.value_or(""), c.value);
    }
    // Looks for the first 60 characters instead of the whole value, so that a message which
    // repeats the key with its end cut off is caught too.
    EXPECT_EQ(error.find(c.value.substr(0, 60)), std::string::npos);
  }
}

// The code in the clear where its hash belongs is refused, and the message
// does not repeat it.
TEST(Settings, ClearServiceCodeIsRefusedWithoutShowingIt) {
  // The two texts fail for different reasons: the first has a value that is no hash, the second is
  // no 'key = value' line at all. A complaint about a malformed line must keep the code to itself
  // just as well.
  for (const char* text : {"servcode = 605237", "servcode 605237"}) {
    SCOPED_TRACE(text);
    Settings got;
    std::string error;
    EXPECT_FALSE(parse_settings(text, &got, &error));
    // Searching backwards from position 0 can match only at the very start, so this asks whether
    // the message begins with the file and line.
    EXPECT_EQ(0u, error.rfind("TEEVEND.CFG:1: ", 0)) << error;
    EXPECT_EQ(std::string::npos, error.find("605237")) << error;
  }
}

TEST(Settings, ServiceCodeHash) {
  // Uses a hash fresh from hash_servcode, not a fixed text, so that the test fails if the writer
  // and the parser ever disagree about the form. The test must stop if there is none, as it is
  // dereferenced below.
  std::optional<std::string> hash = hash_servcode("605237");
  ASSERT_TRUE(hash);
  Settings got;
  std::string error;
  ASSERT_TRUE(parse_settings("# set by teevend-servcode\nservcode = " + *hash + "\n", &got, &error))
      << error;
  EXPECT_EQ(hash, got.servcode);

  // A hash of another kind, or a cut one, is not a service-code hash.
  std::string argon2i = *hash;
  // "$argon2id$" is 10 characters long. Only this prefix changes and the rest stays as it was, so
  // the kind of hash is the only thing left to object to.
  argon2i.replace(0, 10, "$argon2i$");
  for (const std::string& bad : {argon2i, hash->substr(0, hash->size() - 5)}) {
    EXPECT_FALSE(parse_settings("servcode = " + bad, &got, &error)) << bad;
    EXPECT_EQ(0u, error.find("TEEVEND.CFG:1: bad value for servcode")) << error;
  }
}

// What a check may take: up to twice the memory and passes of the hash
// teevend-servcode writes (64 MiB, 2 passes), one lane, at least one pass.
TEST(Settings, ServiceCodeHashWithinItsCost) {
  // The same salt and hash end every row, so that only the cost parameters in front of them can
  // decide.
  const std::string tail = "$c2FsdHNhbHRzYWx0c2FsdA$q7m3GwL9bH3vL2ftzsYy2WdbSyi9xH9TLm1ZSeUq5pE";
  // The memory m is in KiB: 65536 is 64 MiB, so twice that is 131072, and twice 2 passes is 4.
  // Both limits are still taken together in the third row, and the next two rows go over one of
  // them by one while the other stays at its limit. The last row has a number that doesn't fit in
  // 64 bits: it must be refused as too large and not wrap round to something small.
  struct Case {
    const char* params;
    bool ok;
  } cases[] = {
      {"m=65536,t=2,p=1", true},
      {"m=8,t=1,p=1", true},
      {"m=131072,t=4,p=1", true},
      {"m=131073,t=4,p=1", false},
      {"m=131072,t=5,p=1", false},
      {"m=65536,t=2,p=2", false},
      {"m=65536,t=0,p=1", false},
      {"m=4194304,t=4294967295,p=1", false},
      {"m=99999999999999999999999,t=2,p=1", false},
  };
  for (const Case& c : cases) {
    std::string hash = std::string("$argon2id$v=19$") + c.params + tail;
    Settings got;
    std::string error;
    bool parsed = parse_settings("port = sim\nservcode = " + hash + "\n", &got, &error);
    if (c.ok) {
      EXPECT_TRUE(parsed) << c.params << ": " << error;
    } else {
      EXPECT_FALSE(parsed) << c.params;
      EXPECT_EQ(0u, error.find("TEEVEND.CFG:2: ")) << error;
    }
  }
}

TEST(Settings, LoadWithoutFileGivesDefaults) {
  MemFiles files;
  Settings got;
  // Set away from its default first, to show that a missing file resets the settings and doesn't
  // just leave them as they were.
  got.virtual_clock = true;
  std::string error;
  ASSERT_TRUE(load_settings(files, &got, &error)) << error;
  Settings want;
  // The expected name is worked out from the machine the test runs on, so the test holds on any
  // host. A host name that is no station name gives an empty station and no error, as there is no
  // registry here.
  want.station = is_station_name(host_name()) ? host_name() : "";
  expect_same(want, got);
}

TEST(Settings, LoadReadsTheFile) {
  MemFiles files;
  files.put("TEEVEND.CFG", "port = sim\nclock = virtual\nsim.reload = 3\n");
  Settings got;
  std::string error;
  ASSERT_TRUE(load_settings(files, &got, &error)) << error;
  EXPECT_TRUE(got.virtual_clock);
  // The extra brackets keep the commas of the braces from being taken as further arguments of the
  // macro.
  EXPECT_EQ((std::array<long, 4>{3, 3, 3, 3}), got.sim.reload_s);

  files.put("TEEVEND.CFG", "clock = virtual\ncolour = red\n");
  EXPECT_FALSE(load_settings(files, &got, &error));
  EXPECT_EQ(0u, error.find("TEEVEND.CFG:2: unknown key 'colour'")) << error;
}

// A file that is there but can't be read is an error, never the defaults.
TEST(Settings, LoadReadErrorIsAnError) {
  for (long step : {1, 2}) {  // the open, the first read
    SCOPED_TRACE(step);
    MemFiles mem;
    mem.put("TEEVEND.CFG", "clock = virtual\n");
    FaultFiles files(mem);
    // The open fails with EACCES, which must not be treated like a file that isn't there: that
    // case gives the defaults and succeeds.
    files.fail_at(step, step == 1 ? EACCES : EIO);
    Settings got;
    std::string error;
    EXPECT_FALSE(load_settings(files, &got, &error));
    // Needed because the text itself would be refused, with a virtual clock and no simulated port.
    // Without this check, a load that never met the fault would also return false, with a message
    // that names TEEVEND.CFG.
    EXPECT_TRUE(files.fired());
    EXPECT_NE(std::string::npos, error.find("TEEVEND.CFG")) << error;
  }
}

}  // namespace
}  // namespace teevend
