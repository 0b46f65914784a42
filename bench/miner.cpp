// Mining and payments: the hash rate of N miner workers against N bare PowHasher::hash loops (both
// at the lowest thread priority, on regtest and test-network parameters, N = 1 and the processor
// count; target ratio at least 0.97); building and signing a payment of 137 inputs; a block template
// over a pool of 10,000 transactions, timed while the chain lock is held; miner::generate of 1,000
// regtest blocks into chain.db.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "bench/chain_setup.h"
#include "src/chain.h"
#include "src/crypto.h"
#include "src/miner.h"
#include "src/node.h"
#include "src/params.h"
#include "src/platform/process.h"
#include "src/pow.h"
#include "src/wallet.h"

namespace fenk {
namespace {

using namespace std::chrono_literals;

const Params& network(int64_t index) {
  static const Params regtest = Params::regtest();
  static const Params test = Params::test();
  return index == 0 ? regtest : test;
}

Seed bench_seed() {
  Seed s;
  for (size_t i = 0; i < s.size(); ++i) s.data()[i] = static_cast<uint8_t>(7 * i + 3);
  return s;
}

// A wallet of the network with its keys derived from bench_seed (or, with `real_keys` false, one
// stand-in program: enough to be paid by the miner).
std::unique_ptr<Wallet> make_wallet(const Params& p, bool real_keys) {
  auto w = std::make_unique<Wallet>();
  w->record = Data(p.name, bench_seed());
  w->hrp = p.hrp;
  w->genesis = p.genesis_hash;
  if (!real_keys) w->record.programs.push_back(std::string(54, 'a') + "a0");  // the last 4 bits of a program are 0
  if (auto r = w->check_after_load(); !r) bench::fail(r.error());
  if (real_keys) {
    const Seed seed = bench_seed();
    if (auto r = w->top_up_keys(&seed); !r) bench::fail(r.error());
  }
  return w;
}

// A fresh chain of the network in its own folder, its clock standing far past every block it sees.
std::unique_ptr<Chain> open_chain(const Params& p, const std::string& name) {
  static int opened = 0;
  const std::filesystem::path dir = bench::bench_dir() / (name + "-" + std::to_string(opened++));
  std::filesystem::create_directories(dir);
  ChainOptions options;
  options.clock = std::make_shared<bench::FixedClock>(p.genesis.header.time + 100'000'000'000ull);
  auto chain = Chain::open(p, dir / "chain.db", std::move(options));
  if (!chain.ok()) bench::fail("open: " + chain.error());
  return std::move(chain).value();
}

std::shared_ptr<Node> make_node(const Params& p, const std::string& name, bool with_wallet, uint32_t threads = 1) {
  NodeParts parts;
  parts.params = p;
  parts.chain = open_chain(p, name);
  if (with_wallet) parts.wallet = make_wallet(p, false);
  parts.miner_threads = threads;
  parts.solo = true;
  return std::make_shared<Node>(std::move(parts));
}

void stop_node(Node& node) {
  node.stop = true;
  node.miner.wake_coordinator();
  if (!node.wait_threads(std::chrono::steady_clock::now() + 30s)) bench::fail("miner threads did not end");
}

// Hashes counted over `window` after a warm-up, while `counter` is raised by someone else; with the
// wall time and the process's processor time over the window.
struct Window {
  double hashes = 0;
  double wall = 0;  // seconds
  double cpu = 0;   // seconds of processor time of the whole process
  double per_wall() const { return hashes / wall; }
  double per_cpu() const { return hashes / cpu; }
};

Window rate_over(const std::atomic<uint64_t>& counter, std::chrono::milliseconds window) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  const uint64_t start_count = counter.load();
  while (counter.load() == start_count) {
    if (std::chrono::steady_clock::now() > deadline) bench::fail("no hashing started");
    std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(300ms);
  const uint64_t c0 = counter.load();
  const uint64_t t0 = platform::monotonic_nanos();
  const std::clock_t p0 = std::clock();
  std::this_thread::sleep_for(window);
  const uint64_t c1 = counter.load();
  const uint64_t t1 = platform::monotonic_nanos();
  const std::clock_t p1 = std::clock();
  return Window{static_cast<double>(c1 - c0), static_cast<double>(t1 - t0) / 1e9,
                static_cast<double>(p1 - p0) / CLOCKS_PER_SEC};
}

BlockHeader sample_header(const Params& p) {
  BlockHeader h;
  h.version = 0x2000'0000;
  h.prev = p.genesis_hash;
  h.time = p.genesis.header.time + 600;
  h.bits = p.pow_limit_bits;
  return h;
}

// N threads at the lowest priority, each hashing with its own hasher as fast as it can.
Window bare_rate(const Params& p, unsigned n, std::chrono::milliseconds window) {
  std::atomic<uint64_t> count{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      platform::lower_thread_priority();
      PowHasher hasher(p);
      BlockHeader h = sample_header(p);
      h.nonce = static_cast<uint64_t>(i) << 40;
      while (!done.load(std::memory_order_relaxed)) {
        benchmark::DoNotOptimize(hasher.hash(h));
        ++h.nonce;
        count.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  const Window w = rate_over(count, window);
  done = true;
  for (std::thread& t : threads) t.join();
  return w;
}

// Arguments: network (0 regtest, 1 test), N (0: the processor count). Each iteration measures the
// bare loops, then the miner's workers mining alone on the same number of threads; the workers hash
// for real but never find a block, so every hash is a search step. On a shared machine threads at
// the lowest priority get what others leave, so hashes per second of wall time swing with the load;
// hashes per second of the process's processor time compare the two loops' own cost.
void BM_WorkersAgainstBareLoops(benchmark::State& state) {
  const Params& p = network(state.range(0));
  const unsigned n = state.range(1) == 0 ? platform::processor_count() : static_cast<unsigned>(state.range(1));
  const auto window = state.range(0) == 0 ? 2000ms : 5000ms;
  state.SetLabel(p.name + " N=" + std::to_string(n));

  auto node = make_node(p, "workers", true, 0);
  node->miner.enabled = true;
  std::atomic<uint64_t> worker_hashes{0};
  miner::Hooks hooks;
  hooks.hash = [&worker_hashes](PowHasher& hasher, const BlockHeader& header) {
    Hash256 h = hasher.hash(header);
    benchmark::DoNotOptimize(h);
    worker_hashes.fetch_add(1, std::memory_order_relaxed);
    h.bytes.fill(0xFF);  // above every target
    return h;
  };
  hooks.out = [](std::string_view) {};
  miner::start(node, hooks);

  Window bare_all;
  Window workers_all;
  double worst = 1e9;
  double best = 0;
  for (auto _ : state) {
    // The bare loops run beside a miner that is on but may use no thread: every worker idles as the
    // workers not allowed to hash do in the workers' window.
    node->miner.threads = 0;
    std::this_thread::sleep_for(400ms);
    const Window bare = bare_rate(p, n, window);
    node->miner.threads = n;
    const Window workers = rate_over(worker_hashes, window);
    const double ratio = workers.per_cpu() / bare.per_cpu();
    std::fprintf(stderr,
                 "  %s N=%u: bare %.1f/s (%.1f per processor second), workers %.1f/s (%.1f), ratio %.3f wall, %.3f "
                 "per processor second\n",
                 p.name.c_str(), n, bare.per_wall(), bare.per_cpu(), workers.per_wall(), workers.per_cpu(),
                 workers.per_wall() / bare.per_wall(), ratio);
    for (auto [all, one] : {std::pair{&bare_all, &bare}, std::pair{&workers_all, &workers}}) {
      all->hashes += one->hashes;
      all->wall += one->wall;
      all->cpu += one->cpu;
    }
    worst = std::min(worst, ratio);
    best = std::max(best, ratio);
    state.SetIterationTime(bare.wall + workers.wall);
  }
  stop_node(*node);
  state.counters["bare_hps"] = bare_all.per_wall();
  state.counters["workers_hps"] = workers_all.per_wall();
  state.counters["bare_per_cpu_s"] = bare_all.per_cpu();
  state.counters["workers_per_cpu_s"] = workers_all.per_cpu();
  state.counters["ratio_wall"] = workers_all.per_wall() / bare_all.per_wall();
  state.counters["ratio_cpu"] = workers_all.per_cpu() / bare_all.per_cpu();
  state.counters["ratio_cpu_min"] = worst;
  state.counters["ratio_cpu_max"] = best;
}
BENCHMARK(BM_WorkersAgainstBareLoops)
    ->Args({0, 1})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({1, 0})
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kSecond);

// Build and sign a payment of 137 one-coin inputs (the input limit) with no change: coin selection,
// 137 key derivations, signatures and self-checks.
void BM_BuildAndSign137Inputs(benchmark::State& state) {
  const Params& p = Params::regtest();
  auto w = make_wallet(p, true);
  constexpr uint64_t kInputs = 137;
  constexpr Amount kValue = 1'000'000;
  Transaction received;
  received.version = 1;
  received.inputs.push_back(TxIn{OutPoint{Hash256{}, 1}});
  received.witnesses.resize(1);
  for (uint32_t i = 0; i < kInputs; ++i) {
    const Program prog = wallet::program_at(w->record.programs, i % 16);
    received.outputs.push_back(TxOut{kValue, 0, Bytes(prog.begin(), prog.end())});
  }
  if (!w->scan_transaction(received, 5, 1'700'000'000)) bench::fail("the coins were not recorded");
  Program payee{};
  payee.fill(0x5A);
  payee.back() = 0x50;  // an address carries 220 bits of the program: the last 4 are zero
  const std::string address = crypto::encode_address(p.hrp, 0, payee);
  const Amount amount = kInputs * kValue - 2 * (7'265 * kInputs + 96);
  for (auto _ : state) {
    auto payment = w->build_payment(200, address, amount, "", std::nullopt);
    if (!payment.ok()) bench::fail(payment.error());
    if (payment->tx.inputs.size() != kInputs) bench::fail("not 137 inputs");
    benchmark::DoNotOptimize(payment);
  }
  state.counters["inputs_per_s"] =
      benchmark::Counter(static_cast<double>(kInputs * state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BuildAndSign137Inputs)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// 10,000 pool transactions shaped like payments (one input, two outputs, ML-DSA-87-sized witness) in
// 2,000 chains of 5, each spending the one before; random fees. About 550 fit a block.
void fill_pool(Mempool& pool) {
  std::mt19937_64 rng(921);
  for (uint32_t c = 0; c < 2'000; ++c) {
    OutPoint prev;
    prev.txid.bytes[0] = 0xC0;
    prev.txid.bytes[1] = static_cast<uint8_t>(c);
    prev.txid.bytes[2] = static_cast<uint8_t>(c >> 8);
    for (int k = 0; k < 5; ++k) {
      Transaction tx;
      tx.version = 1;
      tx.inputs.push_back(TxIn{prev, TxIn::kSequenceFinal});
      Bytes sig(crypto::kSignatureSize);
      for (uint8_t& b : sig) b = static_cast<uint8_t>(rng());
      tx.witnesses.push_back(Witness{Bytes(crypto::kPublicKeySize, 0x11), std::move(sig)});
      tx.outputs.push_back(TxOut{5'000'000, 0, Bytes(28, 0x33)});
      tx.outputs.push_back(TxOut{7'000'000, 0, Bytes(28, 0x44)});
      const Hash256 txid = tx.txid();
      const uint64_t size = tx.encoded_size();
      const Amount fee = 2 * size + rng() % 100'000;
      pool.insert(txid, MempoolEntry{std::move(tx), fee, size, 1'700'000'000});
      prev = OutPoint{txid, 0};
    }
  }
}

void BM_TemplateOver10000Pool(benchmark::State& state) {
  auto node = make_node(Params::regtest(), "template", false);
  fill_pool(node->chain.lock()->mempool);
  Program payout{};
  payout.fill(0x21);
  size_t chosen = 0;
  for (auto _ : state) {
    auto c = node->chain.lock();
    const uint64_t start = platform::monotonic_nanos();
    Block block = c->block_template(payout);
    const uint64_t held = platform::monotonic_nanos() - start;
    chosen = block.transactions.size() - 1;
    state.SetIterationTime(static_cast<double>(held) / 1e9);
    benchmark::DoNotOptimize(block);
  }
  state.counters["pool"] = static_cast<double>(node->chain.lock()->mempool.count());
  state.counters["chosen"] = static_cast<double>(chosen);
}
BENCHMARK(BM_TemplateOver10000Pool)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// miner::generate of 1,000 blocks on a fresh regtest chain: templates, proof of work, submission
// (headers, block checks, connection, durable commits) for each.
void BM_Generate1000Blocks(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto node = make_node(Params::regtest(), "generate", true);
    state.ResumeTiming();
    auto r = miner::generate(*node, 1'000);
    if (!r.ok()) bench::fail(r.error());
    if (r->size() != 1'000) bench::fail("not 1,000 blocks");
    state.PauseTiming();
    node.reset();
    state.ResumeTiming();
  }
  state.counters["blocks_per_s"] =
      benchmark::Counter(1'000.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Generate1000Blocks)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace fenk
