/*
 * Keeps track of which regions of the database file have free pages and hands out blocks of pages
 * from them. A tracker holds one bitmap per block order, in which a clear bit means the region may
 * have a free block of that order; each region's own buddy allocator holds the exact state.
 * Allocation asks the tracker for a region, then that region's allocator for a block, and corrects
 * the tracker when the region turns out to have none. Freeing and growing clear bits again, so a
 * bit may promise too much at the cost of a failed try, while a bit wrongly left set hides space.
 * Stored state is checked against itself and the file's layout before it is resized to fit.
 */
#include "tolv/src/tree_store/page_store/region.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <string>

#include "tolv/src/fatal.h"

namespace tolv {

namespace {

StorageError corrupted(std::string text) {
  return StorageError::corrupted(std::move(text));
}

// Writes the low byte first, matching read_u32_le in from_bytes: 258 becomes 2, 1, 0, 0.
void append_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The largest order whose block fits in capacity pages, that is the floor of log2, capped at
// MAX_MAX_PAGE_ORDER. For 1000 pages the bit width is 10, so the order is 9 (512 pages), if the
// cap allows it. The capacity must be at least 1, since 0 would give -1 before the cast.
uint8_t max_order_for(uint32_t capacity) {
  return static_cast<uint8_t>(std::min<int>(static_cast<int>(std::bit_width(capacity)) - 1, MAX_MAX_PAGE_ORDER));
}

}  // namespace

// --- RegionTracker ------------------------------------------------------------------------------------

RegionTracker::RegionTracker(uint32_t capacity, uint8_t orders) {
  if (orders == 0) fatal("assertion failed: order < self.order_trackers.len()");
  order_trackers_.reserve(orders);
  for (uint8_t k = 0; k < orders; ++k) {
    order_trackers_.push_back(TreeBitmap::new_with_min_height(capacity, capacity, REGION_TRACKER_MIN_HEIGHT_CAPACITY));
  }
}

// Yields the lowest-numbered region whose bit is clear at this order, or none when all are marked
// full. The answer is a hint that the region's allocator must confirm.
std::optional<uint32_t> RegionTracker::find_free(uint8_t order) const {
  if (order >= order_trackers_.size()) fatal("assertion failed: order < self.order_trackers.len()");
  return order_trackers_[order].find_first_unset();
}

// A free block of one order can be split to serve each smaller one, so the bits from order 0 up to
// this one are cleared. Bits of higher orders stay as they were.
void RegionTracker::mark_free(uint32_t r, uint8_t order) {
  if (order >= order_trackers_.size()) fatal("assertion failed: order < self.order_trackers.len()");
  for (uint8_t k = 0; k <= order; ++k) order_trackers_[k].clear(r);
}

// The mirror of mark_free: a region without a block of this order has no larger one either, so
// this order and those above are set. Order 0 marks the region full for every request.
void RegionTracker::mark_full(uint32_t r, uint8_t order) {
  for (size_t k = order; k < order_trackers_.size(); ++k) order_trackers_[k].set(r);
}

void RegionTracker::resize(uint32_t new_len) {
  for (TreeBitmap& b : order_trackers_) b.resize(new_len);
}

size_t RegionTracker::encoded_len() const {
  size_t n = 4 + 4 * order_trackers_.size();
  for (const TreeBitmap& b : order_trackers_) n += b.encoded_len();
  return n;
}

// Layout: the number of orders, one 32-bit length per order, then the bitmaps in the same
// sequence. With 3 orders the first bitmap starts at byte 4 + 4 * 3 = 16. from_bytes relies on
// exactly this arrangement.
std::vector<uint8_t> RegionTracker::to_bytes() const {
  std::vector<uint8_t> out;
  out.reserve(encoded_len());
  append_u32(out, static_cast<uint32_t>(order_trackers_.size()));
  for (const TreeBitmap& b : order_trackers_) {
    const size_t n = b.encoded_len();
    if (n > std::numeric_limits<uint32_t>::max()) fatal("RegionTracker: bitmap length does not fit 32 bits");
    append_u32(out, static_cast<uint32_t>(n));
  }
  for (const TreeBitmap& b : order_trackers_) b.append_bytes(out);
  return out;
}

Result<RegionTracker, StorageError> RegionTracker::from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() < 4) {
    return Err{corrupted("region tracker of " + std::to_string(bytes.size()) + " bytes is too short")};
  }
  // Held in 64 bits so that 4 + 4 * orders cannot wrap for a huge stored count and slip past the
  // size check below.
  const uint64_t orders = read_u32_le(bytes, 0);
  if (orders == 0) return Err{corrupted("region tracker has no orders")};
  uint64_t start = 4 + 4 * orders;
  if (start > bytes.size()) {
    return Err{corrupted("region tracker of " + std::to_string(bytes.size()) + " bytes cannot hold " +
                         std::to_string(orders) + " orders")};
  }
  RegionTracker t;
  for (uint64_t k = 0; k < orders; ++k) {
    const std::string context = "region tracker, order " + std::to_string(k);
    const uint64_t n = read_u32_le(bytes, 4 + 4 * k);
    // start never exceeds bytes.size() here, so the subtraction cannot wrap; each accepted length
    // keeps it that way for the next round.
    if (n > bytes.size() - start) {
      return Err{corrupted(context + ": bitmap of " + std::to_string(n) + " bytes runs past the end")};
    }
    auto bitmap = TreeBitmap::from_bytes(bytes.subspan(start, n));
    if (!bitmap) return Err{with_context(context, std::move(bitmap).error())};
    // All orders must cover the same number of regions, because mark_free and mark_full use one
    // region index across several bitmaps.
    if (!t.order_trackers_.empty() && bitmap->len() != t.len()) {
      return Err{corrupted(context + ": bitmap covers " + std::to_string(bitmap->len()) + " regions, order 0 " +
                           std::to_string(t.len()))};
    }
    if (bitmap->max_len() < REGION_TRACKER_MIN_HEIGHT_CAPACITY) {
      return Err{corrupted(context + ": bitmap of " + std::to_string(bitmap->get_height()) + " levels is too low")};
    }
    t.order_trackers_.push_back(std::move(bitmap).value());
    start += n;
  }
  // The bitmaps must use up the input exactly; leftover bytes mean that the lengths and the data
  // disagree.
  if (start != bytes.size()) {
    return Err{corrupted("region tracker has " + std::to_string(bytes.size() - start) + " bytes after its bitmaps")};
  }
  return t;
}

