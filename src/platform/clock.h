// Clocks of the operating system.
#pragma once

#include <cstdint>

namespace fenk::platform {

// Wall-clock seconds since 1970-01-01 00:00 UTC; 0 when the clock reads a time before 1970.
uint64_t wall_clock_seconds();

// Milliseconds of a monotonic clock with an arbitrary origin; never goes backwards.
uint64_t monotonic_millis();

}  // namespace fenk::platform
