// BuddyAllocator: covers, splits, merges, record_alloc, trailing pages, resizing, encoding and refusals.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tolv/src/tree_store/page_store/buddy_allocator.h"

namespace tolv {
namespace {

using Fault = BuddyAllocator::Fault;

// A free block as (first page, order).
using Block = std::pair<uint32_t, uint8_t>;

// Walks the region from page 0 and tries the highest order first at each page. A hit jumps past
// the whole block, and a page that starts no free block is passed over singly. The list therefore
// comes out sorted by first page.
std::vector<Block> free_blocks(const BuddyAllocator& a) {
  std::vector<Block> out;
  for (uint32_t page = 0; page < a.len();) {
    bool found = false;
    for (int k = a.max_order(); k >= 0 && !found; --k) {
      // Blocks are addressed by page >> k, so the page must first be aligned to the order. Without
      // that check page 5 would stand for the order-2 block of pages 4 to 7 and be listed as its
      // start.
      if (page % (1u << k) == 0 && a.is_free_block(page >> k, static_cast<uint8_t>(k))) {
        out.emplace_back(page, static_cast<uint8_t>(k));
        page += 1u << k;
        found = true;
      }
    }
    if (!found) ++page;
  }
  return out;
}

// The cover follows the binary form of the length: 1000 = 512 + 256 + 128 + 64 + 32 + 8, largest
// block first, so that each block starts on a multiple of its size.
const std::vector<Block> FRESH_1000 = {{0, 9}, {512, 8}, {768, 7}, {896, 6}, {960, 5}, {992, 3}};

TEST(BuddyAllocatorTest, FreshAllocatorCoversGreedily) {
  const BuddyAllocator a(1000, 1u << 20);
  // The highest order follows the capacity, 1 << 20, while the largest block actually free follows
  // the 1000 pages present, hence 20 here and 9 below.
  EXPECT_EQ(a.max_order(), 20);
  EXPECT_EQ(a.len(), 1000u);
  EXPECT_EQ(free_blocks(a), FRESH_1000);
  EXPECT_EQ(a.trailing_free_pages(), 1000u);
  EXPECT_EQ(a.highest_free_order(), 9);

  struct Case {
    uint32_t pages, capacity;
    uint8_t max_order;
    std::vector<Block> blocks;
  };
  // The highest order is the largest power of two within the capacity: 1000 gives 9, as 512 fits
  // and 1024 does not. It also limits the cover, so 24 pages with capacity 16 become a block of 16
  // and one of 8.
  const std::vector<Case> cases = {
      {1, 1, 0, {{0, 0}}},
      {3, 1, 0, {{0, 0}, {1, 0}, {2, 0}}},  // at the highest order buddies stay apart
      {257, 1u << 20, 20, {{0, 8}, {256, 0}}},
      {16, 16, 4, {{0, 4}}},
      {24, 16, 4, {{0, 4}, {16, 3}}},
      {5, 1000, 9, {{0, 2}, {4, 0}}},
  };
  for (const Case& c : cases) {
    const BuddyAllocator b(c.pages, c.capacity);
    EXPECT_EQ(b.max_order(), c.max_order) << c.pages;
    EXPECT_EQ(free_blocks(b), c.blocks) << c.pages;
  }
}

TEST(BuddyAllocatorTest, AllocSplitsTheSmallestFreeBlock) {
  BuddyAllocator a(1000, 1u << 20);
  // No block of order 0 to 2 is free, so the order-3 block at 992 is split. Page 992 is handed out
  // and the rest goes back as blocks of 1, 2 and 4 pages.
  EXPECT_EQ(a.alloc(0), 992u);
  EXPECT_EQ(free_blocks(a),
            (std::vector<Block>{{0, 9}, {512, 8}, {768, 7}, {896, 6}, {960, 5}, {993, 0}, {994, 1}, {996, 2}}));
  // The count runs across block borders: 1 + 2 + 4 pages up to the end of the region.
  EXPECT_EQ(a.trailing_free_pages(), 7u);
  // The buddy of the order-3 block at 992 lies beyond the region, so merging stops at order 3.
  ASSERT_TRUE(a.free(992, 0).ok());
  EXPECT_EQ(free_blocks(a), FRESH_1000);
  EXPECT_EQ(a.to_bytes(), BuddyAllocator(1000, 1u << 20).to_bytes());

  // Larger orders take the lowest block of the smallest order that has one.
  EXPECT_EQ(a.alloc(5), 960u / 32);
  // The result is a block index in units of the requested order, not a page: 896 / 32 = 28.
  EXPECT_EQ(a.alloc(5), 896u / 32);  // splits the order-6 block
  EXPECT_EQ(a.alloc(5), 928u / 32);
  EXPECT_EQ(a.alloc(9), 0u);
  // The only order-9 block is gone, and blocks of lower orders are not joined to meet a request.
  // An order above the highest one gets the same empty result.
  EXPECT_EQ(a.alloc(9), std::nullopt);
  EXPECT_EQ(a.alloc(21), std::nullopt);
}

TEST(BuddyAllocatorTest, RecordAllocSplitsTheEnclosingBlock) {
  BuddyAllocator a(1000, 1u << 20);
  // The page is carved out of the 512-page block at 0. Each halving leaves the half without page 5
  // free, which gives one free block for each order from 0 to 8.
  ASSERT_TRUE(a.record_alloc(5, 0).ok());
  EXPECT_EQ(free_blocks(a), (std::vector<Block>{{0, 2},
                                                {4, 0},
                                                {6, 1},
                                                {8, 3},
                                                {16, 4},
                                                {32, 5},
                                                {64, 6},
                                                {128, 7},
                                                {256, 8},
                                                {512, 8},
                                                {768, 7},
                                                {896, 6},
                                                {960, 5},
                                                {992, 3}}));
  EXPECT_FALSE(a.is_page_free(5));
  EXPECT_TRUE(a.is_page_free(4));
  // A whole free block is taken as it is.
  ASSERT_TRUE(a.record_alloc(992 / 8, 3).ok());
  // The block just taken is pages 992 to 999, so the region's last page is no longer free.
  EXPECT_EQ(a.trailing_free_pages(), 0u);
}

TEST(BuddyAllocatorTest, RefusedBlocksChangeNothing) {
  BuddyAllocator a(1000, 1u << 20);
  ASSERT_EQ(a.alloc(0), 992u);  // pages 993 to 999 stay free
  // Index 2 at order 1 means pages 4 and 5, which is why recording page 5 below overlaps.
  ASSERT_TRUE(a.record_alloc(2, 1).ok());
  struct Case {
    const char* name;
    bool record;  // record_alloc, else free
    uint32_t index;
    uint8_t order;
    Fault fault;
  };
  // Block 496 of order 1 covers page 992, which is taken, and page 993, which is free. It can be
  // neither recorded nor freed: recording needs every page free, and freeing needs every page
  // taken.
  const std::vector<Case> cases = {
      {"record taken page", true, 992, 0, Fault::Overlaps},
      {"record block around a taken page", true, 496, 1, Fault::Overlaps},
      {"record a large block over taken pages", true, 0, 9, Fault::Overlaps},
      {"record inside a taken block", true, 5, 0, Fault::Overlaps},
      {"record beyond the region", true, 1000, 0, Fault::BeyondRegion},
      {"record a block crossing the end", true, 999 / 4 + 1, 2, Fault::BeyondRegion},
      {"record above the highest order", true, 0, 21, Fault::OrderTooHigh},
      {"free a free page", false, 993, 0, Fault::NotAllocated},
      {"free a block half free", false, 496, 1, Fault::NotAllocated},
      {"free inside a free block", false, 17, 0, Fault::NotAllocated},
      {"free a block holding a free block", false, 0, 9, Fault::NotAllocated},
      {"free beyond the region", false, 1000, 0, Fault::BeyondRegion},
      {"free above the highest order", false, 0, 25, Fault::OrderTooHigh},
  };
  // Comparing the whole encoding after each refusal shows that a call checks the block before it
  // splits or marks anything.
  const std::vector<uint8_t> before = a.to_bytes();
  for (const Case& c : cases) {
    auto r = c.record ? a.record_alloc(c.index, c.order) : a.free(c.index, c.order);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.fault) << c.name;
    EXPECT_EQ(a.to_bytes(), before) << c.name;
  }
  // The taken blocks can be freed once each.
  ASSERT_TRUE(a.free(2, 1).ok());
  // The first call merged the pages back into larger free blocks, so the second finds them free
  // and is refused.
  EXPECT_FALSE(a.free(2, 1).ok());
  ASSERT_TRUE(a.free(992, 0).ok());
  EXPECT_EQ(free_blocks(a), FRESH_1000);
}

TEST(BuddyAllocatorTest, FaultTextsNameThePage) {
  const BuddyAllocator a(257, 1u << 20);
  // A page prints as region, index within its order, and order. The region number comes from the
  // page, while the limits in the texts, order 20 and 257 pages, come from the allocator.
  EXPECT_EQ(fault_text(Fault::OrderTooHigh, PageNumber(0, 5, 21), a),
            "page r0.5/21 has order 21, above its region's highest order 20");
  EXPECT_EQ(fault_text(Fault::BeyondRegion, PageNumber(2, 300, 0), a),
            "page r2.300/0 lies beyond the 257 pages of its region");
  EXPECT_EQ(fault_text(Fault::Overlaps, PageNumber(0, 17, 0), a),
            "page r0.17/0 overlaps a page that is already allocated");
  EXPECT_EQ(fault_text(Fault::NotAllocated, PageNumber(1, 3, 2), a),
            "page r1.3/2 is freed but part of it is already free");
}

TEST(BuddyAllocatorTest, TrailingFreePages) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, uint8_t>> taken;  // recorded blocks (index, order)
    uint32_t trailing;
  };
  // The count goes back from the last page to the nearest taken one. Taking pages 256 to 511
  // leaves 1000 - 512 = 488, and taking page 991 leaves 992 to 999. Free pages below the taken one
  // don't count.
  const std::vector<Case> cases = {
      {"fresh", {}, 1000},
      {"last page taken", {{999, 0}}, 0},
      {"first page taken", {{0, 0}}, 999},
      {"block before the tail taken", {{1, 8}}, 488},  // pages 256 to 511
      {"page 991 taken", {{991, 0}}, 8},
  };
  for (const Case& c : cases) {
    BuddyAllocator a(1000, 1u << 20);
    for (auto [index, order] : c.taken) ASSERT_TRUE(a.record_alloc(index, order).ok()) << c.name;
    EXPECT_EQ(a.trailing_free_pages(), c.trailing) << c.name;
  }
}

