// Proof-of-work hashing: a reused hasher per network, a fresh hasher per hash, check_pow on eight
// threads sharing one pool, and libargon2's own argon2id_hash_raw with the same parameters as the
// anchor (a reused hasher must cost no more: it skips the allocation and the page faults).
#include "src/pow.h"

#include <argon2.h>
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>

#include "src/params.h"

namespace fenk {
namespace {

// Times proof-of-work hashing on main and regtest parameters, picked by the benchmark argument: 0
// is main, anything else regtest. Every benchmark starts from the same sample header and raises
// the nonce before each hash, so a thread does not hash the same input twice in a run. They differ
// in what sits inside the timed loop: the hash alone, the hasher's construction too, the plain
// library call, or a check drawing on a shared pool.
const Params& network(int64_t index) {
  static const Params main = Params::main();
  static const Params regtest = Params::regtest();
  return index == 0 ? main : regtest;
}

// The index must map as in network(), or results carry the wrong label. The memory sizes are fixed
// text, not read from the parameters.
const char* network_name(int64_t index) {
  return index == 0 ? "main/16384KiB" : "regtest/64KiB";
}

BlockHeader sample_header(const Params& params) {
  BlockHeader h;
  h.version = 0x20000000;
  for (size_t i = 0; i < 32; ++i) h.prev.bytes[i] = static_cast<uint8_t>(i);
  h.time = 1797287400;
  h.bits = params.pow_limit_bits;
  return h;
}

void BM_PowHashReused(benchmark::State& state) {
  const Params& params = network(state.range(0));
  state.SetLabel(network_name(state.range(0)));
  PowHasher hasher(params);
  BlockHeader h = sample_header(params);
  for (auto _ : state) {
    ++h.nonce;
    benchmark::DoNotOptimize(hasher.hash(h));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PowHashReused)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_PowHashFreshHasher(benchmark::State& state) {
  const Params& params = network(state.range(0));
  state.SetLabel(network_name(state.range(0)));
  BlockHeader h = sample_header(params);
  for (auto _ : state) {
    ++h.nonce;
    // Built and destroyed inside the timed loop, so both count towards the cost of a hash.
    PowHasher hasher(params);
    benchmark::DoNotOptimize(hasher.hash(h));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PowHashFreshHasher)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_Argon2idHashRaw(benchmark::State& state) {
  const Params& params = network(state.range(0));
  state.SetLabel(network_name(state.range(0)));
  BlockHeader h = sample_header(params);
  static constexpr char kSalt[] = "fenk proof of work v1";
  std::array<uint8_t, 32> out{};
  for (auto _ : state) {
    ++h.nonce;
    const auto pwd = h.to_bytes();
    // One pass and one lane, with the memory in KiB. strlen leaves out the salt's closing zero
    // byte: 21 bytes go in, where sizeof would give 22 and change the hash.
    const int rc = argon2id_hash_raw(1, params.pow_memory_kib, 1, pwd.data(), pwd.size(), kSalt, std::strlen(kSalt),
                                     out.data(), out.size());
    if (rc != ARGON2_OK) state.SkipWithError("argon2id_hash_raw failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Argon2idHashRaw)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_CheckPowThreads(benchmark::State& state) {
  // Static so that all the threads draw on one pool; a plain local would give each thread its own
  // and measure no sharing.
  static PowHasherPool pool;
  const Params& params = network(state.range(0));
  state.SetLabel(network_name(state.range(0)));
  BlockHeader h = sample_header(params);
  // Gives each thread its own nonce range: thread 1 starts at 2^40, so thread 0 would need 2^40
  // hashes to reach it.
  h.nonce = static_cast<uint64_t>(state.thread_index()) << 40;
  for (auto _ : state) {
    ++h.nonce;
    benchmark::DoNotOptimize(pow::check_pow(params, pool, h));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CheckPowThreads)->Arg(0)->Arg(1)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace fenk
