// TEEVEND_ASAN is 1 in a build with AddressSanitizer, whose quarantine of
// freed memory makes resident sizes grow and allocations slower.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define TEEVEND_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TEEVEND_ASAN 1
#endif
#endif
