/*
 * Derives ML-DSA-87 key pairs from a wallet seed, signs with them and checks signatures.
 * derive_keypair hashes the seed and index and lets the key generator write straight into the heap
 * block of a new KeyPair; sign later reads the signing key from that block through keys(). Buffers
 * that held the seed, its digest or the signing randomness are cleared before the functions
 * return.
 */
#include "src/crypto_keys.h"

#include <sodium.h>

#include <algorithm>

#include "src/crypto.h"
#include "src/lib/mldsa87.h"
#include "src/platform/random.h"

namespace fenk {

struct KeyPair::Keys {
  std::array<uint8_t, mldsa87::kPublicKeyBytes> public_key;
  std::array<uint8_t, mldsa87::kSigningKeyBytes> signing_key;
};

// unique_ptr calls this only for a non-null pointer, so a moved-from pair needs no check. The wipe
// must come before the delete, and sodium_memzero is not optimized away as a plain memset could
// be.
void KeyPair::WipeKeys::operator()(Keys* keys) const {
  sodium_memzero(keys->signing_key.data(), keys->signing_key.size());
  delete keys;
}

KeyPair::KeyPair() : keys_(new Keys{}) {}

const KeyPair::Keys& KeyPair::keys() const {
  // A move leaves the pointer null; stopping here avoids a null dereference in public_key() and
  // sign().
  if (!keys_) fatal("KeyPair used after it was moved from");
  return *keys_;
}

std::span<const uint8_t, crypto::kPublicKeySize> KeyPair::public_key() const {
  return keys().public_key;
}

namespace crypto {
namespace {

constexpr std::string_view kKeyDerivationTag = "fenk/key/v1";
constexpr std::string_view kRandomFailed = "The system random source failed.";
constexpr std::string_view kContextTooLong = "The signing context is longer than 255 bytes.";

// The header writes these sizes as plain numbers; a mismatch with the ML-DSA code stops the build.
static_assert(kPublicKeySize == mldsa87::kPublicKeyBytes && kSignatureSize == mldsa87::kSignatureBytes);

}  // namespace

KeyPair derive_keypair(std::span<const uint8_t, kWalletSeedSize> seed, uint32_t index) {
  // 11 tag bytes, 32 seed bytes and 4 index bytes, 47 in all. Index 258 is written as 02 01 00 00.
  // Changing this layout would change every derived key.
  std::array<uint8_t, kKeyDerivationTag.size() + kWalletSeedSize + 4> preimage;
  auto out = std::copy(kKeyDerivationTag.begin(), kKeyDerivationTag.end(), preimage.begin());
  out = std::copy(seed.begin(), seed.end(), out);
  for (int i = 0; i < 4; ++i) *out++ = static_cast<uint8_t>(index >> (8 * i));
  std::array<uint8_t, 64> digest = sha512(preimage);
  sodium_memzero(preimage.data(), preimage.size());

  KeyPair pair;
  mldsa87::keygen_internal(std::span(digest).first<mldsa87::kSeedBytes>(), pair.keys_->public_key,
                           pair.keys_->signing_key);
  // The first part of the digest is the key generation seed, from which the signing key can be
  // computed again.
  sodium_memzero(digest.data(), digest.size());
  return pair;
}

bool verify_signature(ByteSpan public_key, ByteSpan message, ByteSpan signature, std::string_view context) {
  // Must precede the first<N>() calls below, which are undefined on a span with fewer than N
  // bytes.
  if (public_key.size() != kPublicKeySize || signature.size() != kSignatureSize) return false;
  // Every 2,592-byte string decodes as an ML-DSA-87 public key (rho and ten-bit coefficients of t1),
  // so the size check above is also the decoding check.
  if (context.size() > mldsa87::kMaxContextBytes) return false;
  const auto context_bytes = std::span(reinterpret_cast<const uint8_t*>(context.data()), context.size());
  return mldsa87::verify(public_key.first<kPublicKeySize>(), message, signature.first<kSignatureSize>(), context_bytes);
}

Result<Bytes, std::string> sign(const KeyPair& key_pair, ByteSpan message, std::string_view context) {
  if (context.size() > mldsa87::kMaxContextBytes) return Err{std::string(kContextTooLong)};
  std::array<uint8_t, mldsa87::kRandomnessBytes> rnd;
  if (!platform::random_bytes(rnd)) return Err{std::string(kRandomFailed)};
  Bytes signature(kSignatureSize);
  const auto context_bytes = std::span(reinterpret_cast<const uint8_t*>(context.data()), context.size());
  const bool signed_ok = mldsa87::sign(std::span(signature).first<kSignatureSize>(), key_pair.keys().signing_key,
                                       message, context_bytes, rnd);
  // Wiped before the result is looked at, so both outcomes are covered.
  sodium_memzero(rnd.data(), rnd.size());
  if (!signed_ok) fatal("ML-DSA signing refused a context it was checked to accept");
  return signature;
}

}  // namespace crypto
}  // namespace fenk
