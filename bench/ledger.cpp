// Ledger core hashing: a tagged hash, the txid of a transaction with 10 inputs, and the merkle
// root of 1,000 transactions.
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
