// The chain state: opening a chain.db of 1,000,000 header rows (a synced regtest chain: every block with
// data and on time, the tip at the last), with its time, the process's peak memory, the heap the open
// takes at its peak and the heap the open chain keeps per index entry; and accepting 2,000 new headers on
// a fresh chain, as one call and as the node's intake cuts them (the first header alone, then batches of
// 32). The file is built once per run in the temporary folder; times are with it in the system's cache.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "src/chain.h"
#include "src/params.h"
#include "src/platform/process.h"
#include "src/pow.h"

// --- heap accounting: every allocation carries its size, so live and peak heap bytes are known ----------

namespace {

std::atomic<uint64_t> g_live{0};
std::atomic<uint64_t> g_peak{0};
constexpr size_t kHeader = 16;  // keeps the returned block 16-byte aligned

void* counted_alloc(size_t n) {
  void* raw = std::malloc(n + kHeader);
  if (raw == nullptr) throw std::bad_alloc();
  *static_cast<size_t*>(raw) = n;
  const uint64_t live = g_live.fetch_add(n) + n;
  uint64_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return static_cast<char*>(raw) + kHeader;
}

void counted_free(void* p) noexcept {
  if (p == nullptr) return;
  void* raw = static_cast<char*>(p) - kHeader;
  g_live.fetch_sub(*static_cast<size_t*>(raw));
  std::free(raw);
}

}  // namespace

void* operator new(size_t n) { return counted_alloc(n); }
void* operator new[](size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, size_t) noexcept { counted_free(p); }
void operator delete[](void* p, size_t) noexcept { counted_free(p); }

namespace {

using namespace fenk;
namespace fs = std::filesystem;

constexpr uint32_t kRows = 1'000'000;
constexpr size_t kAcceptHeaders = 2'000;
constexpr size_t kIntakeBatch = 32;

using bench::bench_dir;
using bench::fail;

std::shared_ptr<const platform::Clock> far_clock(const Params& p) {
  return std::make_shared<bench::FixedClock>(p.genesis.header.time + 100'000'000'000ull);
}

std::unique_ptr<Chain> open_chain(const fs::path& path) {
  const Params p = Params::regtest();
  ChainOptions options;
  options.clock = far_clock(p);
  auto chain = Chain::open(p, path, std::move(options));
  if (!chain.ok()) fail("open: " + chain.error());
  return std::move(chain).value();
}

// Headers on `parent` 600 s apart with the bits the rules require.
std::vector<BlockHeader> header_chain(const Params& p, const BlockHeader& parent, uint32_t parent_height,
                                      uint64_t anchor, size_t count) {
  std::vector<BlockHeader> out;
  out.reserve(count);
  BlockHeader prev = parent;
  Hash256 prev_hash = parent.block_hash();
  uint32_t height = parent_height;
  for (size_t i = 0; i < count; ++i) {
    BlockHeader h;
    h.version = 0x2000'0000;
    h.prev = prev_hash;
    h.merkle_root.bytes[0] = static_cast<uint8_t>(i);
    h.time = prev.time + 600;
    h.bits = pow::next_bits(p, prev.time, anchor, height);
    if (height == 0) anchor = h.time;
    prev = h;
    prev_hash = h.block_hash();
    ++height;
    out.push_back(h);
  }
  return out;
}

// chain.db with the genesis rows and 1,000,000 more header rows, written in key order; the tip the last.
const fs::path& million_file() {
  static const fs::path path = [] {
    const fs::path file = bench_dir() / "million.db";
    const Params p = Params::regtest();
    { open_chain(file); }
    struct Row {
      Hash256 hash;
      std::array<uint8_t, HeaderRecord::kSize> record;
    };
    std::vector<Row> rows;
    rows.reserve(kRows);
    const auto headers = header_chain(p, p.genesis.header, 0, p.genesis.header.time, kRows);
    for (uint32_t i = 0; i < kRows; ++i) {
      const HeaderStatus status = header_status::DATA | header_status::ON_TIME;
      rows.push_back({headers[i].block_hash(), HeaderRecord{headers[i], i + 1, status}.to_bytes()});
    }
    const Hash256 tip = rows.back().hash;
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.hash < b.hash; });

    tolv::DatabaseOptions options;
    options.read_cache_size = 16 << 20;
    options.write_cache_size = 16 << 20;
    auto db = options.create(file);
    if (!db.ok()) fail("build: " + db.error().to_string());
    constexpr size_t kBatch = 100'000;
    for (size_t start = 0; start < rows.size(); start += kBatch) {
      auto txn = db->begin_write();
      if (!txn.ok()) fail("build: " + txn.error().to_string());
      {
        auto table = txn->open_table(chain::HEADERS);
        if (!table.ok()) fail("build: " + table.error().to_string());
        for (size_t i = start; i < std::min(rows.size(), start + kBatch); ++i) {
          auto r = table->insert(rows[i].hash.bytes, tolv::ByteView(rows[i].record));
          if (!r.ok()) fail("build: " + r.error().to_string());
        }
        if (start + kBatch >= rows.size()) {
          auto meta = txn->open_table(chain::META);
          if (!meta.ok()) fail("build: " + meta.error().to_string());
          if (!meta->insert(std::string_view("tip"), tip.span()).ok()) fail("build: tip");
        }
      }
      if (!std::move(*txn).commit().ok()) fail("build: commit");
    }
    return file;
  }();
  return path;
}

