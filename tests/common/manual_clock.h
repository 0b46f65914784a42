// A clock the test sets: unix seconds and monotonic nanoseconds move only when told. Readable from
// any thread while a test sets it.
#pragma once

#include <atomic>
#include <cstdint>

#include "src/platform/clock.h"

namespace fenk::testing {

class ManualClock final : public platform::Clock {
 public:
  explicit ManualClock(uint64_t unix = 0, uint64_t nanos = 1'000'000'000) : unix_(unix), mono_(nanos) {}

  uint64_t unix_seconds() const override { return unix_.load(); }
  uint64_t monotonic_nanos() const override { return mono_.load(); }
  void set_unix(uint64_t seconds) { unix_.store(seconds); }
  void set_nanos(uint64_t nanos) { mono_.store(nanos); }
  void advance_nanos(uint64_t nanos) { mono_.fetch_add(nanos); }

 private:
  std::atomic<uint64_t> unix_;
  std::atomic<uint64_t> mono_;
};

}  // namespace fenk::testing
