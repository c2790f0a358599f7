#include "platform/stop.h"

#include <ctime>

namespace teevend {
namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
constexpr int kJobControl[] = {SIGTSTP, SIGTTIN, SIGTTOU};

volatile sig_atomic_t g_signal = 0;  // the first stop signal that arrived
bool g_caught = false;
sigset_t g_stops;      // the stop signals taken as stop requests
sigset_t g_wait_mask;  // the mask inside a blocking wait

void on_stop(int sig) {
  if (g_signal == 0) g_signal = sig;
}

}  // namespace

void catch_stop_signals() {
  sigemptyset(&g_stops);
  for (int sig : kStopSignals) {
    struct sigaction old {};
    sigaction(sig, nullptr, &old);
    if (old.sa_handler != SIG_IGN) sigaddset(&g_stops, sig);
  }
  sigset_t before;
  sigprocmask(SIG_BLOCK, &g_stops, &before);
  g_wait_mask = before;
  for (int sig : kStopSignals) {
    if (sigismember(&g_stops, sig)) sigdelset(&g_wait_mask, sig);
  }

  struct sigaction act {};
  act.sa_handler = on_stop;
  act.sa_mask = g_stops;
  act.sa_flags = 0;  // no restart: the wait that a stop interrupts ends
  for (int sig : kStopSignals) {
    if (sigismember(&g_stops, sig)) sigaction(sig, &act, nullptr);
  }
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (int sig : kJobControl) sigaction(sig, &ignore, nullptr);
  g_caught = true;
}

void throw_if_stop_requested() {
  if (!g_caught) return;
  if (g_signal == 0) {
    sigset_t pending;
    sigpending(&pending);
    for (int sig : kStopSignals) {
      if (!sigismember(&g_stops, sig) || !sigismember(&pending, sig)) continue;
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

}  // namespace teevend
