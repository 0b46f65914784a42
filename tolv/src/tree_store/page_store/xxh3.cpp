/*
 * Computes XXH3-128 through the xxHash library, in one call or piece by piece, and builds the
 * Checksum from the low and then the high 64-bit half on both paths.
 */
#include "tolv/src/tree_store/page_store/xxh3.h"

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>
#if defined(__x86_64__) || defined(_M_X64)
#define XXH_DISPATCH_DISABLE_REPLACE
#include <xxh_x86dispatch.h>
#define TOLV_XXH3_128 XXH3_128bits_withSeed_dispatch
#define TOLV_XXH3_128_UPDATE XXH3_128bits_update_dispatch
#else
#define TOLV_XXH3_128 XXH3_128bits_withSeed
#define TOLV_XXH3_128_UPDATE XXH3_128bits_update
#endif

namespace tolv::xxh3 {

Checksum hash128_with_seed(std::span<const uint8_t> data, uint64_t seed) {
  // The dispatching entry point picks the widest vector unit the processor reports at run time.
  const XXH128_hash_t h = TOLV_XXH3_128(data.data(), data.size(), seed);
  return Checksum(h.low64, h.high64);
}

struct Hasher128::State {
  XXH3_state_t xxh;
};

Hasher128::Hasher128() : state_(std::make_unique<State>()) {
  XXH3_INITSTATE(&state_->xxh);
  (void)XXH3_128bits_reset(&state_->xxh);  // cannot fail on a state of its own
}

// Defaulted here because unique_ptr needs the complete State to delete it. A moved-from hasher has
// a null state_ and must be assigned to before it hashes again.
Hasher128::~Hasher128() = default;
Hasher128::Hasher128(Hasher128&&) noexcept = default;
Hasher128& Hasher128::operator=(Hasher128&&) noexcept = default;

void Hasher128::update(std::span<const uint8_t> data) {
  // An empty span may carry a null pointer and adds nothing to the hash.
  if (data.empty()) return;
  (void)TOLV_XXH3_128_UPDATE(&state_->xxh, data.data(), data.size());
}

Checksum Hasher128::digest() const {
  const XXH128_hash_t h = XXH3_128bits_digest(&state_->xxh);
  return Checksum(h.low64, h.high64);
}

}  // namespace tolv::xxh3