// --- Allocators ---------------------------------------------------------------------------------------

Allocators::Allocators(RegionTracker tracker, std::vector<BuddyAllocator> allocators)
    : region_tracker(std::move(tracker)), region_allocators(std::move(allocators)) {}

Allocators::Allocators(const DatabaseLayout& layout)
    : region_tracker(std::max(REGION_TRACKER_MIN_CAPACITY, layout.num_regions()), NUM_PAGE_ORDERS) {
  if (layout.num_regions() == 0) fatal("assertion failed: region < self.num_regions()");
  const uint32_t capacity = layout.region_max_data_pages();
  region_allocators.reserve(layout.num_regions());
  for (uint32_t r = 0; r < layout.num_regions(); ++r) {
    region_allocators.emplace_back(layout.region_layout(r).num_pages, capacity);
    // Offers the region at every order up to its allocator's highest, which may be more than a
    // short last region can serve. The first failed alloc at such an order sets the bits again.
    region_tracker.mark_free(r, region_allocators.back().max_order());
  }
}

namespace {

// Why stored allocator state cannot belong to `layout`, or none.
std::optional<std::string> state_fault(const RegionTracker& tracker, const std::vector<BuddyAllocator>& allocators,
                                       const DatabaseLayout& layout) {
  if (tracker.num_orders() != NUM_PAGE_ORDERS) {
    return "region tracker has " + std::to_string(tracker.num_orders()) + " orders, not 21";
  }
  const uint64_t n = allocators.size();
  if (n == 0) return std::string("no region allocators");
  if (n > MAX_REGIONS) return std::to_string(n) + " region allocators";
  if (tracker.len() < n) {
    return "region tracker covers " + std::to_string(tracker.len()) + " regions of " + std::to_string(n);
  }
  // Bits past the last stored region must be set at every order. A clear one would make alloc pick
  // a region without an allocator, which is fatal there.
  for (uint8_t k = 0; k < NUM_PAGE_ORDERS; ++k) {
    for (uint32_t r = static_cast<uint32_t>(n); r < tracker.len(); ++r) {
      if (!tracker.order_tracker(k).get(r)) return "region tracker offers region " + std::to_string(r);
    }
  }
  const uint32_t full_pages = layout.region_max_data_pages();
  for (uint32_t r = 0; r < n; ++r) {
    const BuddyAllocator& a = allocators[r];
    const std::string name = "region " + std::to_string(r);
    // The highest order follows from the full region size even for a short last region, so all
    // regions must agree on it.
    if (a.max_order() != max_order_for(full_pages)) {
      return name + " has highest order " + std::to_string(a.max_order()) + " for regions of " +
             std::to_string(full_pages) + " pages";
    }
    // Only the last region may be shorter than a full one, and it must still have room to grow to
    // full size.
    if (a.len() > full_pages || (r + 1 < n && a.len() != full_pages) || !a.can_grow_to(full_pages)) {
      return name + " has " + std::to_string(a.len()) + " pages in regions of " + std::to_string(full_pages);
    }
  }
  return std::nullopt;
}

// Why the stored regions cannot be fitted to `layout`, or none: growing keeps every stored page, and a
// shrink may only cut free pages (the commit that saved the state can have cut them from the file).
std::optional<std::string> fit_fault(const std::vector<BuddyAllocator>& allocators, const DatabaseLayout& layout) {
  const uint32_t n = static_cast<uint32_t>(allocators.size());
  const uint32_t regions = layout.num_regions();
  const uint32_t last = regions - 1;
  // The file shrinks if it loses regions or if its last region loses pages. More regions than
  // stored counts as growth, whatever the size of the last one.
  const bool shrinking = regions < n || (regions == n && layout.region_layout(last).num_pages < allocators[last].len());
  const auto mismatch = [&](uint32_t r, const char* what) {
    return "region " + std::to_string(r) + " has " + std::to_string(allocators[r].len()) +
           " pages in the allocator state, " + std::to_string(r < regions ? layout.region_layout(r).num_pages : 0) +
           " in the file's layout" + what;
  };
  if (!shrinking) {
    for (uint32_t r = 0; r < n; ++r) {
      if (layout.region_layout(r).num_pages < allocators[r].len()) return mismatch(r, "");
    }
    return std::nullopt;
  }
  for (uint32_t r = 0; r < n; ++r) {
    const BuddyAllocator& a = allocators[r];
    const uint32_t pages = r < regions ? layout.region_layout(r).num_pages : 0;
    if (r < last && pages != a.len()) return mismatch(r, "");
    // From the new last region on, the pages cut must all be free at the region's end. Stored
    // regions of 100, 100 and 30 pages against a layout of 100 and 40: region 1 needs 60 trailing
    // free pages, and region 2, with 0 pages left, needs all 30.
    if (r >= last && (pages > a.len() || a.trailing_free_pages() < a.len() - pages)) {
      return mismatch(r, ", and the pages cut off are allocated");
    }
  }
  return std::nullopt;
}

}  // namespace

