// Fixed ML-DSA-87 key pairs (one seed, key index chosen by the test), their version-0 outputs, and
// transactions signed against the coins they spend. Header-only: the pool tests use it too.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "src/crypto.h"
#include "src/result.h"
#include "src/types.h"

namespace fenk::testing_chain {

// Derives each key index once per process.
inline const KeyPair& test_key(uint32_t index) {
  static std::mutex mutex;
  static std::map<uint32_t, std::unique_ptr<KeyPair>> keys;
  std::lock_guard lock(mutex);
  auto& slot = keys[index];
  if (!slot) {
    static constexpr std::array<uint8_t, crypto::kWalletSeedSize> kSeed{0x5e, 0xed, 0x15};
    slot = std::make_unique<KeyPair>(crypto::derive_keypair(kSeed, index));
  }
  return *slot;
}

inline Bytes test_public_key(uint32_t key) {
  const auto pk = test_key(key).public_key();
  return Bytes(pk.begin(), pk.end());
}

// A version-0 output of `value` paying test key `key`.
inline TxOut pay_to_key(Amount value, uint32_t key) {
  const auto program = crypto::key_program(test_key(key).public_key());
  return TxOut{value, 0, Bytes(program.begin(), program.end())};
}

// Fills each input's witness with the public key of keys[i] and its signature over the input's
// message, against the outputs spent (in input order) under `chain_id` and `context`.
inline void sign_inputs(Transaction& tx, const Hash256& chain_id, std::span<const TxOut> spent,
                        std::span<const uint32_t> keys, std::string_view context = crypto::kTxContext) {
  tx.witnesses.resize(tx.inputs.size());
  const Hash256 base = tx.sighash_base(chain_id, spent);
  for (size_t i = 0; i < tx.inputs.size() && i < keys.size(); ++i) {
    const Hash256 message = crypto::input_sighash(base, static_cast<uint32_t>(i));
    Result<Bytes, std::string> sig = crypto::sign(test_key(keys[i]), message, context);
    if (!sig.ok()) fatal("test signing failed");
    tx.witnesses[i] = Witness{test_public_key(keys[i]), std::move(sig).value()};
  }
}

}  // namespace fenk::testing_chain
