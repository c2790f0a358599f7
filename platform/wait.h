// The one blocking wait of the platform: every sleep and every wait for input
// ends up here, so that a stop is taken at once and the console's kept
// output is written while the station waits.
#pragma once

#include <cstdint>

namespace teevend {

// Waits until the monotonic time `deadline_ns` (negative: no deadline) or
// until descriptor `read_fd` is readable (data, its end or an error; -1: no
// descriptor). The stop signals are let through, and a stop throws
// StopRequested. Meanwhile text that the console could not take at once is
// written as it takes it. True when `read_fd` became readable.
bool wait_until(std::int64_t deadline_ns, int read_fd = -1);

// As wait_until, for descriptor `fd` to be readable (`readable`), writable
// (`writable`) or either; an error or hang-up on it counts as ready. True
// when `fd` became ready before the deadline.
bool wait_until_ready(std::int64_t deadline_ns, int fd, bool readable, bool writable);

}  // namespace teevend
