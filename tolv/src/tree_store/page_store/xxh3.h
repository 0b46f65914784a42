// XXH3-128, the hash behind every checksum of the engine (B-tree pages, commit slots).
#pragma once

#include <cstdint>
#include <span>

#include "tolv/src/tree_store/page_store/base.h"

namespace tolv::xxh3 {

// The published XXH3-128 of `data` with `seed` (default secret). The engine always passes seed 0.
// Uses 256-bit vector instructions where the processor has them; the result is the same either way.
Checksum hash128_with_seed(std::span<const uint8_t> data, uint64_t seed);

}  // namespace tolv::xxh3