// Both checks run before anything is moved or resized, so bad stored state comes back as a
// corruption error instead of reaching the fatal checks in resize_to and grow_to. state_fault goes
// first because fit_fault assumes a sensible list of regions.
Result<Allocators, StorageError> Allocators::from_stored(RegionTracker tracker, std::vector<BuddyAllocator> allocators,
                                                         const DatabaseLayout& layout) {
  auto fault = state_fault(tracker, allocators, layout);
  if (!fault) fault = fit_fault(allocators, layout);
  if (fault) return Err{corrupted("allocator state: " + *fault)};
  Allocators a(std::move(tracker), std::move(allocators));
  // Must come before the loop below, which then sees just the regions that exist in the layout, at
  // their final sizes.
  a.resize_to(layout);
  // A tracker saved before frees cleared the bits of merged blocks may hide free space: every region's
  // largest free block is offered again (a bit cleared in vain costs one failed try).
  for (uint32_t r = 0; r < a.region_allocators.size(); ++r) {
    if (const auto order = a.region_allocators[r].highest_free_order()) a.region_tracker.mark_free(r, *order);
  }
  return a;
}

// Compares only the region count and the last region's size, so it relies on all earlier regions
// being full. Equal values leave everything untouched.
void Allocators::resize_to(const DatabaseLayout& new_layout) {
  const uint32_t regions = new_layout.num_regions();
  const size_t n = region_allocators.size();
  if (regions == 0 || n == 0) fatal("assertion failed: region < self.num_regions()");
  const uint32_t last_pages = new_layout.region_layout(regions - 1).num_pages;
  if (regions == n && last_pages == region_allocators.back().len()) return;
  if (regions > n || (regions == n && last_pages > region_allocators.back().len())) {
    grow_to(new_layout);
  } else {
    shrink_to(new_layout);
  }
}

