/*
 * Hands out, takes back and checks the aligned power-of-two blocks of one region, using one bitmap
 * per order that all the operations share. Allocation and recording go up the orders until a free
 * block turns up, then split it on the way back down; freeing goes up as long as the buddy is free
 * too. Growth is done by freeing the new pages and shrinking by recording the cut ones as taken,
 * so both go through the same merging and splitting. Decoding checks each bitmap alone first and
 * then all of them against each other, because the other methods rely on free blocks being
 * disjoint and fully merged.
 */
#include "tolv/src/tree_store/page_store/buddy_allocator.h"

#include <algorithm>
#include <bit>

#include "tolv/src/fatal.h"

namespace tolv {

namespace {

constexpr uint64_t ALL_ONES = ~uint64_t{0};
constexpr uint32_t MAX_REGION_PAGES = uint32_t{1} << 20;

// Count of trailing zero bits; 32 for 0, so that page 0 is aligned to every order.
uint32_t alignment(uint64_t p) {
  return p == 0 ? 32 : static_cast<uint32_t>(std::countr_zero(p));
}

const FlatBitmap& leaf_of(const TreeBitmap& b) {
  return b.get_level(b.get_height() - 1);
}

// Whether every bit in [from, to) of `b` is set. Requires: to <= b.num_words() * 64.
bool range_all_set(const FlatBitmap& b, uint64_t from, uint64_t to) {
  // Goes word by word: for [60, 70) the first step tests 4 bits from bit 60 of word 0, the second
  // 6 bits from bit 0 of word 1.
  for (uint64_t i = from; i < to;) {
    const uint64_t bit = i % 64;
    const uint64_t n = std::min<uint64_t>(64 - bit, to - i);
    // A shift by 64 is undefined in C++, so a whole word gets its mask without one.
    const uint64_t mask = n == 64 ? ALL_ONES : ((uint64_t{1} << n) - 1) << bit;
    if ((b.word(i / 64) & mask) != mask) return false;
    i += n;
  }
  return true;
}

// Each bit of `x` doubled: bit i of x becomes bits 2i and 2i + 1 of the result.
uint64_t double_bits(uint32_t x) {
  // The halves are moved apart in ever smaller groups until bit i stands at 2i, and the last line
  // copies each bit to its left neighbour. For x = 0b101 the spread value is 0b10001 and the
  // result 0b110011.
  uint64_t v = x;
  v = (v | (v << 16)) & 0x0000FFFF0000FFFFULL;
  v = (v | (v << 8)) & 0x00FF00FF00FF00FFULL;
  v = (v | (v << 4)) & 0x0F0F0F0F0F0F0F0FULL;
  v = (v | (v << 2)) & 0x3333333333333333ULL;
  v = (v | (v << 1)) & 0x5555555555555555ULL;
  return v | (v << 1);
}

uint64_t words_for(uint64_t bits) {
  return (bits + 63) / 64;
}

StorageError corrupted(std::string text) {
  return StorageError::corrupted(std::move(text));
}

}  // namespace

BuddyAllocator::BuddyAllocator(uint32_t num_pages, uint32_t capacity) {
  if (capacity == 0) fatal("assertion failed: capacity >= 1");
  // bit_width - 1 is the floor of log2: a capacity of 1000 has width 10 and gives order 9. A
  // capacity of 0 would give -1, hence the check before.
  max_order_ = static_cast<uint8_t>(std::min<int>(static_cast<int>(std::bit_width(capacity)) - 1, MAX_MAX_PAGE_ORDER));
  len_ = num_pages;
  free_bitmaps_.reserve(max_order_ + 1);
  for (uint8_t k = 0; k <= max_order_; ++k) free_bitmaps_.emplace_back(num_pages >> k, capacity >> k);
  uint64_t p = 0;
  // The bitmaps start with every bit set, so only the blocks of the cover are cleared, largest
  // first. With 13 pages and capacity 16 these are block 0 of order 3, block 2 of order 2 and
  // block 12 of order 0. p stays a multiple of each smaller size, and below max_order at most one
  // block per order is used, so no two buddies are left unmerged.
  for (int k = max_order_; k >= 0; --k) {
    for (const uint64_t size = uint64_t{1} << k; p + size <= num_pages; p += size) {
      free_bitmaps_[k].clear(static_cast<uint32_t>(p >> k));
    }
  }
  if (p != num_pages) fatal("BuddyAllocator: the initial cover does not reach the region's end");
}

std::optional<uint32_t> BuddyAllocator::alloc(uint8_t order) {
  if (order > max_order_) return std::nullopt;
  TreeBitmap& bitmap = free_bitmaps_[order];
  if (const auto index = bitmap.find_first_unset()) {
    bitmap.set(*index);
    return index;
  }
  // With no free block here, one of the next order is taken and halved: the odd half becomes free
  // and the even half is returned. In a wholly free region of 8 pages, alloc(0) takes block 0 of
  // order 3, frees block 1 of orders 2, 1 and 0, and returns 0. The recursion ends above
  // max_order, before any bit has changed.
  const auto parent = alloc(static_cast<uint8_t>(order + 1));
  if (!parent) return std::nullopt;
  bitmap.clear(*parent * 2 + 1);
  return *parent * 2;
}

// A set bit at the block's own order is not enough, since it also stands for a split block or one
// inside a larger free block. So the enclosing blocks above and all the smaller blocks within are
// looked at too; block 3 of order 2 covers bits 12 to 15 of order 0.
bool BuddyAllocator::all_taken(uint32_t index, uint8_t order) const {
  if (!free_bitmaps_[order].get(index)) return false;
  for (uint8_t o = static_cast<uint8_t>(order + 1); o <= max_order_; ++o) {
    const uint32_t i = index >> (o - order);
    if (i >= blocks(o)) break;  // an enclosing block that leaves the region is never free
    if (!free_bitmaps_[o].get(i)) return false;
  }
  for (int o = order - 1; o >= 0; --o) {
    const uint32_t shift = order - o;
    if (!range_all_set(leaf_of(free_bitmaps_[o]), uint64_t{index} << shift, uint64_t{index + 1} << shift)) {
      return false;
    }
  }
  return true;
}

Result<void, BuddyAllocator::Fault> BuddyAllocator::free(uint32_t index, uint8_t order) {
  // The order is checked first because it is used as a shift count and as the index of a bitmap;
  // all_taken needs both arguments in range.
  if (order > max_order_) return Err{Fault::OrderTooHigh};
  if (index >= blocks(order)) return Err{Fault::BeyondRegion};
  if (!all_taken(index, order)) return Err{Fault::NotAllocated};
  free_block(index, order);
  return {};
}

// Expects the block's own bit to be set at every order. Freeing page 5 while page 4 is free sets
// bit 4 again, as that page is now part of block 2 of order 1, and goes on from there. A buddy
// that is not wholly inside the region has no bit and ends the merging.
void BuddyAllocator::free_block(uint32_t index, uint8_t order) {
  for (; order < max_order_; ++order) {
    const uint32_t buddy = index ^ 1;
    if (buddy >= blocks(order) || free_bitmaps_[order].get(buddy)) break;
    free_bitmaps_[order].set(buddy);
    index /= 2;
  }
  free_bitmaps_[order].clear(index);
}

Result<void, BuddyAllocator::Fault> BuddyAllocator::record_alloc(uint32_t index, uint8_t order) {
  if (order > max_order_) return Err{Fault::OrderTooHigh};
  if (index >= blocks(order)) return Err{Fault::BeyondRegion};
  if (!record_block(index, order)) return Err{Fault::Overlaps};
  return {};
}

// Recording page 5 in a free region of 8 pages goes up to block 0 of order 3 and takes it; on the
// way back block 0 of order 2, block 3 of order 1 and page 4 become free. The index is checked at
// each level because a parent may reach past the region: with 5 pages, page 4 has parent 2 at
// order 1, where only blocks 0 and 1 exist.
bool BuddyAllocator::record_block(uint32_t index, uint8_t order) {
  // A block is taken out of the free block that encloses it; without one, part of it is already taken.
  // Nothing is changed unless the enclosing free block is found.
  if (index >= blocks(order)) return false;
  TreeBitmap& bitmap = free_bitmaps_[order];
  if (!bitmap.get(index)) {
    bitmap.set(index);
    return true;
  }
  if (order == max_order_ || !record_block(index / 2, static_cast<uint8_t>(order + 1))) return false;
  bitmap.clear(index ^ 1);
  return true;
}

std::optional<uint8_t> BuddyAllocator::enclosing_free_order(uint32_t index, uint8_t order) const {
  // Halving the index gives the enclosing block of the next order.
  for (uint8_t k = order; k <= max_order_; ++k, index /= 2) {
    if (is_free_block(index, k)) return k;
  }
  return std::nullopt;
}

bool BuddyAllocator::is_free_block(uint32_t index, uint8_t order) const {
  if (order > max_order_) fatal("assertion failed: order <= self.max_order");
  return index < blocks(order) && !free_bitmaps_[order].get(index);
}

bool BuddyAllocator::is_page_free(uint32_t page) const {
  if (page >= len_) fatal("BuddyAllocator: page beyond the region");
  for (uint8_t k = 0; k <= max_order_; ++k) {
    if (is_free_block(page >> k, k)) return true;
  }
  return false;
}

uint32_t BuddyAllocator::trailing_free_pages() const {
  if (len_ == 0) fatal("assertion failed: self.len > 0");
  uint32_t total = 0;
  // p is the last page not yet counted. A free block holding it must end there, since blocks do
  // not overlap or leave the region, so p - size is the last page before that block. With 13 free
  // pages p goes 12, 11, 7 and adds 1, 4 and 8; p < size then means the block began at page 0.
  uint32_t p = len_ - 1;
  for (;;) {
    int found = -1;
    for (uint8_t k = 0; k <= max_order_ && found < 0; ++k) {
      if (is_free_block(p >> k, k)) found = k;
    }
    if (found < 0) return total;
    const uint32_t size = uint32_t{1} << found;
    total += size;
    if (p < size) return total;
    p -= size;
  }
}

std::optional<uint8_t> BuddyAllocator::highest_free_order() const {
  for (int k = max_order_; k >= 0; --k) {
    if (free_bitmaps_[k].find_first_unset()) return static_cast<uint8_t>(k);
  }
  return std::nullopt;
}

bool BuddyAllocator::can_grow_to(uint32_t pages) const {
  for (uint8_t k = 0; k <= max_order_; ++k) {
    if (free_bitmaps_[k].max_len() < (pages >> k)) return false;
  }
  return true;
}

void BuddyAllocator::resize(uint32_t new_len) {
  if (new_len == 0) fatal("BuddyAllocator: a region keeps at least one page");
  if (new_len > len_) {
    grow(new_len);
  } else {
    // An unchanged length comes here too and takes no blocks.
    shrink(new_len);
  }
}

void BuddyAllocator::grow(uint32_t new_len) {
  // The bitmaps and len_ must have the new size before any block is freed, because free_block
  // bounds buddies by blocks() and needs the added bits to exist, set. Growing from 5 to 16 pages
  // with max_order 4 frees page 5, block 3 of order 1 and block 1 of order 3.
  for (uint8_t k = 0; k <= max_order_; ++k) free_bitmaps_[k].resize(new_len >> k);
  uint64_t p = len_;
  len_ = new_len;
  // First the blocks that bring p up to the alignment of max_order, merging with free neighbours.
  for (uint32_t a = alignment(p); a < max_order_; a = alignment(p)) {
    const uint64_t size = uint64_t{1} << a;
    if (p + size > new_len) break;
    free_block(static_cast<uint32_t>(p / size), static_cast<uint8_t>(a));
    p += size;
  }
  // What remains is covered from the largest size down. If the loop above stopped at the region's
  // end, less than p's own alignment is left, so every block used here is still aligned.
  for (int k = max_order_; k >= 0; --k) {
    for (const uint64_t size = uint64_t{1} << k; p + size <= new_len; p += size) {
      free_block(static_cast<uint32_t>(p >> k), static_cast<uint8_t>(k));
    }
  }
  if (p != new_len) fatal("BuddyAllocator: growth does not reach the region's end");
}

void BuddyAllocator::shrink(uint32_t new_len) {
  const uint32_t old_len = len_;
  uint64_t p = new_len;
  // Each step takes one whole block, which works only because free buddies are kept merged: a free
  // block inside the region then always lies in a single free block.
  const auto take = [&](uint64_t size, uint32_t order) {
    if (!record_block(static_cast<uint32_t>(p / size), static_cast<uint8_t>(order))) {
      fatal("BuddyAllocator: pages cut from a region must be free");
    }
    p += size;
  };
  while (p < old_len) {
    const uint32_t a = alignment(p);
    if (a >= max_order_ || p + (uint64_t{1} << a) > old_len) break;
    take(uint64_t{1} << a, a);
  }
  for (int k = max_order_; k >= 0; --k) {
    while (p + (uint64_t{1} << k) <= old_len) take(uint64_t{1} << k, static_cast<uint32_t>(k));
  }
  if (p != old_len) fatal("BuddyAllocator: shrink does not reach the region's end");
  // Only now may the bitmaps be cut: taking the tail has set the bits that fall beyond the new
  // lengths, including that of a free block reaching across new_len, whose lower part stays free
  // in smaller blocks.
  for (uint8_t k = 0; k <= max_order_; ++k) free_bitmaps_[k].resize(new_len >> k);
  len_ = new_len;
}

size_t BuddyAllocator::encoded_len() const {
  size_t n = 8 + 4 * free_bitmaps_.size();
  for (const TreeBitmap& b : free_bitmaps_) n += b.encoded_len();
  return n;
}

std::vector<uint8_t> BuddyAllocator::to_bytes() const {
  // With max_order 2 there are three end offsets, so the header has 20 bytes and the first bitmap
  // starts at byte 20.
  const size_t header = 8 + 4 * free_bitmaps_.size();
  std::vector<uint8_t> out(header);
  out.reserve(encoded_len());
  out[0] = max_order_;
  write_u32_le(out, 4, len_);
  for (size_t k = 0; k < free_bitmaps_.size(); ++k) {
    free_bitmaps_[k].append_bytes(out);
    if (out.size() > UINT32_MAX) fatal("BuddyAllocator: bitmap end offset does not fit 32 bits");
    write_u32_le(out, 8 + 4 * k, static_cast<uint32_t>(out.size()));
  }
  return out;
}

Result<BuddyAllocator, StorageError> BuddyAllocator::from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() < 8) {
    return Err{corrupted("allocator state of " + std::to_string(bytes.size()) + " bytes is too short")};
  }
  BuddyAllocator a;
  a.max_order_ = bytes[0];
  a.len_ = read_u32_le(bytes, 4);
  // Must come before the header size is worked out and the orders are looped over, as both depend
  // on this byte.
  if (a.max_order_ > MAX_MAX_PAGE_ORDER) {
    return Err{corrupted("allocator state has order " + std::to_string(a.max_order_) + ", above 20")};
  }
  if (a.len_ == 0 || a.len_ > MAX_REGION_PAGES) {
    return Err{corrupted("allocator state has a region of " + std::to_string(a.len_) + " pages")};
  }
  const size_t header = 8 + 4 * (size_t{a.max_order_} + 1);
  if (bytes.size() < header) {
    return Err{corrupted("allocator state of " + std::to_string(bytes.size()) + " bytes is too short for " +
                         std::to_string(a.max_order_ + 1) + " orders")};
  }
  size_t start = header;
  for (uint8_t k = 0; k <= a.max_order_; ++k) {
    const std::string context = "allocator state, order " + std::to_string(k);
    const size_t end = read_u32_le(bytes, 8 + 4 * size_t{k});
    // Each bitmap starts where the one before ended, so an end before start would make the length
    // below wrap around.
    if (end < start || end > bytes.size()) {
      return Err{corrupted(context + ": bitmap ends at " + std::to_string(end) + ", outside bytes " +
                           std::to_string(start) + " to " + std::to_string(bytes.size()))};
    }
    auto bitmap = TreeBitmap::from_bytes(bytes.subspan(start, end - start));
    if (!bitmap) return Err{with_context(context, std::move(bitmap).error())};
    // The other methods check an index against blocks(k) and then use it on the bitmap, so the two
    // lengths must agree.
    if (bitmap->len() != a.blocks(k)) {
      return Err{corrupted(context + ": bitmap has " + std::to_string(bitmap->len()) + " bits for " +
                           std::to_string(a.blocks(k)) + " blocks")};
    }
    a.free_bitmaps_.push_back(std::move(bitmap).value());
    start = end;
  }
  if (start != bytes.size()) {
    return Err{corrupted("allocator state has " + std::to_string(bytes.size() - start) + " bytes after its bitmaps")};
  }
  TOLV_TRY(a.check_blocks());
  return a;
}

