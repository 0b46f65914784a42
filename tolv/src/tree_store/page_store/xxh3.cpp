#include "tolv/src/tree_store/page_store/xxh3.h"

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>
#if defined(__x86_64__) || defined(_M_X64)
#define XXH_DISPATCH_DISABLE_REPLACE
#include <xxh_x86dispatch.h>
#define TOLV_XXH3_128 XXH3_128bits_withSeed_dispatch
#else
#define TOLV_XXH3_128 XXH3_128bits_withSeed
#endif

namespace tolv::xxh3 {

Checksum hash128_with_seed(std::span<const uint8_t> data, uint64_t seed) {
  // The dispatching entry point picks the widest vector unit the processor reports at run time.
  const XXH128_hash_t h = TOLV_XXH3_128(data.data(), data.size(), seed);
  return Checksum(h.low64, h.high64);
}

}  // namespace tolv::xxh3