void BM_OpenMillionHeaders(benchmark::State& state) {
  const fs::path& file = million_file();
  double open_heap_peak = 0;
  double kept_per_entry = 0;
  size_t entries = 0;
  for (auto _ : state) {
    const uint64_t before = g_live.load();
    g_peak.store(before);
    std::unique_ptr<Chain> chain = open_chain(file);
    state.PauseTiming();
    open_heap_peak = static_cast<double>(g_peak.load() - before);
    entries = chain->best_headers().size();
    if (entries != kRows + 1 || chain->active().size() != kRows + 1) fail("open: wrong chain");
    kept_per_entry = static_cast<double>(g_live.load() - before) / static_cast<double>(entries);
    chain.reset();
    state.ResumeTiming();
  }
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["heap_peak_MB"] = open_heap_peak / 1e6;
  state.counters["kept_B_per_entry"] = kept_per_entry;
  state.counters["node_B"] = static_cast<double>(sizeof(std::pair<const Hash256, HeaderEntry>));
  state.counters["process_peak_MB"] = static_cast<double>(platform::peak_memory_bytes()) / 1e6;
}
BENCHMARK(BM_OpenMillionHeaders)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// 2,000 new headers on the genesis block of a fresh chain.db, accepted in calls of `batch` after the
// first header alone (batch 0: all in one call).
void accept_in_batches(benchmark::State& state, size_t batch) {
  const Params p = Params::regtest();
  const auto headers = header_chain(p, p.genesis.header, 0, p.genesis.header.time, kAcceptHeaders);
  const fs::path file = bench_dir() / "accept.db";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(file);
    std::unique_ptr<Chain> chain = open_chain(file);
    state.ResumeTiming();
    if (batch == 0) {
      if (!chain->accept_headers(headers).ok()) fail("accept");
    } else {
      if (!chain->accept_headers({headers[0]}).ok()) fail("accept");
      for (size_t i = 1; i < headers.size(); i += batch) {
        const std::vector<BlockHeader> part(headers.begin() + static_cast<std::ptrdiff_t>(i),
                                            headers.begin() + static_cast<std::ptrdiff_t>(std::min(headers.size(), i + batch)));
        if (!chain->accept_headers(part).ok()) fail("accept");
      }
    }
    state.PauseTiming();
    if (chain->best_headers().size() != kAcceptHeaders + 1) fail("accept: wrong best header");
    chain.reset();
    state.ResumeTiming();
  }
  state.counters["headers_per_s"] =
      benchmark::Counter(static_cast<double>(kAcceptHeaders) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

void BM_AcceptHeadersOneCall(benchmark::State& state) { accept_in_batches(state, 0); }
void BM_AcceptHeadersIntakeBatches(benchmark::State& state) { accept_in_batches(state, kIntakeBatch); }
BENCHMARK(BM_AcceptHeadersOneCall)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_AcceptHeadersIntakeBatches)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace
