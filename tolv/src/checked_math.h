// Address and size arithmetic that must not wrap: an overflow here is a broken invariant, since
// every input was checked against the layout before it reaches these sums.
#pragma once

#include <cstdint>

#include "tolv/src/fatal.h"

namespace tolv {

// a * b, or a stop with `what` when the product overflows 64 bits.
inline uint64_t checked_mul(uint64_t a, uint64_t b, const char* what) {
  uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) fatal(what);
  return r;
}

// a + b, or a stop with `what` when the sum overflows 64 bits.
inline uint64_t checked_add(uint64_t a, uint64_t b, const char* what) {
  uint64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) fatal(what);
  return r;
}

}  // namespace tolv
