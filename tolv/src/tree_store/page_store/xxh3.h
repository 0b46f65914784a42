// XXH3-128, the hash behind every checksum of the engine (B-tree pages, commit slots).
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "tolv/src/tree_store/page_store/base.h"

namespace tolv::xxh3 {

// The published XXH3-128 of `data` with `seed` (default secret). The engine always passes seed 0.
// Uses 256-bit vector instructions where the processor has them; the result is the same either way.
Checksum hash128_with_seed(std::span<const uint8_t> data, uint64_t seed);

// XXH3-128 with seed 0 of bytes handed over in pieces: digest() is hash128_with_seed of their join, for
// bytes that are never all in memory at once. Move-only.
class Hasher128 {
 public:
  Hasher128();
  ~Hasher128();
  Hasher128(Hasher128&&) noexcept;
  Hasher128& operator=(Hasher128&&) noexcept;
  Hasher128(const Hasher128&) = delete;
  Hasher128& operator=(const Hasher128&) = delete;

  void update(std::span<const uint8_t> data);
  // The hash of everything updated so far; more may follow.
  Checksum digest() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tolv::xxh3
