// Allocator state read back from a damaged file: every refusal is StorageError::Corrupted with a clear
// text, and whatever decodes can be used without harm.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tolv/src/tree_store/page_store/buddy_allocator.h"
#include "tolv/src/tree_store/page_store/region.h"

namespace tolv {
namespace {

// Overwrites four bytes in place, low byte first. The vector must already reach offset + 4, as
// nothing is appended.
void put_u32(std::vector<uint8_t>& out, size_t offset, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) out[offset + i] = static_cast<uint8_t>(v >> (8 * i));
}

// An allocator encoding assembled from the given bitmaps, one per order from 0.
std::vector<uint8_t> encode_buddy(uint8_t max_order, uint32_t len, const std::vector<TreeBitmap>& bitmaps) {
  // The header has one end offset per bitmap passed in, whatever max_order says. The two can
  // therefore be made to disagree, as one case below does.
  std::vector<uint8_t> out(8 + 4 * bitmaps.size(), 0);
  out[0] = max_order;
  put_u32(out, 4, len);
  for (size_t k = 0; k < bitmaps.size(); ++k) {
    const std::vector<uint8_t> b = bitmaps[k].to_bytes();
    out.insert(out.end(), b.begin(), b.end());
    // The offset is written after the bitmap is appended, since it marks where that bitmap ends.
    put_u32(out, 8 + 4 * k, static_cast<uint32_t>(out.size()));
  }
  return out;
}

// The bitmaps of an 8-page region with max_order 3, every block taken.
std::vector<TreeBitmap> taken_8() {
  std::vector<TreeBitmap> v;
  // Order k has 8 >> k blocks, so the bitmaps have 8, 4, 2 and 1 bits. New bits are set, and set
  // means not free.
  for (uint32_t k = 0; k <= 3; ++k) v.emplace_back(8 >> k, 8 >> k);
  return v;
}

TEST(AllocDamagedTest, BuddyEncodingsAreChecked) {
  const std::vector<uint8_t> good = BuddyAllocator(1000, 1024).to_bytes();  // max_order 10
  ASSERT_TRUE(BuddyAllocator::from_bytes(good).ok());
  // Works on a copy, so each case differs from the valid encoding in one field. Offset 4 is the
  // page count, and 8 + 4 * k is the end offset of order k.
  const auto patched = [&](size_t offset, uint32_t value) {
    std::vector<uint8_t> b = good;
    put_u32(b, offset, value);
    return b;
  };
  const auto sized = [&](long delta) {
    std::vector<uint8_t> b = good;
    b.resize(static_cast<size_t>(static_cast<long>(b.size()) + delta));
    return b;
  };
  std::vector<TreeBitmap> overlap = taken_8();
  overlap[3].clear(0);  // pages 0 to 7 free as one block ...
  overlap[0].clear(5);  // ... and page 5 free on its own
  std::vector<TreeBitmap> unmerged = taken_8();
  // Blocks 0 and 1 of order 2 are buddies. A valid state holds them as one free order-3 block and
  // does not list them apart.
  unmerged[2].clear(0);
  unmerged[2].clear(1);
  std::vector<TreeBitmap> wrong_len = taken_8();
  // Eight pages have four order-1 blocks, so a bitmap of three bits cannot describe them.
  wrong_len[1] = TreeBitmap(3, 4);
  std::vector<uint8_t> order_21 = good;
  order_21[0] = 21;
  std::vector<uint8_t> no_pages = patched(4, 0);
  std::vector<uint8_t> garbled_bitmap = good;
  // The header for 11 orders is 8 + 44 = 52 bytes long, and order 0's bitmap starts there with its
  // level count. Byte 3 is the highest of that little-endian number, so the count becomes far
  // larger than the data could hold.
  garbled_bitmap[8 + 4 * 11 + 3] = 0x7F;  // the level count of order 0's bitmap

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* text;
  };
  // The expected texts name the order at fault, so they also check that decoding stops at the
  // right place. Patching the page count to 999 leaves every bitmap intact, yet order 0 then has
  // 1000 bits for 999 pages. The last case claims orders 0 to 4 but brings only four bitmaps.
  const std::vector<Case> cases = {
      {"empty", {}, "allocator state of 0 bytes is too short"},
      {"seven bytes", std::vector<uint8_t>(good.begin(), good.begin() + 7), "too short"},
      {"order above 20", order_21, "allocator state has order 21, above 20"},
      {"region of no pages", no_pages, "allocator state has a region of 0 pages"},
      {"region beyond page numbers", patched(4, (1u << 20) + 1), "a region of 1048577 pages"},
      {"header cut short", std::vector<uint8_t>(good.begin(), good.begin() + 40), "too short for 11 orders"},
      {"end offset before its start", patched(8, 20), "order 0: bitmap ends at 20"},
      {"end offset beyond the data", patched(8 + 4 * 10, 1u << 30), "order 10: bitmap ends at 1073741824"},
      {"end offsets out of order", patched(8 + 4 * 3, 100), "order 3: bitmap ends at 100"},
      {"truncated", sized(-8), "order 10: bitmap ends at"},
      {"trailing bytes", sized(5), "5 bytes after its bitmaps"},
      {"bitmap length disagrees with the region", patched(4, 999), "bitmap has 1000 bits for 999 blocks"},
      {"garbled bitmap", garbled_bitmap, "allocator state, order 0: bitmap of"},
      {"overlapping free blocks", encode_buddy(3, 8, overlap), "overlapping free blocks at order 0"},
      {"unmerged buddies", encode_buddy(3, 8, unmerged), "unmerged free buddies at order 2"},
      {"bitmap of the wrong size for its order", encode_buddy(3, 8, wrong_len), "order 1: bitmap has 3 bits for 4"},
      {"fewer bitmaps than orders", encode_buddy(4, 8, taken_8()), "allocator state"},
  };
  for (const Case& c : cases) {
    auto r = BuddyAllocator::from_bytes(c.bytes);
    ASSERT_FALSE(r.ok()) << c.name;
    ASSERT_TRUE(r.error().is<StorageError::Corrupted>()) << c.name;
    EXPECT_NE(r.error().to_string().find(c.text), std::string::npos) << c.name << ": " << r.error().to_string();
  }
  // A hand-made state that is whole decodes.
  std::vector<TreeBitmap> whole = taken_8();
  // This frees pages 4 to 7 as one order-2 block, and the next line frees page 0. The two neither
  // overlap nor form buddies, so the state is valid. The tail is the 4 pages of the upper block,
  // which is index 1 at order 2.
  whole[2].clear(1);
  whole[0].clear(0);
  auto ok = BuddyAllocator::from_bytes(encode_buddy(3, 8, whole));
  ASSERT_TRUE(ok.ok()) << ok.error().to_string();
  EXPECT_EQ(ok->trailing_free_pages(), 4u);
  EXPECT_EQ(ok->alloc(2), 1u);
}

