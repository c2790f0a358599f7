// A stop from outside ends whatever the station is doing. The stop signals
// (SIGTERM, SIGINT, SIGHUP, SIGQUIT) are blocked all the time, so nothing
// between two waits is ever cut short: a record file being written is left
// with its old or its new contents, never half of each. They are let through
// only inside the platform's blocking calls (the one-second wait, reading a
// token, waiting for a key), which then throw StopRequested; the virtual
// clock's wait and every read also take a stop that is still pending. The
// program's entry catches it and takes the single safe-stop path, which
// switches every line off.
#pragma once

#include <signal.h>

namespace teevend {

struct StopRequested {
  int signal = 0;
};

// Makes the stop signals stop requests, as described above. A stop signal the
// caller ignores stays ignored (as under nohup). The job-control signals
// SIGTSTP, SIGTTIN and SIGTTOU are ignored: a suspended station could be left
// with a hopper running. Called once at start-up, after the port is opened and
// before anything is driven.
void catch_stop_signals();

// Throws StopRequested once a stop signal has arrived, also one that is still
// pending. Does nothing before catch_stop_signals().
void throw_if_stop_requested();

// The signal mask for a blocking wait (ppoll): the stop signals let through,
// so that one ends the wait with EINTR. Null before catch_stop_signals(),
// which leaves the mask as it is.
const sigset_t* stop_wait_mask();

}  // namespace teevend
