// Clocks of the operating system.
#pragma once

#include <cstdint>

namespace fenk::platform {

// Wall-clock seconds since 1970-01-01 00:00 UTC; 0 when the clock reads a time before 1970.
uint64_t wall_clock_seconds();

// Milliseconds of a monotonic clock with an arbitrary origin; never goes backwards.
uint64_t monotonic_millis();

// Nanoseconds of the same monotonic clock; never goes backwards.
uint64_t monotonic_nanos();

// The two clocks as one object, so that code reading time can be handed a manual clock in tests.
// Implementations must be safe to call from any thread.
class Clock {
 public:
  virtual ~Clock() = default;
  // Unix seconds of the system clock (0 before 1970): for times stored or compared with peers' data.
  virtual uint64_t unix_seconds() const = 0;
  // The monotonic clock in nanoseconds: for timers and ages.
  virtual uint64_t monotonic_nanos() const = 0;
};

// The operating system's clocks; lives as long as the process.
const Clock& system_clock();

}  // namespace fenk::platform
