// B-tree reads on a tree shaped like the coin table: one million 36-byte keys with 50-byte values,
// built bottom-up with the leaf and branch builders in a database file and committed. Point lookups of
// random present keys and one full range scan, both through the read cache (PageHint::Clean, as a read
// transaction reads).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/coin_keys.h"
#include "tolv/src/fatal.h"
#include "tolv/src/tree_store/btree.h"
#include "tolv/src/tree_store/btree_base.h"
#include "tolv/src/tree_store/page_store/file_backend.h"
#include "tolv/src/tree_store/page_store/page_manager.h"

namespace {

using bench::Key36;
using tolv::ByteView;
using CoinTree = tolv::Btree<Key36, ByteView>;

constexpr size_t ENTRIES = 1'000'000;
constexpr size_t KEY_SIZE = 36;
constexpr size_t VALUE_SIZE = 50;
// Used both to create the file and to work out how many entries fit a page in build(), so the two
// always agree.
constexpr uint64_t PAGE_SIZE = 4096;

Key36 key_of(uint64_t i) {
  return bench::coin_key(i);
}

// What a finished page hands to the level above: its number and checksum, which the parent stores,
// and the last key beneath it, which becomes a separator.
struct ChildEntry {
  tolv::PageNumber page;
  tolv::Checksum checksum;
  std::vector<uint8_t> last_key;
};

struct Fixture {
  std::string path;
  std::shared_ptr<tolv::PageManager> mem;
  tolv::TreeHeader root;
  std::vector<Key36> keys;  // sorted

  Fixture() {
    mem = bench::fresh_page_manager("tolv-bench-btree", PAGE_SIZE, path);

    keys.reserve(ENTRIES);
    for (uint64_t i = 0; i < ENTRIES; ++i) keys.push_back(key_of(i));
    // build() cuts leaves from consecutive runs of this vector and takes each run's last element
    // as its greatest key, so the order must be settled first.
    std::sort(keys.begin(), keys.end());
    root = build();
    if (!mem->commit(root, std::nullopt, 1, true, tolv::TrimPolicy::Never).ok()) tolv::fatal("bench: commit failed");
  }
  ~Fixture() {
    (void)mem->close();
    std::filesystem::remove(path);
  }

