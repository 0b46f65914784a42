// Connecting blocks: twenty blocks of 270 signed two-input transactions (540 inputs, about 3.94 MB each),
// stored and linked untimed, the best header further ahead, the signature cache cold. In one run:
//   S  - one crypto::verify_signature per input, summed on one thread;
//   P8 - the same as a bare parallel_for on 8 threads;
//   C1, C8 - the wall time of one Chain::activate_best_chain connecting the twenty (non-durable steps of
//        16 and 4, empty pool) with a worker pool of 1 and of 8 threads: loading, decoding, hashing,
//        coins, undo, signatures and commits.
// Also: the same connection with every transaction's signatures in the cache (the pool had them), per
// input on 1 and 8 threads; catching up 1,000 coinbase-only blocks; process_block of one such block on
// the tip, end to end; and a reorganisation that returns a block's transactions to the pool and offers
// them again with 10,000 earlier pool transactions. Kept apart from bench/chain.cpp, whose counting
// allocator would weigh on every allocation of the timed code.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/chain_setup.h"
#include "src/chain.h"
#include "src/crypto.h"
#include "src/lib/worker_pool.h"
#include "src/params.h"
#include "src/pow.h"

namespace fenk {

// What the benchmark must place directly: data rows stored and linked without activation running.
struct ChainTestAccess {
  static tolv::Database& db(Chain& c) { return c.db_; }
  static HeaderEntry& entry(Chain& c, const Hash256& h) { return c.index_.at(h); }
};

namespace {

namespace fs = std::filesystem;
using bench::bench_dir;
using bench::fail;
using bench::Maker;
using bench::open_chain;
using bench::submit;

constexpr size_t kBlocks = 20;
constexpr size_t kTxsPerBlock = 270;
constexpr size_t kInputs = kBlocks * kTxsPerBlock * 2;
constexpr size_t kAhead = 5;  // headers beyond the twenty, so no step reaches the best header
constexpr size_t kKeys = 16;
constexpr Amount kCoinValue = 200'000;
constexpr size_t kCatchUp = 1'000;

const KeyPair& key(size_t i) {
  static const std::vector<KeyPair> keys = [] {
    std::vector<KeyPair> out;
    const std::array<uint8_t, crypto::kWalletSeedSize> seed{0xbe, 0x9c};
    for (uint32_t k = 0; k < kKeys; ++k) out.push_back(crypto::derive_keypair(seed, k));
    return out;
  }();
  return keys[i % kKeys];
}

TxOut pay_to(size_t k, Amount value) {
  const auto pk = key(k).public_key();
  const auto program = crypto::key_program(pk);
  return TxOut{value, 0, Bytes(program.begin(), program.end())};
}

// Writes the blocks' data rows without their DATA status, so an open does not connect them.
void store_rows(Chain& chain, const std::vector<Block>& blocks) {
  auto txn = ChainTestAccess::db(chain).begin_write();
  if (!txn.ok()) fail("store: begin");
  {
    auto table = txn->open_table(chain::BLOCKS);
    if (!table.ok()) fail("store: table");
    for (const Block& b : blocks) {
      const Bytes bytes = b.to_bytes();
      if (!table->insert(b.header.block_hash().bytes, tolv::ByteView(bytes)).ok()) fail("store: insert");
    }
  }
  if (!std::move(*txn).commit().ok()) fail("store: commit");
}

// The activation steps of the last run, and how many of them were flushed.
void count_steps(benchmark::State& state, const CommitLog& log) {
  size_t steps = 0;
  size_t durable = 0;
  for (const CommitRecord& r : log.records) {
    steps += r.kind == CommitKind::ActivationStep;
    durable += r.kind == CommitKind::ActivationStep && r.durability == tolv::Durability::Immediate;
  }
  state.counters["steps"] = static_cast<double>(steps);
  state.counters["durable_steps"] = static_cast<double>(durable);
}

// What a block's data arriving would do to the index, without activation.
void link(Chain& chain, const std::vector<Hash256>& hashes) {
  for (const Hash256& h : hashes) {
    ChainTestAccess::entry(chain, h).status |= header_status::DATA;
    chain.link_block_data(h);
  }
}

// A chain of 101 coinbase-only blocks and one block splitting a coinbase into the inputs' coins; the
// twenty signed blocks' headers (and kAhead more) accepted, their data rows stored, not yet linked.
struct Prepared {
  fs::path file;
  fs::path base;                       // the same chain up to the splitting block, nothing beyond it
  Block first;                         // the first of the twenty
  std::vector<Hash256> hashes;         // the twenty
  std::vector<Bytes> public_keys;      // per input
  std::vector<Hash256> messages;       // per input
  std::vector<Bytes> signatures;       // per input
  std::vector<Transaction> txs;        // every signed transaction, block order
};

const Prepared& prepared() {
  static const Prepared prep = [] {
    Prepared out;
    out.file = bench_dir() / "twenty.db";
    const Params p = Params::regtest();
    auto chain = open_chain(out.file, nullptr);
    Maker maker(p, chain->tip_entry(), chain->tip_hash());
    std::vector<Block> early;
    for (int i = 0; i < 101; ++i) early.push_back(maker.next({}, 0));
    for (const Block& b : early) submit(*chain, b);

    Transaction split;
    split.version = 1;
    split.inputs.push_back(TxIn{OutPoint{early[0].transactions[0].txid(), 0}, TxIn::kSequenceFinal});
    split.witnesses.push_back(Witness{});
    for (size_t i = 0; i < kInputs; ++i) split.outputs.push_back(pay_to(i, kCoinValue));
    const Amount split_fee = p.block_subsidy(1) - kCoinValue * kInputs;
    submit(*chain, maker.next({split}, split_fee));
    const Hash256 split_id = split.txid();
    chain.reset();
    out.base = bench_dir() / "base.db";
    fs::copy_file(out.file, out.base);
    chain = open_chain(out.file, nullptr);

    out.txs.resize(kBlocks * kTxsPerBlock);
    out.public_keys.resize(kInputs);
    out.messages.resize(kInputs);
    out.signatures.resize(kInputs);
    const Amount fee = 30'000;
    for (size_t t = 0; t < out.txs.size(); ++t) {
      Transaction& tx = out.txs[t];
      tx.version = 1;
      for (size_t i = 0; i < 2; ++i) tx.inputs.push_back(TxIn{OutPoint{split_id, static_cast<uint32_t>(2 * t + i)}});
      tx.outputs.push_back(pay_to(t, 2 * kCoinValue - fee));
      tx.witnesses.resize(2);
    }
    WorkerPool::process().parallel_for(out.txs.size(), [&](size_t t) {
      Transaction& tx = out.txs[t];
      const std::vector<TxOut> spent{pay_to(2 * t, kCoinValue), pay_to(2 * t + 1, kCoinValue)};
      const Hash256 base = tx.sighash_base(p.genesis_hash, spent);
      for (uint32_t i = 0; i < 2; ++i) {
        const size_t n = 2 * t + i;
        const auto pk = key(n).public_key();
        out.public_keys[n] = Bytes(pk.begin(), pk.end());
        out.messages[n] = crypto::input_sighash(base, i);
        auto sig = crypto::sign(key(n), out.messages[n], crypto::kTxContext);
        if (!sig.ok()) fail("sign");
        out.signatures[n] = std::move(sig).value();
        tx.witnesses[i] = Witness{out.public_keys[n], out.signatures[n]};
      }
      return true;
    });

    std::vector<Block> twenty;
    std::vector<BlockHeader> headers;
    for (size_t b = 0; b < kBlocks; ++b) {
      std::vector<Transaction> txs(out.txs.begin() + static_cast<std::ptrdiff_t>(b * kTxsPerBlock),
                                   out.txs.begin() + static_cast<std::ptrdiff_t>((b + 1) * kTxsPerBlock));
      twenty.push_back(maker.next(std::move(txs), fee * kTxsPerBlock));
      headers.push_back(twenty.back().header);
      out.hashes.push_back(headers.back().block_hash());
    }
    out.first = twenty.front();
    for (size_t i = 0; i < kAhead; ++i) headers.push_back(maker.next_header());
    if (auto h = chain->accept_headers(headers); !h.ok()) fail("headers: " + h.error().to_string());
    store_rows(*chain, twenty);
    if (!chain->flush().ok()) fail("flush");
    return out;
  }();
  return prep;
}

void BM_SignaturesOneThread(benchmark::State& state) {
  const Prepared& p = prepared();
  for (auto _ : state) {
    for (size_t i = 0; i < kInputs; ++i) {
      if (!crypto::verify_signature(p.public_keys[i], p.messages[i], p.signatures[i], crypto::kTxContext)) fail("S");
    }
  }
  state.counters["inputs"] = static_cast<double>(kInputs);
}
BENCHMARK(BM_SignaturesOneThread)->Name("S")->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_SignaturesEightThreads(benchmark::State& state) {
  const Prepared& p = prepared();
  WorkerPool pool(8);
  for (auto _ : state) {
    const bool ok = pool.parallel_for(kInputs, [&](size_t i) {
      return crypto::verify_signature(p.public_keys[i], p.messages[i], p.signatures[i], crypto::kTxContext);
    });
    if (!ok) fail("P8");
  }
}
BENCHMARK(BM_SignaturesEightThreads)->Name("P8")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// One activation connecting the twenty on a fresh copy of the prepared file; `cached`: every signed
// transaction's wtxid in the signature cache, as after pool acceptance.
void connect(benchmark::State& state, unsigned threads, bool cached) {
  const Prepared& p = prepared();
  WorkerPool pool(threads);
  const fs::path copy = bench_dir() / "connect.db";
  std::shared_ptr<CommitLog> log;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(copy);
    fs::copy_file(p.file, copy);
    log = std::make_shared<CommitLog>();
    auto chain = open_chain(copy, &pool, log);
    if (cached) {
      for (const Transaction& tx : p.txs) chain->sig_cache.insert(tx.wtxid());
    }
    link(*chain, p.hashes);
    log->records.clear();
    state.ResumeTiming();
    auto r = chain->activate_best_chain();
    state.PauseTiming();
    if (!r.ok() || !*r || chain->tip_hash() != p.hashes.back()) fail("connect: " + (r.ok() ? std::string("tip") : r.error().to_string()));
    chain.reset();
    state.ResumeTiming();
  }
  count_steps(state, *log);
  state.counters["ms_per_block"] = benchmark::Counter(
      static_cast<double>(kBlocks) * static_cast<double>(state.iterations()) / 1000.0,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["us_per_input"] = benchmark::Counter(
      static_cast<double>(kInputs) * static_cast<double>(state.iterations()) / 1e6,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Connect1(benchmark::State& state) { connect(state, 1, false); }
void BM_Connect8(benchmark::State& state) { connect(state, 8, false); }
void BM_Connect1Cached(benchmark::State& state) { connect(state, 1, true); }
void BM_Connect8Cached(benchmark::State& state) { connect(state, 8, true); }
BENCHMARK(BM_Connect1)->Name("C1")->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Connect8)->Name("C8")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Connect1Cached)->Name("C1_signatures_cached")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Connect8Cached)->Name("C8_signatures_cached")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// 1,000 coinbase-only blocks stored and linked on a fresh chain, connected by one activation.
void BM_CatchUp(benchmark::State& state) {
  const Params p = Params::regtest();
  const fs::path base = bench_dir() / "catchup.db";
  std::vector<Hash256> hashes;
  {
    auto chain = open_chain(base, nullptr);
    Maker maker(p, chain->tip_entry(), chain->tip_hash());
    std::vector<Block> blocks;
    std::vector<BlockHeader> headers;
    for (size_t i = 0; i < kCatchUp; ++i) {
      blocks.push_back(maker.next({}, 0));
      headers.push_back(blocks.back().header);
      hashes.push_back(headers.back().block_hash());
    }
    if (!chain->accept_headers(headers).ok()) fail("catch-up headers");
    store_rows(*chain, blocks);
    if (!chain->flush().ok()) fail("flush");
  }
  const fs::path copy = bench_dir() / "catchup-copy.db";
  std::shared_ptr<CommitLog> log;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(copy);
    fs::copy_file(base, copy);
    log = std::make_shared<CommitLog>();
    auto chain = open_chain(copy, nullptr, log);
    link(*chain, hashes);
    log->records.clear();
    state.ResumeTiming();
    auto r = chain->activate_best_chain();
    state.PauseTiming();
    if (!r.ok() || chain->tip_hash() != hashes.back()) fail("catch-up");
    chain.reset();
    state.ResumeTiming();
  }
  count_steps(state, *log);
  state.counters["blocks_per_s"] = benchmark::Counter(
      static_cast<double>(kCatchUp) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CatchUp)->Name("catch_up_1000")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();


// A pool entry for a transaction known to be acceptable, as acceptance would have made it.
void put_in_pool(Chain& chain, const Transaction& tx, Amount fee) {
  MempoolEntry entry;
  entry.tx = tx;
  entry.fee = fee;
  entry.size = tx.encoded_size();
  entry.time = chain.clock().unix_seconds();
  chain.mempool.insert(tx.txid(), std::move(entry));
  chain.sig_cache.insert(tx.wtxid());
}

// process_block of the first of the twenty on the tip of a fresh copy of the chain up to the splitting
// block, its header accepted just before (so it is the best header and its step is flushed), end to
// end: ids, merkle root, block rules, storing the data, connecting, the pool's update. `pooled`: its
// transactions in the pool and their signatures in the cache, as when they were relayed before it.
void tip_latency(benchmark::State& state, unsigned threads, bool pooled) {
  const Prepared& p = prepared();
  WorkerPool pool(threads);
  const fs::path copy = bench_dir() / "tip.db";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(copy);
    fs::copy_file(p.base, copy);
    auto chain = open_chain(copy, &pool);
    if (auto h = chain->accept_headers({p.first.header}); !h.ok()) fail("tip: " + h.error().to_string());
    if (pooled) {
      for (size_t t = 1; t < p.first.transactions.size(); ++t) put_in_pool(*chain, p.first.transactions[t], 30'000);
    }
    Block block = p.first;
    state.ResumeTiming();
    auto r = chain->process_block(std::move(block));
    state.PauseTiming();
    if (!r.ok() || !*r || chain->tip_hash() != p.hashes.front() || !chain->mempool.empty()) {
      fail("tip: " + (r.ok() ? std::string("tip or pool") : r.error().to_string()));
    }
    chain.reset();
    state.ResumeTiming();
  }
}

void BM_Tip1(benchmark::State& state) { tip_latency(state, 1, false); }
void BM_Tip8(benchmark::State& state) { tip_latency(state, 8, false); }
void BM_Tip8Pooled(benchmark::State& state) { tip_latency(state, 8, true); }
BENCHMARK(BM_Tip1)->Name("process_block_tip_1")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Tip8)->Name("process_block_tip_8")->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_Tip8Pooled)->Name("process_block_tip_8_pooled")->Unit(benchmark::kMillisecond)->Iterations(5)
    ->UseRealTime();

