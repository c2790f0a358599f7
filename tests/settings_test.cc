#include "station/settings.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "sim/fault_files.h"
#include "station/servcode.h"

namespace teevend {
namespace {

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
}

struct Good {
  const char* text;
  void (*want)(Settings&);  // the defaults, changed to what the text sets
};

// The simulated station, named: without a port setting the station drives
// the first parallel port.
void sim(Settings& s) {
  s.port = PortKind::sim;
  s.port_device.clear();
}

const Good kGood[] = {
    {"", [](Settings&) {}},
    {"# the station's settings\n\n   \n\t# indented comment\n", [](Settings&) {}},
    {"port = sim\nclock = real\n", sim},
    {"port = ppdev", [](Settings&) {}},
    {"port =  ppdev\t/dev/parport1 ",
     [](Settings& s) {
       s.port = PortKind::ppdev;
       s.port_device = "/dev/parport1";
     }},
#if defined(__x86_64__) || defined(__i386__)
    {"port = io",
     [](Settings& s) {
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
       s.sim.loaded = {1, 0, 0, 1};
     }},
    {"sim.loaded\t=\t0  0\t0 0",
     [](Settings& s) {
       s.sim.loaded = {0, 0, 0, 0};
     }},
    {"sim.balls = 0 5 1000000 7",
     [](Settings& s) {
       s.sim.balls = {0, 5, 1000000, 7};
     }},
    {"sim.reload = 5",
     [](Settings& s) {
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
};

TEST(Settings, GoodFilesParse) {
  for (const Good& g : kGood) {
    SCOPED_TRACE(g.text);
    Settings want;
    g.want(want);
    Settings got;
    // Every field is set, none left from before.
    got.port = static_cast<PortKind>(99);
    got.port_device = "junk";
    got.sim.balls = {9, 9, 9, 9};
    std::string error;
    ASSERT_TRUE(parse_settings(g.text, &got, &error)) << error;
    expect_same(want, got);
  }
}

struct Bad {
  const char* text;
  const char* error;  // the whole message
};

const Bad kBad[] = {
    {"port = sim\ncolour = red\n",
     "TEEVEND.CFG:2: unknown key 'colour' (known: servcode, port, clock, trace, "
     "service.timeout, audit.days, sim.loaded, sim.balls, sim.reload)"},
    {"\n\n# comment\nnonsense\n", "TEEVEND.CFG:4: expected a line 'key = value'"},
    {"= sim", "TEEVEND.CFG:1: expected a line 'key = value'"},
    {"Port = sim",
     "TEEVEND.CFG:1: unknown key 'Port' (known: servcode, port, clock, trace, "
     "service.timeout, audit.days, sim.loaded, sim.balls, sim.reload)"},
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
};

TEST(Settings, BadLinesNameTheirLine) {
  for (const Bad& b : kBad) {
    SCOPED_TRACE(b.text);
    Settings got;
    std::string error;
    EXPECT_FALSE(parse_settings(b.text, &got, &error));
    EXPECT_EQ(b.error, error);
  }
}

// The code in the clear where its hash belongs is refused, and the message
// does not repeat it.
TEST(Settings, ClearServiceCodeIsRefusedWithoutShowingIt) {
  for (const char* text : {"servcode = 605237", "servcode 605237"}) {
    SCOPED_TRACE(text);
    Settings got;
    std::string error;
    EXPECT_FALSE(parse_settings(text, &got, &error));
    EXPECT_EQ(0u, error.rfind("TEEVEND.CFG:1: ", 0)) << error;
    EXPECT_EQ(std::string::npos, error.find("605237")) << error;
  }
}

TEST(Settings, ServiceCodeHash) {
  std::optional<std::string> hash = hash_servcode("605237");
  ASSERT_TRUE(hash);
  Settings got;
  std::string error;
  ASSERT_TRUE(parse_settings("# set by teevend-servcode\nservcode = " + *hash + "\n", &got, &error))
      << error;
  EXPECT_EQ(hash, got.servcode);

  // A hash of another kind, or a cut one, is not a service-code hash.
  std::string argon2i = *hash;
  argon2i.replace(0, 10, "$argon2i$");
  for (const std::string& bad : {argon2i, hash->substr(0, hash->size() - 5)}) {
    EXPECT_FALSE(parse_settings("servcode = " + bad, &got, &error)) << bad;
    EXPECT_EQ(0u, error.find("TEEVEND.CFG:1: bad value for servcode")) << error;
  }
}

TEST(Settings, LoadWithoutFileGivesDefaults) {
  MemFiles files;
  Settings got;
  got.virtual_clock = true;
  std::string error;
  ASSERT_TRUE(load_settings(files, &got, &error)) << error;
  expect_same(Settings{}, got);
}

TEST(Settings, LoadReadsTheFile) {
  MemFiles files;
  files.put("TEEVEND.CFG", "port = sim\nclock = virtual\nsim.reload = 3\n");
  Settings got;
  std::string error;
  ASSERT_TRUE(load_settings(files, &got, &error)) << error;
  EXPECT_TRUE(got.virtual_clock);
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
    files.fail_at(step, step == 1 ? EACCES : EIO);
    Settings got;
    std::string error;
    EXPECT_FALSE(load_settings(files, &got, &error));
    EXPECT_TRUE(files.fired());
    EXPECT_NE(std::string::npos, error.find("TEEVEND.CFG")) << error;
  }
}

}  // namespace
}  // namespace teevend