  // Leaves as full as one page allows, then branch levels as wide as one page allows.
  tolv::TreeHeader build() {
    tolv::GuardedPageTracker tracker;
    const std::vector<uint8_t> value(VALUE_SIZE, 0x5A);
    // (4096 - 4) / (36 + 50 + 4) = 45 entries, so the million keys make 22,223 leaves, the last
    // holding 10.
    const size_t per_leaf = (PAGE_SIZE - 4) / (KEY_SIZE + VALUE_SIZE + 4);
    std::vector<ChildEntry> level;
    for (size_t begin = 0; begin < keys.size(); begin += per_leaf) {
      const size_t end = std::min(keys.size(), begin + per_leaf);
      tolv::LeafBuilder builder(*mem, tracker, end - begin, KEY_SIZE, std::nullopt);
      for (size_t i = begin; i < end; ++i) builder.push(keys[i], value);
      tolv::WritablePage page = builder.build().value();
      // The checksum is taken once the page is complete, because the parent stores it; this is why
      // the tree has to grow from the leaves up.
      level.push_back({page.get_page_number(), tolv::btree_base::leaf_checksum(page, KEY_SIZE, std::nullopt).value(),
                       std::vector<uint8_t>(keys[end - 1].begin(), keys[end - 1].end())});
    }
    // A branch has one more child than keys, hence the + 1: 4064 / 60 = 67 keys and 68 children.
    const size_t per_branch = (PAGE_SIZE - 32) / (24 + KEY_SIZE) + 1;
    // Each pass turns one level into the next: 22,223 leaves, 327 branches, 5 branches, then the
    // root. A single leaf would skip the loop and be the root itself.
    while (level.size() > 1) {
      std::vector<ChildEntry> up;
      const size_t groups = (level.size() + per_branch - 1) / per_branch;
      size_t begin = 0;
      for (size_t g = 0; g < groups; ++g) {
        // Spreads the children evenly instead of leaving a short last branch. With 327 children in
        // 5 groups, the first 2 take 66 and the other 3 take 65.
        const size_t end = begin + level.size() / groups + (g < level.size() % groups ? 1 : 0);
        tolv::BranchBuilder builder(*mem, tracker, end - begin, KEY_SIZE);
        for (size_t i = begin; i < end; ++i) {
          builder.push_child(level[i].page, level[i].checksum);
          // The last child gets no separator here; its last key goes up with the new page and may
          // serve one level higher.
          if (i + 1 < end) builder.push_key(level[i].last_key);
        }
        tolv::WritablePage page = builder.build().value();
        up.push_back({page.get_page_number(), tolv::btree_base::branch_checksum(page, KEY_SIZE).value(),
                      level[end - 1].last_key});
        begin = end;
      }
      level = std::move(up);
    }
    return tolv::TreeHeader(level[0].page, level[0].checksum, keys.size());
  }
};

// The first call builds the tree, ahead of the caller's timed loop; later calls reuse it.
Fixture& fixture() {
  static Fixture* f = new Fixture();
  return *f;
}

void BM_PointLookup(benchmark::State& state) {
  Fixture& f = fixture();
  const CoinTree tree = CoinTree::create(f.root, tolv::PageHint::Clean, nullptr, f.mem).value();
  // The fixed seed repeats the same key sequence on each run. Drawing the number and fetching the
  // key are part of the timed work.
  std::mt19937_64 rng(7);
  for (auto _ : state) {
    const Key36& key = f.keys[rng() % f.keys.size()];
    auto found = tree.get(key);
    if (!found.ok() || !*found) state.SkipWithError("key not found");
    benchmark::DoNotOptimize((*found)->bytes().data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PointLookup);

void BM_FullRangeScan(benchmark::State& state) {
  Fixture& f = fixture();
  const CoinTree tree = CoinTree::create(f.root, tolv::PageHint::Clean, nullptr, f.mem).value();
  for (auto _ : state) {
    auto it = tree.range().value();
    size_t n = 0;
    for (;;) {
      auto entry = it.next();
      if (!entry.ok()) state.SkipWithError("read error");
      // An ok result without an entry marks the end of the range.
      if (!entry.ok() || !*entry) break;
      benchmark::DoNotOptimize((*entry)->value().data());
      ++n;
    }
    // The item rate below assumes ENTRIES per pass, so a short scan must not count as a result.
    if (n != ENTRIES) state.SkipWithError("scan missed entries");
  }
  state.SetItemsProcessed(state.iterations() * ENTRIES);
}
BENCHMARK(BM_FullRangeScan)->Unit(benchmark::kMillisecond);

// The same scan as a table's iterator yields it: a key guard and a value guard per entry.
void BM_FullTableRangeScan(benchmark::State& state) {
  Fixture& f = fixture();
  const CoinTree tree = CoinTree::create(f.root, tolv::PageHint::Clean, nullptr, f.mem).value();
  for (auto _ : state) {
    tolv::TableRange<Key36, ByteView> it(tree.range().value(), nullptr);
    size_t n = 0;
    for (;;) {
      auto entry = it.next();
      if (!entry.ok()) state.SkipWithError("read error");
      if (!entry.ok() || !*entry) break;
      benchmark::DoNotOptimize((*entry)->first.bytes().data());
      // Both guards are read here, while BM_FullRangeScan touches only the value, so the gap
      // between the two covers the key access as well as the guards.
      benchmark::DoNotOptimize((*entry)->second.bytes().data());
      ++n;
    }
    if (n != ENTRIES) state.SkipWithError("scan missed entries");
  }
  state.SetItemsProcessed(state.iterations() * ENTRIES);
}
BENCHMARK(BM_FullTableRangeScan)->Unit(benchmark::kMillisecond);

}  // namespace
