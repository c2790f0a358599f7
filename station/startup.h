// The station program: settings, platform, start-up, the main loop, and the
// one safe stop that switches every port line off.
#pragma once

namespace teevend {

// Exit status: 0 after the end of input, 2 for a settings or set-up fault
// found at start-up (reported on standard error before the port is touched).
int teevend_main();

}  // namespace teevend
