// Stepping a file fault through every operation of a path.
#pragma once

#include <functional>
#include <string>

namespace teevend::testing {

// Runs a path once for each of its file operations, failing that one:
// `run(n, done)` makes fresh files, fails their operation `n` (FaultFiles'
// fail_at), runs the path and checks it, and sets `done` when the fault did
// not fire (the path ran through: its checks are the whole path's). Called
// for n = 1, 2, 3 ... until `done`, or until a fatal failure. A path still
// not through after `limit` faults fails the test with `never`. Returns the
// last n: one more than the operations of a path that ran through.
long step_fault(const std::function<void(long n, bool& done)>& run, long limit = 100,
                const std::string& never = "the path never runs through");

}  // namespace teevend::testing
