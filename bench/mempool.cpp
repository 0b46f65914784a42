// Memory pool acceptance and trimming. V is one ML-DSA-87 verification on one thread; acceptance is of
// signed 1- and 2-input transactions against a chain.db whose "coins" table holds 1,000,000 rows, all in
// the engine's read cache, on worker pools of 1 and 8 threads (target: n inputs on 1 thread cost at most
// 1.25 × n × V). Trim is of a pool of 100,000,001 bytes in 50,000 fabricated entries.
#include "src/mempool.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/chain_setup.h"
#include "bench/coin_keys.h"
#include "src/chain.h"
#include "src/crypto.h"
#include "src/params.h"
#include "src/platform/clock.h"

namespace {

using namespace fenk;
namespace fs = std::filesystem;

constexpr size_t kCoins = 1'000'000;
constexpr size_t kBatch = 100'000;
constexpr size_t kTxsPerShape = 32;  // signed transactions cycled through by each acceptance benchmark
constexpr Amount kCoinValue = 5'000'000;

using bench::bench_dir;
using bench::fail;

const KeyPair& key(uint32_t index) {
  static const std::array<uint8_t, crypto::kWalletSeedSize> seed{0xbe, 0x9c};
  static std::vector<std::unique_ptr<KeyPair>> keys;
  while (keys.size() <= index) {
    keys.push_back(std::make_unique<KeyPair>(crypto::derive_keypair(seed, static_cast<uint32_t>(keys.size()))));
  }
  return *keys[index];
}

TxOut pay_to(Amount value, uint32_t k) {
  const auto program = crypto::key_program(key(k).public_key());
  return TxOut{value, 0, Bytes(program.begin(), program.end())};
}

// Coin i: an outpoint with a hash-like txid, paying key i % 2.
OutPoint outpoint_of(size_t i) {
  const bench::Key36 k = bench::coin_key(i);
  OutPoint o;
  std::copy_n(k.begin(), 32, o.txid.bytes.begin());
  o.index = k[35];
  return o;
}
Coin coin_of(size_t i) {
  return Coin{pay_to(kCoinValue, static_cast<uint32_t>(i % 2)), 1, false};
}

// Builds chain.db once: a new regtest chain, then 1,000,000 coins written straight into "coins".
fs::path chain_file() {
  static bool built = false;
  const fs::path path = bench_dir() / "chain.db";
  if (built) return path;
  built = true;
  fs::create_directories(bench_dir());
  {
    auto chain = Chain::open(Params::regtest(), path);
    if (!chain.ok()) fail(chain.error());
  }
  tolv::DatabaseOptions options;
  options.page_size = 4096;
  auto db = options.create(path);
  if (!db.ok()) fail(db.error().to_string());
  for (size_t start = 0; start < kCoins; start += kBatch) {
    auto txn = db->begin_write();
    if (!txn.ok()) fail(txn.error().to_string());
    if (start + kBatch < kCoins) (void)txn->set_durability(tolv::Durability::None);
    {
      auto table = txn->open_table(chain::COINS);
      if (!table.ok()) fail(table.error().to_string());
      for (size_t i = start; i < start + kBatch; ++i) {
        if (!table->insert(chain::coins_key(outpoint_of(i)), coin_of(i).to_bytes()).ok()) fail("insert");
      }
    }
    if (!std::move(*txn).commit().ok()) fail("commit");
  }
  return path;
}

// The chain over that file with the worker pool of `threads`, every coin read once so that all of the
// table's pages are in the read cache. Reopened only when the thread count changes.
Chain& chain_with(unsigned threads) {
  static std::unique_ptr<WorkerPool> pool;
  static std::unique_ptr<Chain> chain;
  if (pool && pool->size() == threads) return *chain;
  chain.reset();
  pool = std::make_unique<WorkerPool>(threads);
  ChainOptions options;
  options.workers = pool.get();
  auto opened = Chain::open(Params::regtest(), chain_file(), std::move(options));
  if (!opened.ok()) fail(opened.error());
  chain = std::move(opened).value();
  for (size_t i = 0; i < kCoins; ++i) {
    auto c = chain->read_coin(outpoint_of(i));
    if (!c.ok() || !c->has_value()) fail("a written coin is missing");
  }
  return *chain;
}

// Signed transactions of `inputs` inputs spending coins spread over the table.
const std::vector<Transaction>& signed_txs(size_t inputs) {
  static std::vector<Transaction> by_shape[3];
  std::vector<Transaction>& txs = by_shape[inputs];
  if (!txs.empty()) return txs;
  std::mt19937_64 rng(1150 + inputs);
  const Hash256 chain_id = Params::regtest().genesis_hash;
  for (size_t t = 0; t < kTxsPerShape; ++t) {
    Transaction tx;
    tx.version = 1;
    std::vector<TxOut> spent;
    std::vector<size_t> coins;
    for (size_t k = 0; k < inputs; ++k) {
      const size_t i = (t * inputs + k) * (kCoins / (kTxsPerShape * 2)) + rng() % 1000;
      coins.push_back(i);
      tx.inputs.push_back(TxIn{outpoint_of(i)});
      spent.push_back(coin_of(i).output);
    }
    tx.outputs = {pay_to(kCoinValue * inputs - 100'000, 2)};
    bench::sign_inputs(tx, chain_id, spent,
                       [&](size_t k) -> const KeyPair& { return key(static_cast<uint32_t>(coins[k] % 2)); });
    txs.push_back(std::move(tx));
  }
  return txs;
}

// Signatures of 16 keys over 16 messages, so that repeating one verification does not train the
// processor on a single input.
struct Signatures {
  static constexpr uint32_t kCount = 16;
  std::vector<Hash256> messages;
  std::vector<Bytes> signatures;
  Signatures() {
    for (uint32_t i = 0; i < kCount; ++i) {
      Hash256 m;
      m.bytes.fill(static_cast<uint8_t>(0x5a + i));
      auto sig = crypto::sign(key(10 + i), m, crypto::kTxContext);
      if (!sig.ok()) fail(sig.error());
      messages.push_back(m);
      signatures.push_back(std::move(sig).value());
    }
  }
  bool verify(uint32_t i) const {
    i %= kCount;
    return crypto::verify_signature(key(10 + i).public_key(), messages[i], signatures[i], crypto::kTxContext);
  }
};

void BM_VerifySignature(benchmark::State& state) {
  const Signatures sigs;
  uint32_t i = 0;
  for (auto _ : state) {
    if (!sigs.verify(i++)) fail("a good signature fails");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifySignature)->Unit(benchmark::kMicrosecond);

// V in microseconds measured just now: the median of 9 rounds of 16 verifications. The machine's load
// changes over a run, so each acceptance figure is also given as a multiple of n × V measured beside it.
double verify_micros_now() {
  static const Signatures sigs;
  std::vector<double> rounds;
  for (int r = 0; r < 9; ++r) {
    const uint64_t start = platform::monotonic_nanos();
    for (uint32_t k = 0; k < Signatures::kCount; ++k) benchmark::DoNotOptimize(sigs.verify(k));
    rounds.push_back(static_cast<double>(platform::monotonic_nanos() - start) / 1'000.0 / Signatures::kCount);
  }
  std::sort(rounds.begin(), rounds.end());
  return rounds[4];
}

// One acceptance; the entry and its cached wtxid are taken out again so every round starts alike.
void BM_AcceptToMempool(benchmark::State& state) {
  const size_t inputs = static_cast<size_t>(state.range(0));
  const unsigned threads = static_cast<unsigned>(state.range(1));
  const std::vector<Transaction>& txs = signed_txs(inputs);
  Chain& chain = chain_with(threads);
  const double v_before = verify_micros_now();
  const uint64_t start = platform::monotonic_nanos();
  size_t i = 0;
  for (auto _ : state) {
    const Transaction& tx = txs[i++ % txs.size()];
    auto r = chain.accept_to_mempool(tx);
    if (!r.ok()) fail(r.error().to_string());
    chain.mempool.remove(*r);
    chain.sig_cache.clear();
  }
  const double each =
      static_cast<double>(platform::monotonic_nanos() - start) / 1'000.0 / static_cast<double>(state.iterations());
  const double v = (v_before + verify_micros_now()) / 2;
  state.SetItemsProcessed(state.iterations());
  state.counters["V_us"] = v;
  state.counters["x_nV"] = each / (static_cast<double>(inputs) * v);
}
BENCHMARK(BM_AcceptToMempool)
    ->Args({1, 1})
    ->Args({2, 1})
    ->Args({1, 8})
    ->Args({2, 8})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// Mempool::trim of 50,000 entries totalling 100,000,001 bytes, at random fee rates, down to 90,000,000.
void BM_Trim(benchmark::State& state) {
  constexpr size_t kEntries = 50'000;
  std::mt19937_64 rng(1151);
  std::vector<std::pair<Hash256, MempoolEntry>> entries;
  for (size_t i = 0; i < kEntries; ++i) {
    MempoolEntry e;
    e.tx.version = 1;
    e.tx.lock_time = static_cast<uint32_t>(i);
    e.tx.inputs = {TxIn{outpoint_of(i)}};
    e.tx.witnesses = {Witness{}};
    e.tx.outputs = {TxOut{10'000, 0, Bytes(28)}};
    e.size = 2'000 + (i == 0 ? 1 : 0);
    e.fee = e.size + rng() % 100'000;
    entries.emplace_back(e.tx.txid(), std::move(e));
  }
  size_t removed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Mempool pool;
    for (const auto& [txid, e] : entries) pool.insert(txid, e);
    if (pool.total_size() != 100'000'001) fail("fabricated pool of the wrong size");
    state.ResumeTiming();
    pool.trim();
    state.PauseTiming();
    removed = kEntries - pool.count();
    {
      Mempool gone = std::move(pool);  // freeing the pool is not part of the trim
    }
    state.ResumeTiming();
  }
  state.counters["removed"] = static_cast<double>(removed);
}
BENCHMARK(BM_Trim)->Unit(benchmark::kMillisecond);

}  // namespace