Result<void, StorageError> BuddyAllocator::check_blocks() const {
  // Walks the orders from the top, carrying per block of the current order whether it lies inside a free
  // block of a higher order; a free block there would overlap it.
  std::vector<uint64_t> inside_free;
  for (int k = max_order_; k >= 0; --k) {
    const FlatBitmap& leaf = leaf_of(free_bitmaps_[k]);
    // The leaf can have more words than this, as room for a larger capacity; only those holding
    // blocks of the region are compared.
    const size_t words = words_for(blocks(static_cast<uint8_t>(k)));
    inside_free.resize(words, 0);
    std::vector<uint64_t> free_words(words);
    for (size_t w = 0; w < words; ++w) {
      free_words[w] = ~leaf.word(w);  // bits beyond the length are set, so they never count as free
      if (free_words[w] & inside_free[w]) {
        return Err{corrupted("allocator state has overlapping free blocks at order " + std::to_string(k))};
      }
      // The mask keeps the even bit of each pair, so bits 4 and 5 count as buddies but 5 and 6 do
      // not. A pair never crosses a word, and blocks of max_order have nothing to merge into.
      if (k < max_order_ && (free_words[w] & (free_words[w] >> 1) & 0x5555555555555555ULL)) {
        return Err{corrupted("allocator state has unmerged free buddies at order " + std::to_string(k))};
      }
    }
    if (k == 0) break;
    const size_t below = words_for(blocks(static_cast<uint8_t>(k - 1)));
    std::vector<uint64_t> next(below, 0);
    for (size_t w = 0; w < words; ++w) {
      // Block i covers blocks 2i and 2i + 1 one order down, so each half of a word fills a whole
      // word there. With 3 blocks here and 7 below both orders use one word, and the upper half,
      // which is all zero, is dropped.
      const uint64_t v = inside_free[w] | free_words[w];
      if (2 * w < below) next[2 * w] = double_bits(static_cast<uint32_t>(v));
      if (2 * w + 1 < below) next[2 * w + 1] = double_bits(static_cast<uint32_t>(v >> 32));
    }
    inside_free = std::move(next);
  }
  return {};
}

std::string fault_text(BuddyAllocator::Fault fault, const PageNumber& page, const BuddyAllocator& allocator) {
  const std::string name = "page " + page.to_string();
  switch (fault) {
    case BuddyAllocator::Fault::OrderTooHigh:
      return name + " has order " + std::to_string(page.page_order) + ", above its region's highest order " +
             std::to_string(allocator.max_order());
    case BuddyAllocator::Fault::BeyondRegion:
      return name + " lies beyond the " + std::to_string(allocator.len()) + " pages of its region";
    case BuddyAllocator::Fault::Overlaps:
      return name + " overlaps a page that is already allocated";
    case BuddyAllocator::Fault::NotAllocated:
      return name + " is freed but part of it is already free";
  }
  return name + " is refused by its region's allocator";
}

}  // namespace tolv
