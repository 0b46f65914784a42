/*
 * Reads the standard library's system and steady clocks as plain unsigned counts, and offers both
 * through one shared Clock object.
 */
#include "src/platform/clock.h"

#include <chrono>

namespace fenk::platform {

uint64_t wall_clock_seconds() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // A negative count would wrap to a huge unsigned number.
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

uint64_t monotonic_millis() {
  const auto t = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(t).count());
}

uint64_t monotonic_nanos() {
  const auto t = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t).count());
}

namespace {

class SystemClock final : public Clock {
 public:
  uint64_t unix_seconds() const override { return wall_clock_seconds(); }
  // The qualifier is needed: the bare name would find this method and call itself without end.
  uint64_t monotonic_nanos() const override { return platform::monotonic_nanos(); }
};

}  // namespace

const Clock& system_clock() {
  // Built on first use, once even when threads race.
  static const SystemClock clock;
  return clock;
}

}  // namespace fenk::platform