TEST(BuddyAllocatorTest, GrowingMergesAndShrinkingRestoresTheCover) {
  BuddyAllocator a(1000, 1u << 20);
  // The new pages 1000 to 1023 complete the missing buddies. The block at 992 grows to order 4,
  // joins the one at 1008, and the merging runs on up to a single order-10 block.
  a.resize(1024);
  EXPECT_EQ(free_blocks(a), (std::vector<Block>{{0, 10}}));
  EXPECT_EQ(a.len(), 1024u);
  a.resize(1000);
  EXPECT_EQ(free_blocks(a), FRESH_1000);
  EXPECT_EQ(a.to_bytes(), BuddyAllocator(1000, 1u << 20).to_bytes());
  EXPECT_EQ(a, BuddyAllocator(1000, 1u << 20));

  // Growth next to a taken tail: the new pages are free, nothing merges into taken blocks.
  BuddyAllocator b(10, 64);
  ASSERT_TRUE(b.record_alloc(9, 0).ok());
  b.resize(40);
  // Pages 10 and 11 stay an order-1 block because their buddy, pages 8 and 9, is partly taken. The
  // order-2 block at 12 is held back in turn.
  EXPECT_EQ(free_blocks(b), (std::vector<Block>{{0, 3}, {8, 0}, {10, 1}, {12, 2}, {16, 4}, {32, 3}}));
  EXPECT_EQ(b.trailing_free_pages(), 30u);
  // Shrinking cuts only free pages and splits the blocks that straddle the cut.
  b.resize(13);
  // The cut at 13 falls inside the block of pages 12 to 15, of which page 12 alone remains. The
  // blocks at 16 and 32 disappear whole.
  EXPECT_EQ(free_blocks(b), (std::vector<Block>{{0, 3}, {8, 0}, {10, 1}, {12, 0}}));
  // Index 5 at order 1 is pages 10 and 11. The two order-2 requests after it use up both halves of
  // the block at 0, which leaves only the single pages 8 and 12.
  EXPECT_EQ(b.alloc(1), 5u);
  EXPECT_EQ(b.alloc(2), 0u);
  EXPECT_EQ(b.alloc(2), 1u);
  EXPECT_EQ(b.alloc(2), std::nullopt);
  // Shrinking does not lower the limit that the capacity of 64 set at the start.
  EXPECT_TRUE(b.can_grow_to(64));
}

