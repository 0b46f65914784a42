// Feeds arbitrary public keys, messages, signatures and contexts to the ledger's signature check.
//
// Input: byte 0 is the context length, byte 1 the message length, byte 2 picks the key and
// signature sizes (per two bits: the exact size, one short, one long, or a size from byte 3 and
// byte 4), bit 4 of byte 2 adds 256 to the context length; then context, message, key and
// signature follow, zero-filled where the input runs out.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "src/crypto_keys.h"

namespace {

size_t pick_size(unsigned mode, size_t exact, uint8_t free_byte) {
  switch (mode & 3) {
    case 0:
      return exact;
    case 1:
      return exact - 1;
    case 2:
      return exact + 1;
    default:
      return free_byte * 37u;
  }
}

std::vector<uint8_t> take(const uint8_t*& data, size_t& size, size_t n) {
  std::vector<uint8_t> out(n, 0);
  const size_t have = n < size ? n : size;
  for (size_t i = 0; i < have; ++i) out[i] = data[i];
  data += have;
  size -= have;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const size_t context_size = data[0] + ((data[2] & 0x10) ? 256u : 0u);
  const size_t message_size = data[1];
  const size_t key_size = pick_size(data[2], fenk::crypto::kPublicKeySize, data[3]);
  const size_t signature_size = pick_size(data[2] >> 2, fenk::crypto::kSignatureSize, data[4]);
  data += 5;
  size -= 5;
  const auto context = take(data, size, context_size);
  const auto message = take(data, size, message_size);
  const auto key = take(data, size, key_size);
  const auto signature = take(data, size, signature_size);
  const std::string_view context_text(reinterpret_cast<const char*>(context.data()), context.size());
  (void)fenk::crypto::verify_signature(key, message, signature, context_text);
  return 0;
}
