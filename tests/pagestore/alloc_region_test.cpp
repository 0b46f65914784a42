// RegionTracker and Allocators: the tracker's bits and encoding, growing and shrinking with the layout,
// the region search, and loading stored state against the file's layout.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tolv/src/tree_store/page_store/region.h"

namespace tolv {
namespace {

// Exercises the search for free pages across the regions of a file. A tracker holds one bitmap per
// order with one bit per region, where a clear bit means that the region may hold a free block of
// that order; the region's own buddy allocator decides. Bits can be too hopeful: a search that
// finds nothing sets them, and freeing pages clears them again. Resizing and loading must keep
// tracker, region allocators and layout in step. Stored state that does not fit gives Corrupted
// errors, and misuse in code aborts.
constexpr uint32_t PAGE = 4096;

// Regions of 16 data pages: small enough to fill in a test.
DatabaseLayout small_layout(uint32_t full, uint32_t trailing) {
  // A trailing count of 0 stands for no trailing region, not for an empty one.
  return DatabaseLayout(RegionLayout(16, 0, PAGE), full,
                        trailing ? std::optional<RegionLayout>(RegionLayout(trailing, 0, PAGE)) : std::nullopt);
}

// One entry per order: 0 if the tracker offers region r at that order, 1 if it hides it.
std::vector<uint8_t> region_bits(const RegionTracker& t, uint32_t r) {
  std::vector<uint8_t> bits;
  for (uint8_t k = 0; k < t.num_orders(); ++k) bits.push_back(t.order_tracker(k).get(r));
  return bits;
}

// Bits of orders 0..free_to clear, the rest set.
std::vector<uint8_t> bits_free_to(int free_to) {
  // With free_to at -1 the loop clears nothing, which is how a full or missing region reads.
  std::vector<uint8_t> bits(NUM_PAGE_ORDERS, 1);
  for (int k = 0; k <= free_to; ++k) bits[k] = 0;
  return bits;
}

TEST(RegionTrackerTest, BitsAndSearch) {
  RegionTracker t(1000, NUM_PAGE_ORDERS);
  EXPECT_EQ(t.len(), 1000u);
  for (uint8_t k = 0; k < NUM_PAGE_ORDERS; ++k) EXPECT_EQ(t.order_tracker(k).get_height(), 4u);
  EXPECT_EQ(t.find_free(0), std::nullopt);
  // Clears orders 0 to 3 of region 7, because a free block of 8 pages can also serve the smaller
  // orders.
  t.mark_free(7, 3);
  t.mark_free(2, 1);
  EXPECT_EQ(region_bits(t, 7), bits_free_to(3));
  EXPECT_EQ(t.find_free(0), 2u);
  // Region 2 comes first but offers only orders 0 and 1, so order 2 goes to region 7.
  EXPECT_EQ(t.find_free(2), 7u);
  EXPECT_EQ(t.find_free(4), std::nullopt);
  // Works upwards, the reverse of mark_free: without an order 2 block there is no larger one
  // either, so orders 2 and up are set and 0 and 1 stay clear.
  t.mark_full(7, 2);
  EXPECT_EQ(region_bits(t, 7), bits_free_to(1));
  t.resize(5000);
  EXPECT_EQ(t.len(), 5000u);
  // Regions added by resize stay hidden until they are marked free.
  EXPECT_TRUE(t.order_tracker(0).get(4999));
  EXPECT_EQ(t.find_free(1), 2u);
}

TEST(RegionTrackerTest, EncodingRoundTrips) {
  RegionTracker t(1000, NUM_PAGE_ORDERS);
  t.mark_free(0, 20);
  t.mark_free(999, 4);
  const std::vector<uint8_t> bytes = t.to_bytes();
  // Count, 21 lengths (not end offsets), then the bitmaps.
  ASSERT_EQ(bytes.size(), 4 + 4 * 21 + 21 * t.order_tracker(0).encoded_len());
  EXPECT_EQ(bytes[0], 21);
  for (size_t k = 0; k < 21; ++k) {
    // Compares the low two bytes of each little-endian length. End offsets would grow from order
    // to order; these are all 188.
    EXPECT_EQ(bytes[4 + 4 * k] | (bytes[5 + 4 * k] << 8), static_cast<int>(t.order_tracker(0).encoded_len()));
  }
  auto back = RegionTracker::from_bytes(bytes);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(back.value(), t);
  EXPECT_EQ(back->find_free(4), 0u);
  EXPECT_EQ(back->find_free(5), 0u);
  back->mark_full(0, 0);
  EXPECT_EQ(back->find_free(4), 999u);
}

TEST(RegionTrackerTest, DamagedEncodingsAreRefused) {
  const std::vector<uint8_t> good = RegionTracker(1000, NUM_PAGE_ORDERS).to_bytes();
  // Overwrites bytes of a valid encoding at offset, then lengthens it with zeros or shortens it by
  // resize bytes. The patch must fit inside the original.
  const auto with = [&](size_t offset, std::vector<uint8_t> patch, int resize = 0) {
    std::vector<uint8_t> b = good;
    std::copy(patch.begin(), patch.end(), b.begin() + static_cast<long>(offset));
    b.resize(static_cast<size_t>(static_cast<long>(b.size()) + resize));
    return b;
  };
  std::vector<uint8_t> mixed;  // two orders that cover different region counts
  {
    const std::vector<uint8_t> a = TreeBitmap::new_with_min_height(1000, 1000, 1u << 20).to_bytes();
    const std::vector<uint8_t> b = TreeBitmap::new_with_min_height(999, 999, 1u << 20).to_bytes();
    mixed = {2, 0, 0, 0, static_cast<uint8_t>(a.size()), 0, 0, 0, static_cast<uint8_t>(b.size()), 0, 0, 0};
    mixed.insert(mixed.end(), a.begin(), a.end());
    mixed.insert(mixed.end(), b.begin(), b.end());
  }
  std::vector<uint8_t> low;  // one order whose bitmap cannot grow to 2^20 regions
  {
    // With a capacity of only 1000 the tree gets too few levels for later growth.
    const std::vector<uint8_t> a = TreeBitmap(1000, 1000).to_bytes();
    low = {1, 0, 0, 0, static_cast<uint8_t>(a.size()), 0, 0, 0};
    low.insert(low.end(), a.begin(), a.end());
  }
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* text;
  };
  // The header is 4 + 4 * 21 = 88 bytes. Offset 4 is the length of order 0, and offset 92 is the
  // second word of its bitmap, which says where level 0 ends. {0, 0, 1, 0} reads as 65536 in
  // little-endian order.
  const std::vector<Case> cases = {
      {"short", {21, 0}, "too short"},
      {"no orders", {0, 0, 0, 0}, "no orders"},
      {"more orders than bytes", with(0, {0, 0, 1, 0}), "cannot hold 65536 orders"},
      {"length past the end", with(4, {0xFF, 0xFF, 0, 0}), "runs past the end"},
      {"truncated", with(0, {}, -1), "runs past the end"},
      {"trailing bytes", with(0, {}, 3), "3 bytes after its bitmaps"},
      {"garbled bitmap", with(4 + 4 * 21 + 4, {9}), "order 0: bitmap level 0 ends at 9"},
      {"orders of different lengths", mixed, "order 1: bitmap covers 999 regions"},
      {"bitmap too low", low, "levels is too low"},
  };
  for (const Case& c : cases) {
    auto r = RegionTracker::from_bytes(c.bytes);
    ASSERT_FALSE(r.ok()) << c.name;
    ASSERT_TRUE(r.error().is<StorageError::Corrupted>()) << c.name;
    EXPECT_NE(r.error().to_string().find(c.text), std::string::npos) << c.name << ": " << r.error().to_string();
  }
}

TEST(AllocatorsTest, NewClearsEachRegionUpToItsHighestOrder) {
  const Allocators a(small_layout(2, 5));
  ASSERT_EQ(a.region_allocators.size(), 3u);
  EXPECT_EQ(a.region_tracker.len(), 1000u);
  EXPECT_EQ(a.region_allocators[2].len(), 5u);
  for (uint32_t r = 0; r < 3; ++r) {
    // The highest order follows the capacity of 16 pages, not the length, so the region of 5 pages
    // also has order 4 and is offered there, though it can't hold such a block.
    EXPECT_EQ(a.region_allocators[r].max_order(), 4);
    EXPECT_EQ(region_bits(a.region_tracker, r), bits_free_to(4)) << r;
  }
  EXPECT_EQ(region_bits(a.region_tracker, 3), bits_free_to(-1));
}

TEST(AllocatorsTest, GrowingAppendsRegionsAndKeepsTheFirst) {
  Allocators a(small_layout(1, 0));
  ASSERT_EQ(a.alloc(0), PageNumber(0, 0, 0));
  const std::vector<uint8_t> first = a.region_allocators[0].to_bytes();
  a.resize_to(small_layout(3, 0));
  ASSERT_EQ(a.region_allocators.size(), 3u);
  EXPECT_EQ(a.region_allocators[0].to_bytes(), first);
  EXPECT_EQ(region_bits(a.region_tracker, 1), bits_free_to(4));
  EXPECT_EQ(region_bits(a.region_tracker, 2), bits_free_to(4));

  // A trailing region that grows clears its bits up to its new highest free order.
  Allocators b(small_layout(0, 3));
  EXPECT_EQ(region_bits(b.region_tracker, 0), bits_free_to(4)) << "a new allocator clears up to max_order";
  b.resize_to(small_layout(0, 9));
  EXPECT_EQ(b.region_allocators[0].len(), 9u);
  EXPECT_EQ(b.alloc(3), PageNumber(0, 0, 3));
  b.resize_to(small_layout(1, 1));
  EXPECT_EQ(b.region_allocators[0].len(), 16u);
  EXPECT_EQ(b.region_allocators[1].len(), 1u);
  // A region added by resizing is offered up to its largest free block, here a single page, and
  // not up to max_order as in a new allocator.
  EXPECT_EQ(region_bits(b.region_tracker, 1), bits_free_to(0));
  // Region 0 grew from 9 to 16 pages, so pages 8 to 15 now form block 1 of order 3.
  EXPECT_EQ(b.alloc(3), PageNumber(0, 1, 3));
}

TEST(AllocatorsTest, GrowingPastTheTrackerCapacityWidensIt) {
  const DatabaseLayout tiny(RegionLayout(1, 0, PAGE), 999, std::nullopt);
  Allocators a(tiny);
  EXPECT_EQ(a.region_tracker.len(), 1000u);
  a.resize_to(DatabaseLayout(RegionLayout(1, 0, PAGE), 1002, std::nullopt));
  EXPECT_EQ(a.region_tracker.len(), 1002u);
  EXPECT_EQ(region_bits(a.region_tracker, 1001), bits_free_to(0));
  // Each region has one page and the search takes the lowest region offered, so the pages come out
  // in region order.
  for (uint32_t r = 0; r < 1002; ++r) ASSERT_EQ(a.alloc(0), PageNumber(r, 0, 0));
  EXPECT_EQ(a.alloc(0), std::nullopt);
}

TEST(AllocatorsTest, ShrinkingSteersAllocationsAway) {
  Allocators a(small_layout(3, 0));
  a.resize_to(small_layout(2, 0));
  ASSERT_EQ(a.region_allocators.size(), 2u);
  // Bits of a dropped region must be set, or the search would pick a region that has no allocator.
  EXPECT_EQ(region_bits(a.region_tracker, 2), bits_free_to(-1));
  for (int i = 0; i < 32; ++i) ASSERT_LT(a.alloc(0)->region, 2u);
  EXPECT_EQ(a.alloc(0), std::nullopt);

  // A trailing region cut down keeps its allocated pages.
  Allocators b(small_layout(1, 16));
  ASSERT_TRUE(b.record_alloc(PageNumber(1, 2, 0)).ok());
  b.resize_to(small_layout(1, 3));
  EXPECT_EQ(b.region_allocators[1].len(), 3u);
  EXPECT_FALSE(b.region_allocators[1].is_page_free(2));
  // Pages 3 to 15 were cut, and page 2, now the last, is taken.
  EXPECT_EQ(b.region_allocators[1].trailing_free_pages(), 0u);
}

TEST(AllocatorsTest, SearchMarksFullRegionsAndFreeingReopensThem) {
  Allocators a(small_layout(2, 0));
  for (uint32_t i = 0; i < 16; ++i) ASSERT_EQ(a.alloc(0), PageNumber(0, i, 0));
  // Region 0's bits are stale until a search finds it full.
  EXPECT_EQ(region_bits(a.region_tracker, 0), bits_free_to(4));
  EXPECT_EQ(a.alloc(0), PageNumber(1, 0, 0));
  EXPECT_EQ(region_bits(a.region_tracker, 0), bits_free_to(-1));
  // The neighbours of page 6 are taken, so nothing merges and only order 0 is cleared.
  ASSERT_TRUE(a.free(PageNumber(0, 6, 0)).ok());
  EXPECT_EQ(region_bits(a.region_tracker, 0), bits_free_to(0));
  EXPECT_EQ(a.alloc(0), PageNumber(0, 6, 0));
  // Order 4 blocks: region 1 is split, so the search steps past both regions.
  EXPECT_EQ(a.alloc(4), std::nullopt);
  // Region 1 has lost page 0, so its largest free block is pages 8 to 15 at order 3; the failed
  // search sets order 4 and above.
  EXPECT_EQ(region_bits(a.region_tracker, 1), bits_free_to(3));
}

// A freed page that merges with its free buddies makes the region offer the merged block's order, so a
// larger page is found there instead of growing the file.
TEST(AllocatorsTest, MergedFreeBlocksAreFoundAgain) {
  Allocators a(small_layout(1, 0));
  std::vector<PageNumber> pages;
  for (uint32_t i = 0; i < 16; ++i) pages.push_back(*a.alloc(0));
  // The failed search is what marks the region full; the sixteen allocations leave its bits as
  // they were.
  EXPECT_EQ(a.alloc(0), std::nullopt);
  EXPECT_EQ(region_bits(a.region_tracker, 0), bits_free_to(-1));
  ASSERT_TRUE(a.free(pages[4]).ok());
  EXPECT_EQ(region_bits(a.region_tracker, 0), bits_free_to(0));
  ASSERT_TRUE(a.free(pages[5]).ok());  // pages 4 and 5 merge into an order-1 block
  EXPECT_EQ(region_bits(a.region_tracker, 0), bits_free_to(1));
  ASSERT_TRUE(a.free(pages[6]).ok());
  ASSERT_TRUE(a.free(pages[7]).ok());  // and 4 to 7 into an order-2 block
  EXPECT_EQ(region_bits(a.region_tracker, 0), bits_free_to(2));
  EXPECT_EQ(a.alloc(2), PageNumber(0, 1, 2));
  // Pages 4 to 7 now belong to the order 2 page and are freed through it below; freeing them
  // singly here would break it up.
  for (uint32_t i = 0; i < 16; ++i) {
    if (i < 4 || i > 7) {
      ASSERT_TRUE(a.free(pages[i]).ok());
    }
  }
  ASSERT_TRUE(a.free(PageNumber(0, 1, 2)).ok());
  EXPECT_EQ(a.alloc(4), PageNumber(0, 0, 4)) << "the whole free region was not found";
}

// A saved tracker that hides a region's free blocks offers them again once loaded.
TEST(AllocatorsTest, LoadedTrackerOffersEveryRegionsLargestFreeBlock) {
  const DatabaseLayout layout = small_layout(2, 0);
  Allocators saved(layout);
  for (uint32_t i = 0; i < 16; ++i) ASSERT_TRUE(saved.alloc(0));
  EXPECT_EQ(saved.alloc(0), PageNumber(1, 0, 0));  // region 0 now reads as full for every order
  // Freeing on the region allocator directly goes round the tracker, which is left hiding 16 free
  // pages.
  for (uint32_t i = 0; i < 16; ++i) ASSERT_TRUE(saved.region_allocators[0].free(i, 0).ok());  // bits untouched
  auto tracker = RegionTracker::from_bytes(saved.region_tracker.to_bytes());
  ASSERT_TRUE(tracker.ok());
  EXPECT_EQ(region_bits(*tracker, 0), bits_free_to(-1));
  auto loaded = Allocators::from_stored(std::move(tracker).value(), saved.region_allocators, layout);
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  // Loading clears the bits up to the order of the region's largest free block, here all 16 pages.
  EXPECT_EQ(region_bits(loaded->region_tracker, 0), bits_free_to(4));
  EXPECT_EQ(loaded->alloc(4), PageNumber(0, 0, 4));
}

TEST(AllocatorsTest, PagesFromAFileAreChecked) {
  Allocators a(small_layout(1, 8));
  ASSERT_TRUE(a.record_alloc(PageNumber(1, 1, 2)).ok());
  const std::vector<uint8_t> before = a.region_allocators[1].to_bytes();
  struct Case {
    const char* name;
    bool record;
    PageNumber page;
    const char* text;
  };
  // Region 1 has 8 pages, of which 4 to 7 are taken by r1.1/2. Page 5 lies inside that block, page
  // 8 is the first past the end, and r1.0/3 spans pages 0 to 7, of which 0 to 3 are free.
  const std::vector<Case> cases = {
      {"record in a missing region", true, PageNumber(2, 0, 0), "page r2.0/0 lies beyond the file's 2 regions"},
      {"record twice", true, PageNumber(1, 1, 2), "page r1.1/2 overlaps a page that is already allocated"},
      {"record inside", true, PageNumber(1, 5, 0), "page r1.5/0 overlaps a page that is already allocated"},
      {"record beyond the region", true, PageNumber(1, 8, 0), "page r1.8/0 lies beyond the 8 pages of its region"},
      {"record order 21", true, PageNumber(1, 0, 21), "page r1.0/21 has order 21, above its region's highest order 4"},
      {"record order 31", true, PageNumber(0, 0, 31), "page r0.0/31 has order 31, above its region's highest order 4"},
      {"free in a missing region", false, PageNumber(9, 0, 0), "page r9.0/0 lies beyond the file's 2 regions"},
      {"free a free page", false, PageNumber(1, 0, 0), "page r1.0/0 is freed but part of it is already free"},
      {"free too large", false, PageNumber(1, 0, 3), "page r1.0/3 is freed but part of it is already free"},
  };
  for (const Case& c : cases) {
    auto r = c.record ? a.record_alloc(c.page) : a.free(c.page);
    ASSERT_FALSE(r.ok()) << c.name;
    ASSERT_TRUE(r.error().is<StorageError::Corrupted>());
    EXPECT_EQ(r.error().to_string(), std::string("DB corrupted: ") + c.text) << c.name;
    EXPECT_EQ(a.region_allocators[1].to_bytes(), before) << c.name;
  }
  ASSERT_TRUE(a.free(PageNumber(1, 1, 2)).ok());
}

// Allocators as the page manager saves them, decoded again.
Result<Allocators, StorageError> reload(const Allocators& a, const DatabaseLayout& layout) {
  std::vector<BuddyAllocator> allocators;
  for (const BuddyAllocator& b : a.region_allocators) {
    auto d = BuddyAllocator::from_bytes(b.to_bytes());
    if (!d) return Err{std::move(d).error()};
    allocators.push_back(std::move(d).value());
  }
  auto t = RegionTracker::from_bytes(a.region_tracker.to_bytes());
  if (!t) return Err{std::move(t).error()};
  return Allocators::from_stored(std::move(t).value(), std::move(allocators), layout);
}

TEST(AllocatorsTest, StoredStateFitsTheLayout) {
  Allocators a(small_layout(1, 8));
  ASSERT_TRUE(a.record_alloc(PageNumber(0, 3, 0)).ok());
  ASSERT_TRUE(a.record_alloc(PageNumber(1, 1, 0)).ok());
  EXPECT_EQ(page_manager::allocator_state_lengths(a.region_allocators),
            (std::vector<size_t>{a.region_allocators[0].to_bytes().size(), a.region_allocators[1].to_bytes().size()}));

  // The same layout.
  auto same = reload(a, small_layout(1, 8));
  ASSERT_TRUE(same.ok()) << same.error().to_string();
  EXPECT_EQ(same->region_allocators[1].to_bytes(), a.region_allocators[1].to_bytes());
  EXPECT_EQ(same->region_tracker, a.region_tracker);
  // The file grew after the state was saved: the new pages are free.
  auto grown = reload(a, small_layout(3, 2));
  ASSERT_TRUE(grown.ok()) << grown.error().to_string();
  ASSERT_EQ(grown->region_allocators.size(), 4u);
  // Region 1 was the trailing one with 8 pages and is now a full region.
  EXPECT_EQ(grown->region_allocators[1].len(), 16u);
  EXPECT_FALSE(grown->region_allocators[1].is_page_free(1));
  // Page 1 is still taken, so pages 2 to 15 are the free tail.
  EXPECT_EQ(grown->region_allocators[1].trailing_free_pages(), 14u);
  // The saving commit cut free pages at the end.
  auto cut = reload(a, small_layout(1, 2));
  ASSERT_TRUE(cut.ok()) << cut.error().to_string();
  EXPECT_EQ(cut->region_allocators[1].len(), 2u);
  auto dropped = reload(a, small_layout(1, 0));
  ASSERT_FALSE(dropped.ok()) << "region 1 still holds an allocated page";
  EXPECT_EQ(dropped.error().to_string(),
            "DB corrupted: allocator state: region 1 has 8 pages in the allocator state, 0 in the file's layout, "
            "and the pages cut off are allocated");
  auto too_short = reload(a, small_layout(1, 1));
  ASSERT_FALSE(too_short.ok());

  ASSERT_TRUE(a.free(PageNumber(1, 1, 0)).ok());
  auto freed = reload(a, small_layout(1, 0));
  ASSERT_TRUE(freed.ok()) << freed.error().to_string();
  EXPECT_EQ(freed->region_allocators.size(), 1u);
  EXPECT_EQ(region_bits(freed->region_tracker, 1), bits_free_to(-1));
}

TEST(AllocatorsTest, StoredStateThatCannotBelongIsRefused) {
  const Allocators good(small_layout(1, 8));
  const auto allocators_of = [](std::vector<BuddyAllocator> v) { return v; };
  struct Case {
    const char* name;
    RegionTracker tracker;
    std::vector<BuddyAllocator> allocators;
    DatabaseLayout layout;
    const char* text;
  };
  RegionTracker offers_missing = good.region_tracker;
  // Region 5 doesn't exist in a layout of 2 regions, so a search could be sent to it.
  offers_missing.mark_free(5, 0);
  // Each row starts from a state that fits and changes one part of it. Capacity 64 gives highest
  // order 6 where 16 pages call for 4. Regions before the last must be full, so 15 pages are
  // refused in region 0, while the last may be shorter but not longer than 16. A null text marks
  // the row that must load: going from 8 pages to 7 cuts only a free page.
  const std::vector<Case> cases = {
      {"tracker with too few orders", RegionTracker(1000, 20), good.region_allocators, small_layout(1, 8),
       "region tracker has 20 orders, not 21"},
      {"no regions", good.region_tracker, {}, small_layout(1, 8), "no region allocators"},
      {"tracker too short", RegionTracker(1, NUM_PAGE_ORDERS), good.region_allocators, small_layout(1, 8),
       "region tracker covers 1 regions of 2"},
      {"tracker offers a missing region", offers_missing, good.region_allocators, small_layout(1, 8),
       "region tracker offers region 5"},
      {"other region capacity", good.region_tracker, allocators_of({BuddyAllocator(16, 64), BuddyAllocator(8, 64)}),
       small_layout(1, 8), "region 0 has highest order 6 for regions of 16 pages"},
      {"region before the last not full", good.region_tracker,
       allocators_of({BuddyAllocator(15, 16), BuddyAllocator(8, 16)}), small_layout(1, 8),
       "region 0 has 15 pages in regions of 16"},
      {"region larger than a full one", good.region_tracker,
       allocators_of({BuddyAllocator(16, 16), BuddyAllocator(17, 16)}), small_layout(1, 8),
       "region 1 has 17 pages in regions of 16"},
      {"region shorter in the layout", good.region_tracker, good.region_allocators,
       DatabaseLayout(RegionLayout(16, 0, PAGE), 1, RegionLayout(7, 0, PAGE)), nullptr},
  };
  for (const Case& c : cases) {
    auto r = Allocators::from_stored(c.tracker, c.allocators, c.layout);
    if (!c.text) {
      EXPECT_TRUE(r.ok()) << c.name << " (only free pages are cut)";
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.name;
    ASSERT_TRUE(r.error().is<StorageError::Corrupted>()) << c.name;
    EXPECT_NE(r.error().to_string().find(c.text), std::string::npos) << c.name << ": " << r.error().to_string();
  }
}

TEST(AllocatorsDeathTest, MisuseStops) {
  Allocators a(small_layout(1, 8));
  // The tracker has bitmaps for orders 0 to 20. An order of 21 aborts here, whereas record_alloc
  // returns an error for it.
  EXPECT_DEATH((void)a.alloc(21), "assertion failed: order < self.order_trackers.len\\(\\)");
  // A region that is not the last in the new layout may not shrink, and region 0 would go from 16
  // pages to 8. Death tests run in a child process, so the allocators here stay unchanged.
  EXPECT_DEATH(a.resize_to(DatabaseLayout(RegionLayout(8, 0, PAGE), 3, std::nullopt)),
               "assertion failed: new_region.num_pages\\(\\) >= allocator.len\\(\\)");
  ASSERT_TRUE(a.record_alloc(PageNumber(1, 7, 0)).ok());
  // Cutting taken pages while loading gives an error, but here it aborts.
  EXPECT_DEATH(a.resize_to(small_layout(1, 4)), "pages cut from a region must be free");
}

}  // namespace
}  // namespace tolv
