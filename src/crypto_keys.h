// ML-DSA-87 keys of the wallet: key pairs derived from the wallet seed and a key index, signing
// with hedged randomness, and the signature check of the ledger.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "src/result.h"
#include "src/ser.h"

namespace fenk {

class KeyPair;

namespace crypto {

inline constexpr size_t kPublicKeySize = 2592;
inline constexpr size_t kSignatureSize = 4627;
inline constexpr size_t kWalletSeedSize = 32;
// The signing context of every transaction input's signature.
inline constexpr std::string_view kTxContext = "fenk-tx-v1";

// The key pair of key index `index` under the wallet seed: ML-DSA-87 key generation from
// xi = SHA-512("fenk/key/v1" || seed || index as 4 bytes little-endian)[0..32]. Deterministic.
KeyPair derive_keypair(std::span<const uint8_t, kWalletSeedSize> seed, uint32_t index);

// True when `signature` is a valid ML-DSA-87 signature of `message` under `public_key` and
// `context`; false for every malformed input (wrong sizes, a context of 256 bytes or more).
bool verify_signature(ByteSpan public_key, ByteSpan message, ByteSpan signature, std::string_view context);

// The 4,627-byte ML-DSA-87 signature of `message` under `context`, hedged with 32 fresh bytes of the
// system random source; or "The system random source failed." (never a signature without
// randomness), or a refusal of a context longer than 255 bytes.
Result<Bytes, std::string> sign(const KeyPair& key_pair, ByteSpan message, std::string_view context);

}  // namespace crypto

// An ML-DSA-87 key pair: the public key and the signing key, both in the encodings of FIPS 204.
// Move-only. Both live in one heap block, so a move never copies the signing key, and the signing
// key is wiped when the pair is released.
class KeyPair {
 public:
  KeyPair(KeyPair&&) noexcept = default;
  KeyPair& operator=(KeyPair&&) noexcept = default;
  KeyPair(const KeyPair&) = delete;
  KeyPair& operator=(const KeyPair&) = delete;
  ~KeyPair() = default;

  // The 2,592-byte public key; valid while this pair lives. Requires: not moved from.
  std::span<const uint8_t, crypto::kPublicKeySize> public_key() const;

 private:
  struct Keys;
  struct WipeKeys {
    void operator()(Keys* keys) const;
  };

  KeyPair();
  const Keys& keys() const;

  std::unique_ptr<Keys, WipeKeys> keys_;

  friend KeyPair crypto::derive_keypair(std::span<const uint8_t, crypto::kWalletSeedSize>, uint32_t);
  friend Result<Bytes, std::string> crypto::sign(const KeyPair&, ByteSpan, std::string_view);
};

}  // namespace fenk
