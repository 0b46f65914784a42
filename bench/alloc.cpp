// Page allocation: buddy allocator and region allocators, alloc and free per second, and the cost of
// storing and checking one full region's allocator state.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "tolv/src/tree_store/page_store/buddy_allocator.h"
#include "tolv/src/tree_store/page_store/region.h"

namespace {

using tolv::BuddyAllocator;

constexpr uint32_t FULL_REGION = 1u << 20;  // data pages of a 4 GiB region of 4096-byte pages

// Allocates `batch` pages of the given order into a fresh full region, then frees them all.
void BM_BuddyAllocThenFree(benchmark::State& state) {
  const auto order = static_cast<uint8_t>(state.range(0));
  const int batch = 10000;
  BuddyAllocator a(FULL_REGION, FULL_REGION);
  std::vector<uint32_t> held(batch);
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) held[i] = *a.alloc(order);
    for (int i = 0; i < batch; ++i) benchmark::DoNotOptimize(a.free(held[i], order));
  }
  state.SetItemsProcessed(state.iterations() * batch * 2);
}
BENCHMARK(BM_BuddyAllocThenFree)->Arg(0)->Arg(2)->Arg(6);

// A fragmented region (every other page taken, then random churn): one alloc and one free per item.
void BM_BuddyChurnFragmented(benchmark::State& state) {
  BuddyAllocator a(FULL_REGION, FULL_REGION);
  std::vector<uint32_t> held;
  for (uint32_t p = 0; p < FULL_REGION; p += 2) (void)a.record_alloc(p, 0);
  std::mt19937 rng(1);
  for (int i = 0; i < 50000; ++i) held.push_back(*a.alloc(0));
  for (auto _ : state) {
    const size_t pick = rng() % held.size();
    benchmark::DoNotOptimize(a.free(held[pick], 0));
    held[pick] = *a.alloc(0);
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_BuddyChurnFragmented);

// The region search over 8 full regions, the first 7 full: each alloc steps past them via the tracker.
void BM_RegionAllocatorsAllocFree(benchmark::State& state) {
  const tolv::DatabaseLayout layout(tolv::RegionLayout(FULL_REGION, 0, 4096), 8, std::nullopt);
  tolv::Allocators a(layout);
  for (uint32_t r = 0; r < 7; ++r) (void)a.record_alloc(tolv::PageNumber(r, 0, 20));
  std::vector<tolv::PageNumber> held(1000);
  for (auto _ : state) {
    for (auto& p : held) p = *a.alloc(0);
    for (const auto& p : held) benchmark::DoNotOptimize(a.free(p));
  }
  state.SetItemsProcessed(state.iterations() * held.size() * 2);
}
BENCHMARK(BM_RegionAllocatorsAllocFree);

BuddyAllocator fragmented_region() {
  BuddyAllocator a(FULL_REGION, FULL_REGION);
  std::mt19937 rng(2);
  for (int i = 0; i < 200000; ++i) (void)a.record_alloc(rng() % FULL_REGION, 0);
  return a;
}

void BM_BuddyToBytesFullRegion(benchmark::State& state) {
  const BuddyAllocator a = fragmented_region();
  for (auto _ : state) benchmark::DoNotOptimize(a.to_bytes());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(a.encoded_len()));
}
BENCHMARK(BM_BuddyToBytesFullRegion)->Unit(benchmark::kMicrosecond);

// Decoding includes the full consistency check of every order's bitmap and of the blocks.
void BM_BuddyFromBytesFullRegion(benchmark::State& state) {
  const std::vector<uint8_t> bytes = fragmented_region().to_bytes();
  for (auto _ : state) benchmark::DoNotOptimize(BuddyAllocator::from_bytes(bytes).ok());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_BuddyFromBytesFullRegion)->Unit(benchmark::kMicrosecond);

}  // namespace