constexpr size_t kPoolTxs = 10'000;
constexpr Amount kPoolFee = 20'000;

// On the chain up to the splitting block: a block Y splitting block 2's coinbase into kPoolTxs coins,
// then the first of the twenty (X) on Y as the tip; kPoolTxs signed one-input transactions spending Y's
// coins for the pool; two coinbase-only blocks on Y, stored and with their headers, not yet linked.
struct ReorgPrepared {
  fs::path file;
  std::vector<Hash256> fork;
  std::vector<Transaction> pool_txs;
  size_t returning = 0;  // transactions of X but its coinbase
};

const ReorgPrepared& reorg_prepared() {
  static const ReorgPrepared prep = [] {
    const Prepared& base = prepared();
    ReorgPrepared out;
    out.file = bench_dir() / "reorg.db";
    fs::copy_file(base.base, out.file);
    const Params p = Params::regtest();
    auto chain = open_chain(out.file, nullptr);
    auto second = chain->read_block(chain->active()[2]);
    if (!second.ok() || !*second) fail("reorg: block 2");
    const Hash256 source = (*second)->transactions[0].txid();

    Maker maker(p, chain->tip_entry(), chain->tip_hash());
    Transaction split;
    split.version = 1;
    split.inputs.push_back(TxIn{OutPoint{source, 0}, TxIn::kSequenceFinal});
    split.witnesses.push_back(Witness{});
    for (size_t i = 0; i < kPoolTxs; ++i) split.outputs.push_back(pay_to(i, kCoinValue));
    submit(*chain, maker.next({split}, p.block_subsidy(2) - kCoinValue * kPoolTxs));
    const Hash256 split_id = split.txid();

    Maker fork = maker;
    std::vector<Transaction> x_txs(base.first.transactions.begin() + 1, base.first.transactions.end());
    out.returning = x_txs.size();
    submit(*chain, maker.next(std::move(x_txs), 30'000 * out.returning));

    out.pool_txs.resize(kPoolTxs);
    WorkerPool::process().parallel_for(kPoolTxs, [&](size_t t) {
      Transaction& tx = out.pool_txs[t];
      tx.version = 1;
      tx.inputs.push_back(TxIn{OutPoint{split_id, static_cast<uint32_t>(t)}});
      tx.outputs.push_back(pay_to(t + 1, kCoinValue - kPoolFee));
      const std::vector<TxOut> spent{pay_to(t, kCoinValue)};
      const Hash256 sighash = crypto::input_sighash(tx.sighash_base(p.genesis_hash, spent), 0);
      auto sig = crypto::sign(key(t), sighash, crypto::kTxContext);
      if (!sig.ok()) fail("reorg: sign");
      const auto pk = key(t).public_key();
      tx.witnesses.push_back(Witness{Bytes(pk.begin(), pk.end()), std::move(sig).value()});
      return true;
    });

    std::vector<Block> blocks{fork.next({}, 0), fork.next({}, 0)};
    if (!chain->accept_headers({blocks[0].header, blocks[1].header}).ok()) fail("reorg: headers");
    store_rows(*chain, blocks);
    for (const Block& b : blocks) out.fork.push_back(b.header.block_hash());
    if (!chain->flush().ok()) fail("reorg: flush");
    return out;
  }();
  return prep;
}

// One activation of the two-block branch: X disconnected, the branch connected, then the pool rebuilt
// from X's transactions and the old pool (`pooled`: kPoolTxs entries; else empty), every one of which
// is accepted again, its signature checked anew.
void reorg_reoffer(benchmark::State& state, bool pooled) {
  const ReorgPrepared& p = reorg_prepared();
  WorkerPool pool(8);
  const fs::path copy = bench_dir() / "reorg-copy.db";
  const size_t expected = p.returning + (pooled ? p.pool_txs.size() : 0);
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(copy);
    fs::copy_file(p.file, copy);
    auto chain = open_chain(copy, &pool);
    if (pooled) {
      for (const Transaction& tx : p.pool_txs) put_in_pool(*chain, tx, kPoolFee);
    }
    link(*chain, p.fork);
    state.ResumeTiming();
    auto r = chain->activate_best_chain();
    state.PauseTiming();
    if (!r.ok() || !*r || chain->tip_hash() != p.fork.back()) {
      fail("reorg: " + (r.ok() ? std::string("tip") : r.error().to_string()));
    }
    if (chain->mempool.count() != expected) fail("reorg: pool holds " + std::to_string(chain->mempool.count()));
    chain.reset();
    state.ResumeTiming();
  }
  state.counters["reoffered"] = static_cast<double>(expected);
  state.counters["us_per_reoffered"] = benchmark::Counter(
      static_cast<double>(expected) * static_cast<double>(state.iterations()) / 1e6,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ReorgEmptyPool(benchmark::State& state) { reorg_reoffer(state, false); }
void BM_ReorgFullPool(benchmark::State& state) { reorg_reoffer(state, true); }
BENCHMARK(BM_ReorgEmptyPool)->Name("reorg_reoffer_block_only")->Unit(benchmark::kMillisecond)->Iterations(3)
    ->UseRealTime();
BENCHMARK(BM_ReorgFullPool)->Name("reorg_reoffer_10000_pool")->Unit(benchmark::kMillisecond)->Iterations(2)
    ->UseRealTime();

}  // namespace
}  // namespace fenk
