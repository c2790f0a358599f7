// Signals. Every signal whose default action would end the process is taken
// one of two ways, so that no signal ever ends the station with a line on.
//
// A stop from outside ends whatever the station is doing. The stop signals
// are SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
// SIGPROF, SIGPWR, SIGXCPU, SIGIO (SIGPOLL), SIGSTKFLT and the real-time
// signals SIGRTMIN..SIGRTMAX. They are blocked all the time, so
// nothing between two waits is ever cut short: a record file being written is
// left with its old or its new contents, never half of each. They are let
// through only inside the platform's blocking calls (the one-second wait,
// reading a token, waiting for a key), which then throw StopRequested; the
// virtual clock's wait and every read also take a stop that is still pending.
// The program's entry catches it and takes the single safe-stop path, which
// switches every line off.
//
// A crash signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS)
// means that the program itself has failed (the kernel raises them for a
// fault, abort() for a broken invariant) and that nothing of it can be
// trusted to run on. A last-resort handler, on a stack of its own so that a
// stack overflow is covered, switches the lines of the last-resort port off
// (Port::emergency_off) and lets the signal end the process: its wait status
// shows the signal, and it dumps core where that is enabled.
//
// SIGPIPE is ignored (a write to a console or a pipe nobody reads fails
// instead), and so is SIGXFSZ: a write beyond the file-size limit (ulimit -f)
// fails with EFBIG, which the records take as a full disk, and the station
// serves on. SIGKILL and SIGSTOP cannot be caught, and neither can the signals
// 32 and 33: the kernel's real-time signals start at 32, but the C library
// keeps the first two for its threads (SIGRTMIN is 34) and refuses a handler
// for them. Those, like SIGKILL and the kernel's out-of-memory killer, end
// the process with the lines as they were; the service then switches them
// off (teevend-linetest --off, after every end of the station).
#pragma once

#include <signal.h>

namespace teevend {

class Port;

struct StopRequested {
  int signal = 0;
};

// Makes the stop signals stop requests, as described above. A stop signal the
// caller ignores stays ignored (as under nohup). The job-control signals
// SIGTSTP, SIGTTIN and SIGTTOU are ignored: a suspended station could be left
// with a hopper running; SIGXFSZ is ignored, as described above. Called once
// at start-up, after the port is opened and before anything is driven.
void catch_stop_signals();

// For a program that drives no port (the report, the service-code and
// registry tools): SIGXFSZ ignored, so that a write beyond the file-size
// limit fails with EFBIG and is told, instead of ending the program with a
// scratch file left behind.
void ignore_file_size_signal();

// Throws StopRequested once a stop signal has arrived, also one that is still
// pending. Does nothing before catch_stop_signals().
void throw_if_stop_requested();

// The signal mask for a blocking wait (ppoll): the stop signals let through,
// so that one ends the wait with EINTR. Null before catch_stop_signals(),
// which leaves the mask as it is.
const sigset_t* stop_wait_mask();

// Installs the last-resort handler for the crash signals, as described above,
// and unblocks them. It is installed also for a crash signal the caller
// ignores: the kernel does not let a fault be ignored, it ends the process.
// Called once at start-up, as soon as the port is opened.
void catch_crash_signals();

// The port whose lines the last-resort handler switches off; null for none.
// The program sets it once the port is made (the trace, once there is one,
// since it forwards to the port and records the write) and clears it before
// the port is destroyed.
void set_last_resort_port(Port* port) noexcept;

}  // namespace teevend
