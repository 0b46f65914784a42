// BuddyAllocator: the page allocator of one region. A page of order k is a block of 2^k base pages, aligned
// to its size and addressed by its index among the blocks of that order. Blocks are handed out by splitting
// larger free blocks and taken back by merging a block with its free buddy.
//
// State: one TreeBitmap per order 0..max_order. In the bitmap of order k, bit b is clear exactly when
// block b of order k is a free block of that order; set when it is taken, split, or part of a larger free
// block. It has len >> k bits (the blocks wholly inside the region).
// Invariants: every page lies in at most one free block; below max_order two buddies are never both free.
//
// Stored form (little-endian): max_order (u8), 3 zero bytes, len (u32), max_order + 1 end offsets (u32,
// from the start of the encoding, order 0 first), then the orders' TreeBitmap forms back to back.
//
// No lock of its own: the page manager calls it under its allocation-state lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tolv/src/error.h"
#include "tolv/src/result.h"
#include "tolv/src/tree_store/page_store/base.h"
#include "tolv/src/tree_store/page_store/bitmap.h"

namespace tolv {

class BuddyAllocator {
 public:
  // Why a block was refused by free or record_alloc. Only a damaged file (or a misbehaving caller) gets one.
  enum class Fault : uint8_t {
    OrderTooHigh,  // the order exceeds max_order
    BeyondRegion,  // the block does not lie wholly inside the region
    Overlaps,      // record_alloc: part of the block is already allocated
    NotAllocated,  // free: part of the block is already free
  };

  // A region of `num_pages` pages, every one free, for regions of up to `capacity` pages.
  // max_order = min(floor(log2 capacity), 20). Requires: capacity >= 1.
  BuddyAllocator(uint32_t num_pages, uint32_t capacity);

  // Number of data pages in the region.
  uint32_t len() const { return len_; }
  uint8_t max_order() const { return max_order_; }

  // Takes the lowest free block of the smallest order >= `order` that has one, split down to `order`;
  // returns its index at `order`, or none (also for an order above max_order).
  std::optional<uint32_t> alloc(uint8_t order);
  // Frees block `index` of `order`, merging it with free buddies. Refuses (and changes nothing) when the
  // block lies outside the region or any part of it is already free.
  Result<void, Fault> free(uint32_t index, uint8_t order);
  // Marks block `index` of `order` taken wherever it lies inside a free block, splitting that block.
  // Refuses (and changes nothing) when the block lies outside the region or any part of it is taken.
  Result<void, Fault> record_alloc(uint32_t index, uint8_t order);

  // Whether block `index` of `order` is a free block of exactly that order. Requires: order <= max_order.
  bool is_free_block(uint32_t index, uint8_t order) const;
  // The order of the free block that holds block `index` of `order` (a freed block merged with its free
  // buddies), none when it is not free. Requires: order <= max_order.
  std::optional<uint8_t> enclosing_free_order(uint32_t index, uint8_t order) const;
  // Whether base page `page` lies in some free block. Requires: page < len().
  bool is_page_free(uint32_t page) const;
  // Number of free base pages at the end of the region. Requires: len() >= 1.
  uint32_t trailing_free_pages() const;
  // The highest order that has a free block, or none when the region is full.
  std::optional<uint8_t> highest_free_order() const;
  // Whether the bitmaps have the height for a region of `pages` pages (an allocator built for a capacity
  // of at least `pages` always has).
  bool can_grow_to(uint32_t pages) const;

  // Grows the region to `new_len` pages (the new pages free) or shrinks it. Requires: new_len >= 1 and
  // can_grow_to(new_len); on a shrink the pages from new_len on are free (the program stops otherwise).
  void resize(uint32_t new_len);

  // The bitmap of `order`. Requires: order <= max_order. Valid until the allocator changes.
  const TreeBitmap& free_bitmap(uint8_t order) const { return free_bitmaps_[order]; }

  std::vector<uint8_t> to_bytes() const;
  size_t encoded_len() const;
  // Decodes exactly `bytes` and checks the state: an order above 20, a region of 0 or more than 2^20 pages,
  // short, overlong or garbled bitmaps, and free blocks that overlap or were not merged are refused as
  // StorageError::Corrupted.
  static Result<BuddyAllocator, StorageError> from_bytes(std::span<const uint8_t> bytes);

  bool operator==(const BuddyAllocator&) const = default;

 private:
  BuddyAllocator() = default;
  uint32_t blocks(uint8_t order) const { return len_ >> order; }
  // The bare algorithms; the public operations check their arguments first.
  void free_block(uint32_t index, uint8_t order);
  bool record_block(uint32_t index, uint8_t order);
  bool all_taken(uint32_t index, uint8_t order) const;
  void grow(uint32_t new_len);
  void shrink(uint32_t new_len);
  Result<void, StorageError> check_blocks() const;

  std::vector<TreeBitmap> free_bitmaps_;  // one per order, 0 first
  uint32_t len_ = 0;
  uint8_t max_order_ = 0;
};

// The corruption text for `page` refused by `allocator` (its region's), for example
// "page r0.5/0 overlaps a page that is already allocated".
std::string fault_text(BuddyAllocator::Fault fault, const PageNumber& page, const BuddyAllocator& allocator);

}  // namespace tolv
