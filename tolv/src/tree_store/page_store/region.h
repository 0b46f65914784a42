// The allocation state of the whole file: one BuddyAllocator per region and the RegionTracker, which keeps
// per page order one bit per region so that an allocation need not ask every region.
//
// RegionTracker: one TreeBitmap per order 0..20. In the bitmap of order k, bit r clear means region r may be
// able to serve an allocation of order k; set means it cannot. A clear bit can be stale (the region's
// allocator then fails and the bit is set); bits of regions that do not exist are always set.
// Stored form (little-endian u32s): order count K, K byte lengths of the orders' TreeBitmap forms, then
// those forms back to back.
//
// Neither type has a lock: the page manager uses them under its allocation-state lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tolv/src/error.h"
#include "tolv/src/result.h"
#include "tolv/src/tree_store/page_store/base.h"
#include "tolv/src/tree_store/page_store/bitmap.h"
#include "tolv/src/tree_store/page_store/buddy_allocator.h"
#include "tolv/src/tree_store/page_store/layout.h"

namespace tolv {

// Regions the tracker has room for before its bitmaps grow.
inline constexpr uint32_t REGION_TRACKER_MIN_CAPACITY = 1000;
// Every tracker bitmap has the height for this many regions.
inline constexpr uint32_t REGION_TRACKER_MIN_HEIGHT_CAPACITY = uint32_t{1} << 20;

class RegionTracker {
 public:
  // `orders` bitmaps of `capacity` regions, every bit set (no region offers anything yet).
  RegionTracker(uint32_t capacity, uint8_t orders);

  size_t num_orders() const { return order_trackers_.size(); }
  // Number of regions the bitmaps cover.
  uint32_t len() const { return order_trackers_.front().len(); }
  // Requires: order < num_orders(). Valid until the tracker changes.
  const TreeBitmap& order_tracker(uint8_t order) const { return order_trackers_[order]; }

  // The lowest region that may have a free block of `order`, or none. Requires: order < num_orders().
  std::optional<uint32_t> find_free(uint8_t order) const;
  // Region r may have free blocks of orders 0 to `order`: clears bit r in those orders' bitmaps.
  // Requires: r < len(), order < num_orders().
  void mark_free(uint32_t r, uint8_t order);
  // Region r has no free block of `order` or above: sets bit r in the bitmaps of `order` up to the highest.
  // Requires: r < len().
  void mark_full(uint32_t r, uint8_t order);
  // Grows every order's bitmap to `new_len` regions, the new bits set. Requires: new_len <= 2^20.
  void resize(uint32_t new_len);

  std::vector<uint8_t> to_bytes() const;
  size_t encoded_len() const;
  // Decodes exactly `bytes`; short, overlong or garbled forms are refused as StorageError::Corrupted.
  static Result<RegionTracker, StorageError> from_bytes(std::span<const uint8_t> bytes);

  bool operator==(const RegionTracker&) const = default;

 private:
  RegionTracker() = default;
  std::vector<TreeBitmap> order_trackers_;  // one per order, 0 first; never empty
};

// Invariants: exactly one allocator per region of the layout last given (all built for the capacity of a
// full region); the tracker has NUM_PAGE_ORDERS orders and covers at least every region.
struct Allocators {
  RegionTracker region_tracker;
  std::vector<BuddyAllocator> region_allocators;  // region order

  // Every page of every region free. Requires: a layout with at least one region.
  explicit Allocators(const DatabaseLayout& layout);
  // Loaded state, checked against the file's layout and fitted to it (resize_to). A state that cannot
  // belong to the layout (other region geometry, too few tracker orders or regions, a tracker bit of a
  // region that does not exist, regions or pages that the layout cuts off while they are allocated) is
  // refused as StorageError::Corrupted. Each region's tracker bits are cleared up to its largest free
  // block.
  static Result<Allocators, StorageError> from_stored(RegionTracker tracker, std::vector<BuddyAllocator> allocators,
                                                      const DatabaseLayout& layout);

  // Follows the layout as the file grows (new pages free) or shrinks. Requires: a layout the page manager
  // computed from the current one; on a shrink the pages cut off are free (the program stops otherwise).
  void resize_to(const DatabaseLayout& new_layout);

  // Takes a page of `order` from the lowest region that has one, setting the tracker bits of regions found
  // full on the way; none when no region has one (the file must grow). Requires: order <= 20.
  std::optional<PageNumber> alloc(uint8_t order);
  // Frees `page` in its region's allocator and clears the region's tracker bits for orders 0 to the order
  // of the free block it merged into.
  // A page outside the regions, or one not wholly allocated, is refused as StorageError::Corrupted and
  // nothing changes.
  Result<void, StorageError> free(PageNumber page);
  // Marks `page` allocated in its region's allocator (repair), splitting the free block around it; the
  // tracker is left as it is. A page outside the regions, of an order above its region's highest, or
  // overlapping an allocated page is refused as StorageError::Corrupted and nothing changes.
  Result<void, StorageError> record_alloc(PageNumber page);

 private:
  Allocators(RegionTracker tracker, std::vector<BuddyAllocator> allocators);
  Result<BuddyAllocator*, StorageError> allocator_of(PageNumber page);
  void grow_to(const DatabaseLayout& new_layout);
  void shrink_to(const DatabaseLayout& new_layout);
};

namespace page_manager {

// The byte length of each region allocator's stored form, in region order (room the allocator-state table
// must reserve before the state is written).
std::vector<size_t> allocator_state_lengths(const std::vector<BuddyAllocator>& region_allocators);

}  // namespace page_manager

}  // namespace tolv
