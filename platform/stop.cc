#include "platform/stop.h"

#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <ctime>

#include "platform/port.h"

namespace teevend {
namespace {

// The stop signals but the real-time ones, which are SIGRTMIN..SIGRTMAX (32
// and 33, below SIGRTMIN, are the C library's own: it takes no handler for
// them).
constexpr int kStopSignals[] = {
    SIGTERM,   SIGINT,    SIGHUP,  SIGQUIT, SIGUSR1, SIGUSR2,
    SIGALRM,   SIGVTALRM, SIGPROF, SIGPWR,  SIGXCPU, SIGIO,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};
constexpr int kJobControl[] = {SIGTSTP, SIGTTIN, SIGTTOU};
// A write beyond the file-size limit then fails with EFBIG, as on a full disk.
constexpr int kIgnored[] = {SIGXFSZ};
// The last-resort handler's own stack (or the system's advice, if larger).
constexpr std::size_t kCrashStackBytes = 64 * 1024;

volatile sig_atomic_t g_signal = 0;  // the first stop signal that arrived
bool g_caught = false;
sigset_t g_stops;      // the stop signals taken as stop requests
sigset_t g_wait_mask;  // the mask inside a blocking wait

static_assert(std::atomic<Port*>::is_always_lock_free, "read in a signal handler");
std::atomic<Port*> g_last_resort{nullptr};

template <typename F>
void for_each_stop_signal(F f) {
  for (int sig : kStopSignals) f(sig);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) f(sig);
}

void on_stop(int sig) {
  if (g_signal == 0) g_signal = sig;
}

// Async-signal-safe only: no allocation, no lock, no stdio, no exception.
// Every signal is blocked while it runs.
void on_crash(int sig) {
  // Taken once: a fault inside emergency_off() ends the process at once.
  if (Port* port = g_last_resort.exchange(nullptr)) port->emergency_off();
  // SA_RESETHAND has put the default action back: the signal ends the
  // process here. (A fault would also end it by coming again on return.)
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  sigprocmask(SIG_UNBLOCK, &one, nullptr);
  raise(sig);
}

}  // namespace

void catch_stop_signals() {
  sigemptyset(&g_stops);
  for_each_stop_signal([](int sig) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) {
      sigaddset(&g_stops, sig);
    }
  });
  sigset_t before;
  sigprocmask(SIG_BLOCK, &g_stops, &before);
  g_wait_mask = before;
  for_each_stop_signal([](int sig) {
    if (sigismember(&g_stops, sig) == 1) sigdelset(&g_wait_mask, sig);
  });
  for (int sig : kCrashSignals) sigdelset(&g_wait_mask, sig);  // never blocked

  struct sigaction act {};
  act.sa_handler = on_stop;
  act.sa_mask = g_stops;
  act.sa_flags = 0;  // no restart: the wait that a stop interrupts ends
  for_each_stop_signal([&act](int sig) {
    if (sigismember(&g_stops, sig) == 1) sigaction(sig, &act, nullptr);
  });
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (int sig : kJobControl) sigaction(sig, &ignore, nullptr);
  ignore_file_size_signal();
  g_caught = true;
}

void ignore_file_size_signal() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (int sig : kIgnored) sigaction(sig, &ignore, nullptr);
}

void throw_if_stop_requested() {
  if (!g_caught) return;
  if (g_signal == 0) {
    sigset_t pending;
    sigpending(&pending);
    const int last = SIGRTMAX;
    for (int sig = 1; sig <= last; ++sig) {
      if (sigismember(&g_stops, sig) != 1 || sigismember(&pending, sig) != 1) continue;
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, sig);
      const timespec now{0, 0};
      sigtimedwait(&one, nullptr, &now);  // takes it, so that it is not delivered later
      g_signal = sig;
      break;
    }
  }
  if (g_signal != 0) throw StopRequested{g_signal};
}

const sigset_t* stop_wait_mask() {
  return g_caught ? &g_wait_mask : nullptr;
}

void catch_crash_signals() {
  static char* stack_memory = nullptr;  // kept for the life of the process
  if (stack_memory == nullptr) {
    std::size_t size = kCrashStackBytes;
    long advised = sysconf(_SC_SIGSTKSZ);
    if (advised > 0 && static_cast<std::size_t>(advised) > size) {
      size = static_cast<std::size_t>(advised);
    }
    stack_memory = new char[size];
    stack_t stack{};
    stack.ss_sp = stack_memory;
    stack.ss_size = size;
    sigaltstack(&stack, nullptr);
  }
  struct sigaction act {};
  act.sa_handler = on_crash;
  sigfillset(&act.sa_mask);
  act.sa_flags = SA_ONSTACK | SA_RESETHAND;
  sigset_t crashes;
  sigemptyset(&crashes);
  for (int sig : kCrashSignals) {
    sigaction(sig, &act, nullptr);
    sigaddset(&crashes, sig);
  }
  sigprocmask(SIG_UNBLOCK, &crashes, nullptr);
}

void set_last_resort_port(Port* port) noexcept {
  g_last_resort.store(port);
}

}  // namespace teevend