// Extends the old last region first, then appends new ones. From 100 and 40 pages to 100, 100 and
// 30: region 0 is skipped, region 1 is resized to 100, and region 2 is created with 30.
void Allocators::grow_to(const DatabaseLayout& new_layout) {
  const uint32_t capacity = new_layout.region_max_data_pages();
  // A region that has just gained pages must have a free block, so finding none is a broken
  // invariant and not a full region.
  const auto highest_free = [](const BuddyAllocator& a) {
    const auto order = a.highest_free_order();
    if (!order) fatal("Allocators: a grown region has no free block");
    return *order;
  };
  for (uint32_t r = 0; r < new_layout.num_regions(); ++r) {
    const uint32_t pages = new_layout.region_layout(r).num_pages;
    if (r < region_allocators.size()) {
      BuddyAllocator& a = region_allocators[r];
      if (pages == a.len()) continue;
      if (pages < a.len()) fatal("assertion failed: new_region.num_pages() >= allocator.len()");
      a.resize(pages);
      region_tracker.mark_free(r, highest_free(a));
      continue;
    }
    BuddyAllocator a(pages, capacity);
    const uint8_t order = highest_free(a);
    // The bitmaps must cover the new index before mark_free touches its bit.
    if (r >= region_tracker.len()) region_tracker.resize(r + 1);
    region_tracker.mark_free(r, order);
    region_allocators.push_back(std::move(a));
  }
}

void Allocators::shrink_to(const DatabaseLayout& new_layout) {
  const uint32_t regions = new_layout.num_regions();
  // The tracker keeps its length, so the dropped regions are marked full at every order; otherwise
  // alloc would be offered an index past the end of region_allocators.
  for (size_t r = regions; r < region_allocators.size(); ++r) region_tracker.mark_full(static_cast<uint32_t>(r), 0);
  region_allocators.erase(region_allocators.begin() + regions, region_allocators.end());
  BuddyAllocator& last = region_allocators.back();
  const uint32_t pages = new_layout.region_layout(regions - 1).num_pages;
  // When whole regions were dropped, the new last one may already have the right size and is then
  // left alone.
  if (pages < last.len()) last.resize(pages);
}

std::optional<PageNumber> Allocators::alloc(uint8_t order) {
  if (order >= region_tracker.num_orders()) fatal("assertion failed: order < self.order_trackers.len()");
  // Each failed try sets the region's bit at this order, so the same region is not offered again
  // and the loop ends. If region 0 has no order 3 block, its bits from order 3 up are set and the
  // next region is tried.
  while (const auto r = region_tracker.find_free(order)) {
    if (*r >= region_allocators.size()) fatal("Allocators: the region tracker offers a region that does not exist");
    if (const auto index = region_allocators[*r].alloc(order)) return PageNumber(*r, *index, order);
    region_tracker.mark_full(*r, order);
  }
  return std::nullopt;
}

// The pointer refers into region_allocators, so it must not be kept across a call that grows or
// shrinks the vector.
Result<BuddyAllocator*, StorageError> Allocators::allocator_of(PageNumber page) {
  if (page.region >= region_allocators.size()) {
    return Err{corrupted("page " + page.to_string() + " lies beyond the file's " +
                         std::to_string(region_allocators.size()) + " regions")};
  }
  return &region_allocators[page.region];
}

Result<void, StorageError> Allocators::free(PageNumber page) {
  TOLV_TRY_ASSIGN(BuddyAllocator * a, allocator_of(page));
  auto freed = a->free(page.page_index, page.page_order);
  if (!freed) return Err{corrupted(fault_text(freed.error(), page, *a))};
  // The freed block may have merged with free buddies into a larger one: the region can serve every
  // order up to that block's, not only the page's own.
  const std::optional<uint8_t> merged = a->enclosing_free_order(page.page_index, page.page_order);
  if (!merged) fatal("a page just freed lies in no free block");
  // If an order 0 page merges into an order 3 block, the bits for orders 0 to 3 are cleared.
  // Clearing order 0 alone would hide the region from requests for orders 1 to 3.
  region_tracker.mark_free(page.region, *merged);
  return {};
}

// Claims one given page instead of letting the allocator choose. The tracker is not updated: if
// this took the region's last block of some order, the next alloc at that order fails there once
// and marks it.
Result<void, StorageError> Allocators::record_alloc(PageNumber page) {
  TOLV_TRY_ASSIGN(BuddyAllocator * a, allocator_of(page));
  auto recorded = a->record_alloc(page.page_index, page.page_order);
  if (!recorded) return Err{corrupted(fault_text(recorded.error(), page, *a))};
  return {};
}

namespace page_manager {

// One length per region, in region order, so that entry r is the encoded size of region r's
// allocator.
std::vector<size_t> allocator_state_lengths(const std::vector<BuddyAllocator>& region_allocators) {
  std::vector<size_t> lengths;
  lengths.reserve(region_allocators.size());
  for (const BuddyAllocator& a : region_allocators) lengths.push_back(a.encoded_len());
  return lengths;
}

}  // namespace page_manager

}  // namespace tolv
