// Direct port I/O on the first parallel port's registers, 0x378 (data) and
// 0x379 (status), for a machine without ppdev. It needs root or the
// capability CAP_SYS_RAWIO, and exists only on x86 PCs.
#pragma once

#include <memory>

#include "platform/port.h"
#include "platform/status.h"

namespace teevend {

#if defined(__x86_64__) || defined(__i386__)
inline constexpr bool kHaveIoPort = true;
#else
inline constexpr bool kHaveIoPort = false;
#endif

inline constexpr unsigned kDataRegister = 0x378;
inline constexpr unsigned kStatusRegister = 0x379;

// Gains access to the two registers. The lines are not written until the
// station writes them. When the port is destroyed it writes 0 (every line off)
// and gives the access up.
Status open_io_port(std::unique_ptr<Port>* out);

}  // namespace teevend
