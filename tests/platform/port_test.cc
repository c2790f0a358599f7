// The hardware port backends, where they can be tried without hardware: a
// device that is missing or is no parallel port, and direct port I/O refused.
// Every case must stop the program before its banner, with a message that
// names the device, the cause and what to do, and exit status 2.
//
// No test here ever opens a real /dev/parport* or reaches a port register:
// the devices are paths in a scratch folder, and port = io runs only in a
// child whose kernel filter refuses ioperm and iopl.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/io_port.h"
#include "platform/ports.h"
#include "tests/support/child.h"
#include "tests/support/scratch_dir.h"

#if defined(__x86_64__)
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cstddef>
#endif

namespace teevend {
namespace {

using testing::RunResult;
using testing::TempDir;

struct RefusedDevice {
  const char* name;    // made in the scratch folder: "plain" a file, "dir" a folder
  int err;             // the cause
  const char* step;    // "open" or "claim"
  const char* advice;  // part of what to do
};

const RefusedDevice kRefused[] = {
    {"no-such-parport", ENOENT, "cannot open the parallel port ", "modprobe ppdev"},
    {"plain", ENOTTY, "cannot claim the parallel port ", "is not a parallel port (ppdev) device"},
    {"dir", EISDIR, "cannot open the parallel port ", "group lp"},
};

void make_device(const TempDir& dir, const std::string& name) {
  if (name == "plain") dir.write(name, "not a port\n");
  if (name == "dir") {
    ASSERT_EQ(mkdir(dir.file(name).c_str(), 0755), 0);
  }
}

TEST(PpdevPort, RefusedDeviceIsReportedWithCauseAndAdvice) {
  for (const RefusedDevice& c : kRefused) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    make_device(dir, c.name);
    std::unique_ptr<Port> port;
    Status s = open_port(PortKind::ppdev, dir.file(c.name), &port);
    EXPECT_EQ(s.code, c.err);
    EXPECT_EQ(port, nullptr);
    EXPECT_EQ(s.what.rfind(c.step + dir.file(c.name), 0), 0u) << s.what;
    EXPECT_NE(s.what.find(std::strerror(c.err)), std::string::npos) << s.what;
    EXPECT_NE(s.what.find(c.advice), std::string::npos) << s.what;
  }
}

// The advice for a missing device: where to load the driver at every boot
// (as README says), and how to run without hardware.
TEST(PpdevPort, MissingDeviceNamesTheBootFileAndTheSimulatedStation) {
  TempDir dir;
  std::unique_ptr<Port> port;
  Status s = open_port(PortKind::ppdev, dir.file("no-such-parport"), &port);
  ASSERT_EQ(s.code, ENOENT);
  EXPECT_NE(s.what.find("put ppdev in /etc/modules-load.d/ppdev.conf"), std::string::npos)
      << s.what;
  EXPECT_NE(s.what.find("To run a simulated station instead, set port = sim."), std::string::npos)
      << s.what;
}

// Both programs stop before their banner and touch neither the port nor the trace.
TEST(PpdevPort, ProgramsStopBeforeTheBanner) {
  for (const char* program : {TEEVEND_BIN, TEEVEND_LINETEST_BIN}) {
    for (const RefusedDevice& c : kRefused) {
      SCOPED_TRACE(std::string(program) + " " + c.name);
      TempDir dir;
      make_device(dir, c.name);
      dir.write("TEEVEND.CFG", "trace = trace.txt\nport = ppdev " + dir.file(c.name) + "\n");
      RunResult r = testing::run_program(program, dir.path(), "1\n");
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.out, "");
      std::string name = std::strrchr(program, '/') + 1;
      EXPECT_EQ(r.err.rfind(name + ": " + c.step + dir.file(c.name), 0), 0u) << r.err;
      EXPECT_NE(r.err.find(std::strerror(c.err)), std::string::npos) << r.err;
      EXPECT_FALSE(dir.exists("trace.txt"));
      if (std::string(c.name) == "plain") {
        EXPECT_EQ(dir.read("plain"), "not a port\n");
      }
    }
  }
}

// In the child, just before the program starts: run as nobody, so that the
// permissions of a file hold also when the tests run as root.
void become_nobody() {
  if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
    _exit(125);
  }
}

TEST(PpdevPort, DeviceWithoutAccessNamesGroupLp) {
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  dir.write("locked", "");
  ASSERT_EQ(chmod(dir.file("locked").c_str(), 0), 0);
  dir.write("TEEVEND.CFG", "port = ppdev " + dir.file("locked") + "\n");
  testing::Child station(TEEVEND_BIN, dir.path(), {.before_exec = become_nobody});
  station.close_input();
  int status = station.wait();
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 125) << "could not run as nobody";
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_EQ(station.output(), "");
  std::string err = dir.read("stderr.txt");
  EXPECT_NE(err.find(dir.file("locked") + ": Permission denied."), std::string::npos) << err;
  EXPECT_NE(err.find("add it to group lp"), std::string::npos) << err;
}

#if defined(__x86_64__)

// In the child, just before the program starts: the kernel refuses ioperm and
// iopl with EPERM, whatever the child's privileges, so the program can never
// reach a register. A child that cannot be so confined does not run at all.
void refuse_port_io() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000, 3, 0),  // the x32 calls too
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_ioperm, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_iopl, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    _exit(125);
  }
}

// Runs the station on port = io in a child that refuses port access.
RunResult run_io_station(const TempDir& dir) {
  dir.write("TEEVEND.CFG", "trace = trace.txt\nport = io\n");
  return testing::run_program(TEEVEND_BIN, dir.path(), "", {.before_exec = refuse_port_io});
}

TEST(IoPort, RefusedAccessNeedsRootOrRawIo) {
  TempDir dir;
  RunResult r = run_io_station(dir);
  ASSERT_NE(r.status, 125) << "the child could not be kept from port access";
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("teevend: cannot reach the parallel port's registers 0x378-0x379 "
                        "(port = io): Operation not permitted. ",
                        0),
            0u)
      << r.err;
  EXPECT_NE(r.err.find("root or the capability CAP_SYS_RAWIO"), std::string::npos) << r.err;
  EXPECT_FALSE(dir.exists("trace.txt"));
}

#endif

}  // namespace
}  // namespace teevend
