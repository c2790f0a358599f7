// What the machine is called, and its random source.
#pragma once

#include <cstddef>
#include <string>

namespace teevend {

// The host name (gethostname); empty when it cannot be told.
std::string host_name();

// Fills `out` with `size` bytes from the kernel's random source
// (getrandom), waiting for it to be ready if need be. False, with the
// reason in `*why`, when it cannot.
bool random_bytes(void* out, std::size_t size, std::string* why);

}  // namespace teevend
