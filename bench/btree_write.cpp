// B-tree writes on a tree shaped like the coin table: one million 36-byte keys with 50-byte values,
// inserted in random order through the write handle into a database file and committed. Random inserts,
// replacements of present values, in-place replacements (insert_inplace) and removals, each in write
// transactions of 10,000 changes committed between batches (the commit is not timed); and the commit's
// finalizing checksum walk after 10,000 changes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench/coin_keys.h"
#include "tolv/src/fatal.h"
#include "tolv/src/tree_store/btree_mut.h"
#include "tolv/src/tree_store/page_store/file_backend.h"
#include "tolv/src/tree_store/page_store/page_manager.h"

namespace {

using bench::Key36;
using tolv::ByteView;
using CoinTree = tolv::MutableBtree<Key36, ByteView>;

constexpr size_t ENTRIES = 1'000'000;
constexpr size_t VALUE_SIZE = 50;
constexpr uint64_t PAGE_SIZE = 4096;
constexpr size_t BATCH = 10'000;

Key36 key_of(uint64_t i) {
  return bench::coin_key(i);
}

template <class T>
T must(tolv::Result<T, tolv::StorageError> r) {
  if (!r.ok()) tolv::fatal("bench: " + r.error().to_string());
  return std::move(r).value();
}
void must(tolv::Result<void, tolv::StorageError> r) {
  if (!r.ok()) tolv::fatal("bench: " + r.error().to_string());
}

// One database file holding the tree, with write transactions committed as the tables layer will.
struct Fixture {
  std::string path;
  std::shared_ptr<tolv::PageManager> mem;
  std::optional<tolv::TreeHeader> root;
  std::vector<Key36> present;  // keys in the tree, in no order
  uint64_t next_key = 0;
  tolv::TransactionId next_id = 1;
  std::optional<CoinTree> tree;
  std::shared_ptr<tolv::FreedPageList> freed;
  const std::vector<uint8_t> value = std::vector<uint8_t>(VALUE_SIZE, 0x5A);

  Fixture() {
    mem = bench::fresh_page_manager("tolv-bench-btree-write", PAGE_SIZE, path);
    present.reserve(ENTRIES);
    CoinTree& t = begin();
    while (next_key < ENTRIES) {
      const Key36 key = key_of(next_key++);
      must(t.insert(key, value));
      present.push_back(key);
      if (next_key % 100'000 == 0) {
        commit();
        begin();
      }
    }
    commit();
  }
  ~Fixture() {
    tree.reset();
    (void)mem->close();
    std::filesystem::remove(path);
  }

  CoinTree& begin() {
    auto tracker = std::make_shared<tolv::GuardedPageTracker>();
    tracker->tracker = tolv::PageTracker::tracking();
    freed = std::make_shared<tolv::FreedPageList>();
    tree.emplace(root, std::make_shared<tolv::TransactionGuard>(next_id, true), mem, freed, tracker);
    return *tree;
  }
  std::optional<tolv::TreeHeader> finalize() {
    tolv::UntypedBtreeMut untyped(tree->get_root(), Key36().size(), std::nullopt, mem, freed);
    return must(untyped.finalize_dirty_checksums());
  }
  void commit() {
    root = finalize();
    must(mem->commit(root, std::nullopt, next_id++, false, tolv::TrimPolicy::Never));
    tolv::PageTracker off;
    for (const tolv::PageNumber page : freed->pages) must(mem->free(page, off));
    tree.reset();
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture();
  return *f;
}

// Runs `change` once per iteration, in transactions of BATCH changes committed between batches.
template <class Change>
void in_batches(benchmark::State& state, Change&& change) {
  Fixture& f = fixture();
  std::mt19937_64 rng(11);
  CoinTree* tree = &f.begin();
  size_t in_batch = 0;
  for (auto _ : state) {
    change(*tree, rng);
    if (++in_batch == BATCH) {
      state.PauseTiming();
      f.commit();
      tree = &f.begin();
      in_batch = 0;
      state.ResumeTiming();
    }
  }
  f.commit();  // after the timed loop
  state.SetItemsProcessed(state.iterations());
}

void BM_RandomInsert(benchmark::State& state) {
  Fixture& f = fixture();
  in_batches(state, [&](CoinTree& tree, std::mt19937_64&) {
    const Key36 key = key_of(f.next_key++);
    must(tree.insert(key, f.value));
    f.present.push_back(key);
  });
}
BENCHMARK(BM_RandomInsert)->Iterations(200'000);

// insert over a present key with a value of the same length.
void BM_ReplaceValue(benchmark::State& state) {
  Fixture& f = fixture();
  std::vector<uint8_t> other(VALUE_SIZE, 0xA5);
  in_batches(state, [&](CoinTree& tree, std::mt19937_64& rng) {
    auto old = must(tree.insert(f.present[rng() % f.present.size()], other));
    benchmark::DoNotOptimize(old);
  });
}
BENCHMARK(BM_ReplaceValue)->Iterations(200'000);

// insert_inplace over keys inserted earlier in the same transaction (its precondition): each batch first
// inserts BATCH new keys untimed, then replaces their values in place.
void BM_InPlaceReplace(benchmark::State& state) {
  Fixture& f = fixture();
  std::mt19937_64 rng(13);
  std::vector<Key36> fresh;
  std::vector<uint8_t> other(VALUE_SIZE, 0xA5);
  CoinTree* tree = nullptr;
  size_t in_batch = BATCH;
  for (auto _ : state) {
    if (in_batch == BATCH) {
      state.PauseTiming();
      if (tree) f.commit();
      tree = &f.begin();
      fresh.clear();
      for (size_t i = 0; i < BATCH; ++i) {
        fresh.push_back(key_of(f.next_key++));
        must(tree->insert(fresh.back(), f.value));
        f.present.push_back(fresh.back());
      }
      in_batch = 0;
      state.ResumeTiming();
    }
    must(tree->insert_inplace(fresh[rng() % fresh.size()], other));
    ++in_batch;
  }
  f.commit();  // after the timed loop
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InPlaceReplace)->Iterations(200'000);

void BM_RandomRemove(benchmark::State& state) {
  Fixture& f = fixture();
  in_batches(state, [&](CoinTree& tree, std::mt19937_64& rng) {
    const size_t i = rng() % f.present.size();
    auto removed = must(tree.remove(f.present[i]));
    if (!removed) tolv::fatal("bench: a present key was not found");
    f.present[i] = f.present.back();
    f.present.pop_back();
  });
}
BENCHMARK(BM_RandomRemove)->Iterations(200'000);

// The commit's finalizing walk after BATCH random changes (inserts, replacements and removals).
void BM_FinalizeAfter10000Changes(benchmark::State& state) {
  Fixture& f = fixture();
  std::mt19937_64 rng(17);
  for (auto _ : state) {
    state.PauseTiming();
    CoinTree& tree = f.begin();
    for (size_t i = 0; i < BATCH; ++i) {
      switch (rng() % 3) {
        case 0:
          f.present.push_back(key_of(f.next_key++));
          must(tree.insert(f.present.back(), f.value));
          break;
        case 1:
          (void)must(tree.insert(f.present[rng() % f.present.size()], f.value));
          break;
        default: {
          const size_t k = rng() % f.present.size();
          (void)must(tree.remove(f.present[k]));
          f.present[k] = f.present.back();
          f.present.pop_back();
        }
      }
    }
    state.ResumeTiming();
    benchmark::DoNotOptimize(f.finalize());
    state.PauseTiming();
    f.commit();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FinalizeAfter10000Changes)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
