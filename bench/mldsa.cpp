// ML-DSA-87 key generation, signing and verification on one core. Compare with the oracle's
// OpenSSL on the same machine: python3 bench/mldsa_oracle.py
#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "src/crypto_keys.h"
#include "src/lib/mldsa87.h"

namespace {

using namespace fenk;

constexpr std::string_view kContext = "fenk-tx-v1";

std::array<uint8_t, 32> seed_of(uint32_t i) {
  std::array<uint8_t, 32> s{};
  for (int b = 0; b < 4; ++b) s[b] = static_cast<uint8_t>(i >> (8 * b));
  return s;
}

void BM_KeyGen(benchmark::State& state) {
  std::array<uint8_t, mldsa87::kPublicKeyBytes> pk;
  std::array<uint8_t, mldsa87::kSigningKeyBytes> sk;
  uint32_t i = 0;
  for (auto _ : state) {
    const auto xi = seed_of(i++);
    mldsa87::keygen_internal(xi, pk, sk);
    benchmark::DoNotOptimize(pk.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KeyGen);

// Signing with hedged randomness from the system source, as the wallet signs.
void BM_Sign(benchmark::State& state) {
  const KeyPair key = crypto::derive_keypair(seed_of(1), 0);
  std::array<uint8_t, 32> msg{};
  uint32_t i = 0;
  for (auto _ : state) {
    msg[0] = static_cast<uint8_t>(i++);
    auto sig = crypto::sign(key, msg, kContext);
    benchmark::DoNotOptimize(sig.ok());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Sign);

// The ledger's check of one input: public key, message and signature as bytes.
void BM_Verify(benchmark::State& state) {
  constexpr int kSigs = 16;
  const KeyPair key = crypto::derive_keypair(seed_of(2), 0);
  std::vector<std::array<uint8_t, 32>> msgs(kSigs);
  std::vector<Bytes> sigs;
  for (int i = 0; i < kSigs; ++i) {
    msgs[i].fill(static_cast<uint8_t>(i));
    sigs.push_back(crypto::sign(key, msgs[i], kContext).value());
  }
  int i = 0;
  for (auto _ : state) {
    if (!crypto::verify_signature(key.public_key(), msgs[i], sigs[i], kContext)) state.SkipWithError("refused");
    i = (i + 1) % kSigs;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Verify);

}  // namespace
