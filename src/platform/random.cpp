#include "src/platform/random.h"

#include <sodium.h>

namespace fenk::platform {

bool random_bytes(std::span<uint8_t> out) {
  // sodium_init is idempotent and thread-safe; it fails only when no system source can be opened.
  if (sodium_init() < 0) {
    sodium_memzero(out.data(), out.size());
    return false;
  }
  randombytes_buf(out.data(), out.size());
  return true;
}

}  // namespace fenk::platform
