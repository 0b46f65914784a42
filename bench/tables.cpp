// Opening a 1 GB chain.db: the clean reopen (the saved allocator state is loaded) and the repair after an
// unclean stop (every page of every table is walked). The file is built once per run in the temporary
// folder: 460,000 entries of 1,000 bytes under 32-byte keys, as "blocks" keeps them, written in
// non-durable batches of 10,000 with a durable commit every tenth batch. Times are with the file in the
// operating system's cache. Then the storing of blocks of 4 MB beside stored ones the cache does not hold.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tolv/src/db.h"
#include "tolv/src/transactions.h"

namespace {

using Key = std::array<uint8_t, 32>;
const tolv::TableDefinition<Key, tolv::ByteView> BLOCKS("blocks");

constexpr uint64_t ENTRIES = 460'000;
constexpr size_t VALUE = 1000;
constexpr uint64_t BATCH = 10'000;

namespace fs = std::filesystem;

fs::path dir() {
  return fs::temp_directory_path() / ("tolv-bench-" + std::to_string(::getpid()));
}
fs::path clean_file() {
  return dir() / "clean.db";
}
fs::path unclean_master() {
  return dir() / "unclean-master.db";
}

tolv::DatabaseOptions options(bool* repaired = nullptr) {
  tolv::DatabaseOptions o;  // the chain's page size and cache budgets
  o.repair_callback = [repaired](tolv::RepairControl&) {
    if (repaired) *repaired = true;
  };
  return o;
}

void fail(const std::string& what) {
  std::fprintf(stderr, "bench_tables: %s\n", what.c_str());
  std::exit(1);
}

Key key_of(uint64_t n) {
  Key k{};
  for (int i = 0; i < 8; ++i) k[i] = static_cast<uint8_t>(n >> (56 - 8 * i));
  k[8] = static_cast<uint8_t>(n * 131);
  return k;
}

// Builds the clean file once, and a copy of it as an unclean stop after a durable commit leaves it.
void ensure_files() {
  static bool built = false;
  if (built) return;
  built = true;
  fs::remove_all(dir());
  fs::create_directories(dir());
  std::vector<uint8_t> value(VALUE);
  {
    auto db = options().create(clean_file());
    if (!db.ok()) fail(db.error().to_string());
    for (uint64_t start = 0; start < ENTRIES; start += BATCH) {
      auto txn = db->begin_write();
      if (!txn.ok()) fail(txn.error().to_string());
      if ((start / BATCH) % 10 != 9) (void)txn->set_durability(tolv::Durability::None);
      {
        auto table = txn->open_table(BLOCKS);
        if (!table.ok()) fail(table.error().to_string());
        for (uint64_t n = start; n < start + BATCH; ++n) {
          for (size_t i = 0; i < VALUE; i += 8) value[i] = static_cast<uint8_t>(n + i);
          if (!table->insert(key_of(n), value).ok()) fail("insert");
        }
      }
      if (!std::move(*txn).commit().ok()) fail("commit");
    }
    // One more durable commit removes the saved allocator state; a copy taken now is the file an
    // unclean stop leaves. It reads the file through a second handle while the database holds its lock,
    // which Linux allows and Windows refuses: this benchmark runs on Linux only.
    auto txn = db->begin_write();
    if (!std::move(*txn).commit().ok()) fail("commit");
    fs::copy_file(clean_file(), unclean_master(), fs::copy_options::overwrite_existing);
  }
  std::fprintf(stderr, "bench_tables: %s holds %.2f GB\n", clean_file().c_str(),
               static_cast<double>(fs::file_size(clean_file())) / 1e9);
}

void BM_CleanReopen(benchmark::State& state) {
  ensure_files();
  for (auto _ : state) {
    bool repaired = false;
    auto db = options(&repaired).create(clean_file());
    if (!db.ok() || repaired) fail("the clean reopen repaired or failed");
    state.PauseTiming();
    { tolv::Database closing = std::move(*db); }
    state.ResumeTiming();
  }
  state.counters["GB"] = static_cast<double>(fs::file_size(clean_file())) / 1e9;
}
BENCHMARK(BM_CleanReopen)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_Repair(benchmark::State& state) {
  ensure_files();
  const fs::path file = dir() / "unclean.db";
  for (auto _ : state) {
    state.PauseTiming();
    fs::copy_file(unclean_master(), file, fs::copy_options::overwrite_existing);
    state.ResumeTiming();
    bool repaired = false;
    auto db = options(&repaired).create(file);
    if (!db.ok() || !repaired) fail("the unclean file did not repair");
    state.PauseTiming();
    { tolv::Database closing = std::move(*db); }
    state.ResumeTiming();
  }
  state.counters["GB"] = static_cast<double>(fs::file_size(unclean_master())) / 1e9;
}
BENCHMARK(BM_Repair)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// One value of 4,000,000 bytes stored under a random key and committed (not durably), as the chain stores
// a block, into a table of such values whose pages the read cache is too small to hold: every new value
// lands beside a stored one, whose key the insert takes only once the bytes its checksum covers are
// checked. First 60 values are stored untimed.
void BM_StoreBesideUncachedBlocks(benchmark::State& state) {
  const fs::path file = dir() / "blocks.db";
  fs::create_directories(dir());
  fs::remove(file);
  tolv::DatabaseOptions o = options();
  o.read_cache_size = 1 << 20;
  {
    auto db = o.create(file);
    if (!db.ok()) fail(db.error().to_string());
    std::mt19937_64 rng(7);
    const std::vector<uint8_t> value(4'000'000, 0xb1);
    auto store = [&] {
      Key key{};
      for (uint8_t& b : key) b = static_cast<uint8_t>(rng());
      auto txn = db->begin_write();
      if (!txn.ok()) fail(txn.error().to_string());
      (void)txn->set_durability(tolv::Durability::None);
      {
        auto table = txn->open_table(BLOCKS);
        if (!table.ok() || !table->insert(key, value).ok()) fail("insert");
      }
      if (!std::move(*txn).commit().ok()) fail("commit");
    };
    for (int i = 0; i < 60; ++i) store();
    for (auto _ : state) store();
  }
  fs::remove(file);
}
BENCHMARK(BM_StoreBesideUncachedBlocks)->Unit(benchmark::kMillisecond)->Iterations(60);

// Removes the files when the process ends.
struct Cleanup {
  ~Cleanup() {
    std::error_code ec;
    fs::remove_all(dir(), ec);
  }
} cleanup;

}  // namespace
