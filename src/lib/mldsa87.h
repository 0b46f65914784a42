// ML-DSA-87 signatures as FIPS 204 (August 2024) defines them: key generation from a 32-byte seed,
// pure signing and verification with a context string of at most 255 bytes.
//
// Keys and signatures are the standard's byte encodings. Key generation and signing run in time
// independent of the secret values, apart from the number of signing attempts and the positions of
// rejected samples, neither of which depends on the values kept; they wipe every secret
// intermediate before they return.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace fenk::mldsa87 {

inline constexpr size_t kSeedBytes = 32;
inline constexpr size_t kRandomnessBytes = 32;
inline constexpr size_t kPublicKeyBytes = 2592;
inline constexpr size_t kSigningKeyBytes = 4896;
inline constexpr size_t kSignatureBytes = 4627;
inline constexpr size_t kMaxContextBytes = 255;

// ML-DSA.KeyGen_internal: writes the public key and the signing key that the seed xi determines.
void keygen_internal(std::span<const uint8_t, kSeedBytes> xi, std::span<uint8_t, kPublicKeyBytes> public_key,
                     std::span<uint8_t, kSigningKeyBytes> signing_key);

// ML-DSA.Sign with the randomness `rnd` (fresh random bytes give the hedged variant): writes the
// signature of `message` under `context`. Returns false, writing nothing, when the context is longer
// than 255 bytes. Requires: `signing_key` was made by keygen_internal.
[[nodiscard]] bool sign(std::span<uint8_t, kSignatureBytes> signature,
                        std::span<const uint8_t, kSigningKeyBytes> signing_key, std::span<const uint8_t> message,
                        std::span<const uint8_t> context, std::span<const uint8_t, kRandomnessBytes> rnd);

// ML-DSA.Verify: true when `signature` is valid for `message` and `context` under `public_key`;
// false for a context longer than 255 bytes and for every malformed signature. Every byte string
// of the public key's size decodes as a public key.
[[nodiscard]] bool verify(std::span<const uint8_t, kPublicKeyBytes> public_key, std::span<const uint8_t> message,
                          std::span<const uint8_t, kSignatureBytes> signature, std::span<const uint8_t> context);

}  // namespace fenk::mldsa87
