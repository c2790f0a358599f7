#include "tests/support/fault_steps.h"

#include <gtest/gtest.h>

namespace teevend::testing {

long step_fault(const std::function<void(long n, bool& done)>& run, long limit,
                const std::string& never) {
  for (long n = 1;; ++n) {
    bool done = false;
    run(n, done);
    if (done || ::testing::Test::HasFatalFailure()) return n;
    if (n >= limit) {
      ADD_FAILURE() << never;
      return n;
    }
  }
}

}  // namespace teevend::testing
