// Decoders of the stored allocator state (tree bitmap, buddy allocator, region tracker) on arbitrary bytes.
// The first byte picks the decoder; whatever decodes is then used the way the page manager uses it, which
// must neither crash nor trip a sanitizer, and a state that was used must encode and decode again.
#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "tolv/src/fatal.h"
#include "tolv/src/tree_store/page_store/bitmap.h"
#include "tolv/src/tree_store/page_store/buddy_allocator.h"
#include "tolv/src/tree_store/page_store/region.h"

namespace {

using tolv::BuddyAllocator;
using tolv::DatabaseLayout;
using tolv::RegionLayout;

void use_bitmap(tolv::TreeBitmap b, std::mt19937& rng) {
  for (int i = 0; i < 64 && b.len() > 0; ++i) {
    const uint32_t bit = static_cast<uint32_t>(rng() % b.len());
    if (rng() % 2) {
      b.set(bit);
    } else {
      b.clear(bit);
    }
    if (auto first = b.find_first_unset(); first && b.get(*first)) tolv::fatal("found a set bit as unset");
  }
  if (b.len() + 100 <= b.max_len()) b.resize(b.len() + 100);
  if (!tolv::TreeBitmap::from_bytes(b.to_bytes()).ok()) tolv::fatal("a used bitmap no longer decodes");
}

void use_allocator(BuddyAllocator a, std::mt19937& rng) {
  (void)a.trailing_free_pages();
  for (int i = 0; i < 64; ++i) {
    const uint8_t order = static_cast<uint8_t>(rng() % 24);
    const uint32_t index = static_cast<uint32_t>(rng() % (a.len() + 2));
    switch (rng() % 3) {
      case 0:
        (void)a.alloc(order);
        break;
      case 1:
        (void)a.free(index, order);
        break;
      default:
        (void)a.record_alloc(index, order);
    }
  }
  const uint32_t grown = a.len() + 1 + static_cast<uint32_t>(rng() % 200);
  if (grown <= (1u << 20) && a.can_grow_to(grown)) a.resize(grown);
  const uint32_t keep = a.len() - a.trailing_free_pages();
  if (keep > 0) a.resize(keep);
  if (!BuddyAllocator::from_bytes(a.to_bytes()).ok()) tolv::fatal("a used allocator no longer decodes");
}

void use_tracker(tolv::RegionTracker t, std::mt19937& rng) {
  // Stored regions of 64 pages, fitted to a file that grew by one region.
  std::vector<BuddyAllocator> regions;
  for (int r = 0; r < 3; ++r) regions.emplace_back(64, 64);
  auto a = tolv::Allocators::from_stored(std::move(t), regions, DatabaseLayout(RegionLayout(64, 0, 4096), 4, {}));
  if (!a.ok()) return;
  for (int i = 0; i < 64; ++i) {
    const auto page = a->alloc(static_cast<uint8_t>(rng() % 21));
    if (page && rng() % 2 && !a->free(*page).ok()) tolv::fatal("an allocated page could not be freed");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> bytes(data + 1, size - 1);
  std::mt19937 rng(static_cast<uint32_t>(size));
  switch (data[0] % 3) {
    case 0:
      if (auto b = tolv::TreeBitmap::from_bytes(bytes)) use_bitmap(std::move(b).value(), rng);
      break;
    case 1:
      if (auto a = BuddyAllocator::from_bytes(bytes)) use_allocator(std::move(a).value(), rng);
      break;
    default:
      if (auto t = tolv::RegionTracker::from_bytes(bytes)) use_tracker(std::move(t).value(), rng);
  }
  return 0;
}