// Uses a decoded allocator the way the page manager can: nothing here may crash or trip a sanitizer.
void exercise(BuddyAllocator a, std::mt19937_64& rng) {
  (void)a.trailing_free_pages();
  (void)a.highest_free_order();
  for (int i = 0; i < 40; ++i) {
    // Orders go up to 23 and indexes up to len() + 1, so requests past both limits are part of the
    // mix. Refusals are expected, which is why the results are dropped.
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
  // Growth is tried only within the 1 << 20 page limit of a region and the allocator's own room,
  // as resize needs a size it can hold. The state is then encoded and decoded once more, and
  // value() requires that to succeed.
  if (a.len() + 100 <= (1u << 20) && a.can_grow_to(a.len() + 100)) a.resize(a.len() + 100);
  (void)BuddyAllocator::from_bytes(a.to_bytes()).value();
}

TEST(AllocDamagedTest, GarbledAllocatorStateNeverHarms) {
  BuddyAllocator source(300, 1u << 20);
  // Taking every seventh page leaves free runs of at most six pages, so the low orders carry many
  // small free blocks.
  for (uint32_t i = 0; i < 300; i += 7) ASSERT_TRUE(source.record_alloc(i, 0).ok());
  (void)source.alloc(3);
  const std::vector<uint8_t> good = source.to_bytes();
  // The fixed seed makes each run use the same sequence, so the trial number in the trace is
  // enough to find a failing input again.
  std::mt19937_64 rng(42);
  int decoded = 0;
  for (int trial = 0; trial < 3000; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial) + " (seed 42)");
    std::vector<uint8_t> bytes = good;
    // One to four bits are flipped, and two flips may hit the same bit and cancel out. About one
    // trial in eight is also cut to a shorter length, possibly to nothing.
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int f = 0; f < flips; ++f) bytes[rng() % bytes.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    if (rng() % 8 == 0) bytes.resize(rng() % bytes.size());
    auto r = BuddyAllocator::from_bytes(bytes);
    if (!r.ok()) {
      // A refusal must be of this kind, and the trial ends there. Only states that decode go on to
      // be exercised.
      ASSERT_TRUE(r.error().is<StorageError::Corrupted>());
      continue;
    }
    ++decoded;
    exercise(std::move(r).value(), rng);
  }
  // Without this check the test would also pass if each input were refused and exercise() never
  // ran.
  EXPECT_GT(decoded, 0) << "some flips land in bits that stay consistent";
}

TEST(AllocDamagedTest, GarbledTrackerNeverHarms) {
  // The saved state has three regions of 64 pages and a last one of 10. The grown layout has four
  // of 64, so loading must extend the last region's allocator from 10 pages to 64.
  Allocators source(DatabaseLayout(RegionLayout(64, 0, 4096), 3, RegionLayout(10, 0, 4096)));
  const std::vector<uint8_t> good = source.region_tracker.to_bytes();
  const DatabaseLayout grown(RegionLayout(64, 0, 4096), 4, std::nullopt);
  std::mt19937_64 rng(7);
  for (int trial = 0; trial < 1500; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial) + " (seed 7)");
    std::vector<uint8_t> bytes = good;
    // Only the tracker's bytes are changed, while the region allocators passed on below stay
    // intact. A tracker that still decodes may thus disagree with them.
    bytes[rng() % bytes.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    auto t = RegionTracker::from_bytes(bytes);
    if (!t.ok()) continue;
    // The file grew after the state was saved: the last region is fitted too.
    auto a = Allocators::from_stored(std::move(t).value(), source.region_allocators, grown);
    if (!a.ok()) {
      ASSERT_TRUE(a.error().is<StorageError::Corrupted>());
      continue;
    }
    // The orders run up to 20 although a region has 64 pages, so many requests find nothing and
    // count as normal. Four regions hold 256 pages in all, and about half of the blocks handed out
    // are kept, so space also runs short.
    for (int i = 0; i < 300; ++i) {
      const auto p = a->alloc(static_cast<uint8_t>(rng() % 21));
      if (p && rng() % 2) {
        // A block that was just handed out must be accepted back, even when the tracker that led
        // to it had a flipped bit.
        ASSERT_TRUE(a->free(*p).ok());
      }
    }
  }
}

}  // namespace
}  // namespace tolv
