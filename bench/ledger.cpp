// Ledger core hashing: SHA-256 and SHA-512 rates at the sizes the node hashes (88 bytes, 1 KB, a 4 MB
// block), a tagged hash, the txid of a transaction with 10 inputs, and the merkle root of 1,000
// transactions.
#include <benchmark/benchmark.h>

#include <random>

#include "src/crypto.h"
#include "src/types.h"

namespace {

using namespace fenk;

Transaction make_tx(std::mt19937_64& rng, size_t inputs) {
  Transaction tx;
  tx.version = 1;
  for (size_t i = 0; i < inputs; ++i) {
    TxIn in;
    for (auto& b : in.prevout.txid.bytes) b = static_cast<uint8_t>(rng());
    in.prevout.index = static_cast<uint32_t>(i);
    tx.inputs.push_back(in);
    // Witnesses the size of ML-DSA-87 keys and signatures, as real transactions carry.
    tx.witnesses.push_back(Witness{Bytes(2592, static_cast<uint8_t>(rng())), Bytes(4627, static_cast<uint8_t>(rng()))});
  }
  for (size_t i = 0; i < 2; ++i) tx.outputs.push_back(TxOut{rng() % kMaxMoney, 0, Bytes(28, static_cast<uint8_t>(i))});
  return tx;
}

template <auto Hash>
void hash_rate(benchmark::State& state) {
  Bytes data(static_cast<size_t>(state.range(0)));
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  for (auto _ : state) {
    auto digest = Hash(data);
    benchmark::DoNotOptimize(digest);
    data[0] ^= digest[0];  // each input depends on the last digest
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Sha256(benchmark::State& state) { hash_rate<crypto::sha256>(state); }
BENCHMARK(BM_Sha256)->Arg(88)->Arg(1024)->Arg(4 << 20);

void BM_Sha512(benchmark::State& state) { hash_rate<crypto::sha512>(state); }
BENCHMARK(BM_Sha512)->Arg(88)->Arg(1024)->Arg(4 << 20);

void BM_TaggedHash64(benchmark::State& state) {
  Hash256 a, b;
  a.bytes.fill(1);
  b.bytes.fill(2);
  for (auto _ : state) {
    a = crypto::tagged_hash("fenk/node", {a, b});
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_TaggedHash64);

void BM_TxidTenInputs(benchmark::State& state) {
  std::mt19937_64 rng(1);
  const Transaction tx = make_tx(rng, 10);
  for (auto _ : state) benchmark::DoNotOptimize(tx.txid());
}
BENCHMARK(BM_TxidTenInputs);

void BM_MerkleRoot1000(benchmark::State& state) {
  std::mt19937_64 rng(2);
  std::vector<Transaction> txs;
  for (int i = 0; i < 1000; ++i) txs.push_back(make_tx(rng, 1));
  for (auto _ : state) benchmark::DoNotOptimize(types::merkle_root(txs));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(txs.size()));
}
BENCHMARK(BM_MerkleRoot1000)->Unit(benchmark::kMillisecond);

}  // namespace
