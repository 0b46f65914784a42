// Proof of work and difficulty: the compact "bits" form of a target, the work a block adds to its
// chain, the Argon2id proof-of-work hasher and its shared pool, the header check, and the ASERT
// rule for the next block's bits.
//
// A header's proof-of-work hash is Argon2id (version 0x13, one lane, one pass, the network's
// memory, 32-byte tag) of its 88-byte encoding, salted with "fenk proof of work v1", read as a
// little-endian U256 that must not exceed the header's target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "src/lib/u256.h"
#include "src/types.h"

namespace fenk {

struct Params;

// One Argon2id context with its own working memory (64-byte aligned, zero-filled when made),
// reused for any number of hashes: the hasher allocates once in its life.
// Used by one thread at a time; move-only.
class PowHasher {
 public:
  // A hasher for the network's `pow_memory_kib`.
  explicit PowHasher(const Params& params);
  // A hasher with `memory_kib` KiB of working memory. Requires: memory_kib >= 8 (Argon2id's
  // minimum); a smaller value stops the program.
  explicit PowHasher(uint32_t memory_kib);
  ~PowHasher();

  PowHasher(PowHasher&& other) noexcept;
  PowHasher& operator=(PowHasher&& other) noexcept;
  PowHasher(const PowHasher&) = delete;
  PowHasher& operator=(const PowHasher&) = delete;

  // The 32-byte proof-of-work hash of the header. Cannot fail: the parameters are fixed.
  Hash256 hash(const BlockHeader& header);

  uint32_t memory_kib() const { return memory_kib_; }

 private:
  struct FreeAligned {
    void operator()(uint8_t* p) const;
  };

  uint32_t memory_kib_ = 0;
  size_t memory_bytes_ = 0;  // 4 × floor(memory_kib / 4) blocks of 1,024 bytes
  std::unique_ptr<uint8_t, FreeAligned> memory_;
};

// Idle hashers shared by the threads that check headers. The mutex is held only to take or give
// back a hasher, never while one hashes. Holds at most kMaxIdle hashers.
class PowHasherPool {
 public:
  static constexpr size_t kMaxIdle = 32;

  PowHasherPool() = default;
  PowHasherPool(const PowHasherPool&) = delete;
  PowHasherPool& operator=(const PowHasherPool&) = delete;

  // The most recently returned idle hasher, or nothing when none is idle.
  std::unique_ptr<PowHasher> take();
  // Keeps `hasher` for reuse, or frees it when kMaxIdle hashers are idle already.
  void give_back(std::unique_ptr<PowHasher> hasher);
  // How many hashers are idle now.
  size_t idle_count() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<PowHasher>> idle_;
};

namespace pow {

// The target that compact `bits` stand for, or nothing for a set sign bit, a size above 32, a
// zero mantissa or target, or a non-canonical encoding.
std::optional<U256> target_from_bits(uint32_t bits);
// The canonical compact form of `target`.
uint32_t compact_from_target(const U256& target);
// The work of a block with these bits: floor(2^256 / (target + 1)), or 0 for invalid bits.
U256 work_from_bits(uint32_t bits);

// True when the proof-of-work hash, read as a little-endian number, is at most the target.
bool meets_target(const Hash256& hash, const U256& target);

// True when the header's bits decode to a target within the network's `pow_limit` and its
// proof-of-work hash is at most that target. Safe from many threads at once: hashers come from
// `pool` (a new one when it is empty) and go back to it.
bool check_pow(const Params& params, PowHasherPool& pool, const BlockHeader& header);

// The bits that the child of this parent must carry (ASERT, anchored at block 1). `anchor_time` is
// the time of block 1 on the parent's branch (the parent's own time when it is block 1).
uint32_t next_bits(const Params& params, uint64_t parent_time, uint64_t anchor_time, uint32_t parent_height);

}  // namespace pow
}  // namespace fenk
