// Keys shaped like the coin table's, shared by the B-tree benchmarks so both measure the same trees.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

namespace bench {

using Key36 = std::array<uint8_t, 36>;

// Key i: 32 bytes of a mixed hash of i (like a txid), then the output index.
inline Key36 coin_key(uint64_t i) {
  Key36 key{};
  uint64_t x = i * 0x9E3779B97F4A7C15ULL + 1;
  for (size_t b = 0; b < 32; b += 8) {
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ULL;
    x ^= x >> 29;
    std::memcpy(key.data() + b, &x, 8);
  }
  key[35] = static_cast<uint8_t>(i % 4);
  return key;
}

}  // namespace bench