TEST(BuddyAllocatorTest, EncodingLayout) {
  // Capacity 1: one order, a 12-byte header and one bitmap.
  const BuddyAllocator one(1, 1);
  const std::vector<uint8_t> bytes = one.to_bytes();
  const std::vector<uint8_t> bitmap = one.free_bitmap(0).to_bytes();
  ASSERT_EQ(bytes.size(), 12 + bitmap.size());
  // The header holds the highest order in byte 0, the page count from byte 4, and from byte 8 one
  // end offset per order. With a single order, that offset equals the size of the encoding.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 12),
            (std::vector<uint8_t>{0, 0, 0, 0, 1, 0, 0, 0, static_cast<uint8_t>(bytes.size()), 0, 0, 0}));
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 12, bytes.end()), bitmap);

  BuddyAllocator a(1000, 1u << 20);
  ASSERT_TRUE(a.record_alloc(77, 0).ok());
  const std::vector<uint8_t> enc = a.to_bytes();
  EXPECT_EQ(enc.size(), a.encoded_len());
  EXPECT_EQ(enc[0], 20);
  EXPECT_EQ(enc[4] | (enc[5] << 8), 1000);
  // Orders 0 to 20 have 21 end offsets, so the first bitmap starts at byte 92. Each later bitmap
  // starts where the previous one ended, without gaps.
  size_t start = 8 + 4 * 21;
  for (uint8_t k = 0; k <= 20; ++k) {
    const size_t end = enc[8 + 4 * k] | (enc[9 + 4 * k] << 8) | (enc[10 + 4 * k] << 16);
    EXPECT_EQ(std::vector<uint8_t>(enc.begin() + start, enc.begin() + end), a.free_bitmap(k).to_bytes()) << int(k);
    start = end;
  }
  EXPECT_EQ(start, enc.size());

  auto back = BuddyAllocator::from_bytes(enc);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(back->to_bytes(), enc);
  EXPECT_EQ(free_blocks(*back), free_blocks(a));
  // The decoded allocator keeps working, growth included.
  back->resize(4096);
  // Page 77 is still taken and spoils the order-11 block 0. The lowest one left is block 1, pages
  // 2048 to 4095, which exists only after the growth.
  EXPECT_EQ(back->alloc(11), 1u);
  EXPECT_FALSE(back->record_alloc(77, 0).ok());
}

}  // namespace
}  // namespace tolv
