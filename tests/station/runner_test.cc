// The one safe stop of every program that drives the port: whatever ends the
// program, 0 is written to the port before it exits, and the exit status says
// what ended it. Each case runs in a child process, which the runner's signal
// handling and folder lock would otherwise outlive.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/ports.h"
#include "platform/stop.h"
#include "station/startup.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/tickets.h"

namespace teevend {
namespace {

using testing::split_lines;
using testing::TempDir;

const std::string kSim = "port = sim\nclock = virtual\ntrace = trace.txt\n";
const std::string kSimulated =
    "prog: port = sim: this is a SIMULATED station; no hardware is driven\n";

struct Case {
  const char* name;
  std::string settings;
  std::function<void(ProgramSetup&)> body;  // after it has switched lines 1 to 5 on
  int status;
  std::string error;   // standard error after the line of the simulated station
  std::string closed;  // what the close hook was told, "" when set-up failed
};

const Case kCases[] = {
    {"end", kSim, [](ProgramSetup&) {}, 0, "", "closed 0 ended\n"},
    {"stop signal", kSim,
     [](ProgramSetup& setup) {
       raise(SIGTERM);  // blocked until the wait lets it through
       setup.clock->wait_second();
     },
     128 + SIGTERM, "", "closed 143\n"},
    {"port failed", kSim,
     [](ProgramSetup&) { throw PortFailed{"write /dev/parport0: No such device"}; }, 1,
     "prog: the port failed: write /dev/parport0: No such device; stopping\n", "closed 1\n"},
    {"exception", kSim, [](ProgramSetup&) { throw std::runtime_error("out of order"); }, 1,
     "prog: out of order; stopping\n", "closed 1\n"},
    {"other exception", kSim, [](ProgramSetup&) { throw 42; }, 1,
     "prog: an unexpected exception; stopping\n", "closed 1\n"},
};

struct Ran {
  int wait_status = 0;
  std::string out;
  std::string err;
};

// Runs `program` in a child process in `dir`, input from /dev/null.
Ran run_in_child(const TempDir& dir, const PortProgram& program) {
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.path().c_str()) != 0) _exit(120);
    int in = open("/dev/null", O_RDONLY);
    int out = open("out.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open("err.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) _exit(121);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    _exit(run_port_program(program));
  }
  Ran r;
  EXPECT_GT(pid, 0);
  EXPECT_EQ(waitpid(pid, &r.wait_status, 0), pid);
  r.out = dir.read("out.txt");
  r.err = dir.read("err.txt");
  return r;
}

PortProgram program_for(const Case& c) {
  PortProgram p;
  p.name = "prog";
  p.failure_end = "; stopping";
  p.run = [&c](ProgramSetup& setup, Files&, Console&) {
    setup.port->write_data(0x1f);
    c.body(setup);
  };
  p.close = [](ProgramSetup&, Console& console, int status, bool ended) {
    console.write("closed " + std::to_string(status) + (ended ? " ended" : "") + "\n");
    return status;
  };
  return p;
}

TEST(SafeStop, WhateverEndsTheProgramEveryLineGoesOffAndTheStatusSaysWhat) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("TEEVEND.CFG", c.settings);
    Ran r = run_in_child(dir, program_for(c));
    ASSERT_TRUE(WIFEXITED(r.wait_status)) << r.wait_status;
    EXPECT_EQ(WEXITSTATUS(r.wait_status), c.status);
    EXPECT_EQ(r.err, kSimulated + c.error);
    EXPECT_EQ(r.out, c.closed);
    std::vector<std::string> trace = split_lines(dir.read("trace.txt"));
    ASSERT_EQ(trace.size(), 2u) << dir.read("trace.txt");
    EXPECT_EQ(trace[0].substr(trace[0].find(' ')), " out 1f");
    EXPECT_EQ(trace[1].substr(trace[1].find(' ')), " out 00");
  }
}

// A set-up fault stops the program before it touches the port.
TEST(SafeStop, SetUpFaultIsStatusTwoAndThePortIsUntouched) {
  TempDir dir;
  dir.write("TEEVEND.CFG", kSim + "colour = red\n");
  Case c{"set-up", "", [](ProgramSetup&) {}, 2, "", ""};
  Ran r = run_in_child(dir, program_for(c));
  ASSERT_TRUE(WIFEXITED(r.wait_status)) << r.wait_status;
  EXPECT_EQ(WEXITSTATUS(r.wait_status), 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("prog: TEEVEND.CFG:4: unknown key 'colour'"), std::string::npos) << r.err;
  EXPECT_FALSE(dir.exists("trace.txt"));
}

// The port refuses the write of 0 after the program's end: reported, status 1.
TEST(SafeStop, FailedWriteOfZeroIsStatusOne) {
  class RefusingPort : public Port {
   public:
    void write_data(std::uint8_t byte) override {
      if (byte == 0) throw PortFailed{"write /dev/parport0: Input/output error"};
    }
    std::uint8_t read_status() override { return 0; }
  };
  PortProgram p;
  p.name = "prog";
  p.failure_end = "; stopping";
  RefusingPort port;
  bool ended = false;
  EXPECT_EQ(run_then_all_off(
                p, port, [] {}, &ended),
            1);
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace teevend
