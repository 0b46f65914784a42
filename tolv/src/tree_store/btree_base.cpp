/*
 * Encodes, reads, edits in place and checksums the leaf and branch pages of the stored B-tree.
 * Accessors turn page bytes into bounds-checked views and answer none for offsets that do not fit;
 * the checked functions and the checksum code turn that none into a corruption error naming the
 * page. LeafBuilder and BranchBuilder collect entries first, then size, allocate and fill one page
 * or two halves through the raw builders while holding the lock of the shared page tracker.
 * Mutators change a page where it lies and treat a broken precondition as fatal, so room has to be
 * tested beforehand. GuardedBytes ties the two sides together: it exposes a range of a page and
 * may remove the entry when released.
 */
#include "tolv/src/tree_store/btree_base.h"

#include <cstring>
#include <limits>

#include "tolv/src/fatal.h"
#include "tolv/src/tree_store/page_store/xxh3.h"

namespace tolv {

namespace {

// a + b and a * b, or none when they overflow.
std::optional<size_t> add(size_t a, size_t b) {
  size_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}
std::optional<size_t> mul(size_t a, size_t b) {
  size_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// The u32 at `offset`, or none when it does not lie inside the page.
std::optional<size_t> read_u32_at(ByteView page, size_t offset) {
  // The offset is compared first so that the subtraction cannot wrap. In a page of 4096 bytes,
  // offset 4092 is the last that fits; at 4093 three bytes remain and the answer is none.
  if (offset > page.size() || page.size() - offset < 4) return std::nullopt;
  return read_u32_le(page, offset);
}

// The order of start and end matters as much as the page size: callers go on to take end - start
// as an unsigned length, which would wrap for a reversed pair.
bool range_inside(size_t start, size_t end, size_t page_size) {
  return start <= end && end <= page_size;
}

// Table entry width for a side: 4 bytes of end offset per entry when it is variable-width.
size_t table_entry(FixedWidth width) {
  return width ? 0 : 4;
}

// Offsets are stored in 32 bits; a larger one is fatal here instead of being cut to its low bits,
// which would point into the wrong place of the page.
uint32_t to_u32(size_t value, const char* what) {
  if (value > std::numeric_limits<uint32_t>::max()) fatal(what);
  return static_cast<uint32_t>(value);
}

// Compares the length with the room left after start instead of adding the two, so a huge start or
// length cannot overflow past the test.
void check_inside(std::span<uint8_t> page, size_t start, size_t len, const char* what) {
  if (start > page.size() || page.size() - start < len) fatal(what);
}

// The bounds hold for empty input too: its start may equal the page size but not exceed it. The
// copy itself is skipped then, since an empty view may carry a null pointer, which memcpy does not
// allow.
void copy_into(std::span<uint8_t> page, size_t start, ByteView bytes, const char* what) {
  check_inside(page, start, bytes.size(), what);
  if (!bytes.empty()) std::memcpy(page.data() + start, bytes.data(), bytes.size());
}

// One block of a page that an in-place edit moves by `shift` bytes.
struct MovedBlock {
  // Both offsets are positions before the move, with end exclusive.
  size_t start;
  size_t end;
  // Positive moves toward the page end, as for an insert; negative toward its start, as for a
  // removal.
  int64_t shift;
};

// Source and target usually overlap, hence memmove. A shift that would reach before the page start
// turns into a huge unsigned target, which the bounds check catches like a move past the end.
void move_block(std::span<uint8_t> page, const MovedBlock& b) {
  if (b.end <= b.start || b.shift == 0) return;
  const size_t target = static_cast<size_t>(static_cast<int64_t>(b.start) + b.shift);
  check_inside(page, target, b.end - b.start, "in-place leaf edit moves bytes beyond the page");
  std::memmove(page.data() + target, page.data() + b.start, b.end - b.start);
}

// Adjusts one entry of an offset table. The sum is taken in 64 signed bits, so a negative result
// or one above the u32 range is seen before anything is written back.
void add_to_u32(std::span<uint8_t> page, size_t offset, int64_t delta) {
  check_inside(page, offset, 4, "leaf offset entry beyond the page");
  const int64_t value = static_cast<int64_t>(read_u32_le(page, offset)) + delta;
  if (value < 0 || value > std::numeric_limits<uint32_t>::max()) fatal("leaf end offset out of the u32 range");
  write_u32_le(page, offset, static_cast<uint32_t>(value));
}

}  // namespace

// --- LeafAccessor ------------------------------------------------------------------------------------------

std::optional<std::pair<ByteView, ByteView>> LeafAccessor::entry(size_t i) const {
  const std::optional<EntryRanges> r = entry_ranges(i);
  if (!r) return std::nullopt;
  return std::make_pair(page_.subspan(r->key_start, r->key_end - r->key_start),
                        page_.subspan(r->value_start, r->value_end - r->value_start));
}

// Stored offsets may be damaged, so the two ends are checked against each other and the page
// before the view is cut. An empty key is valid: start equals end.
std::optional<ByteView> LeafAccessor::key(size_t i) const {
  const std::optional<size_t> ks = key_start(i);
  const std::optional<size_t> ke = key_end(i);
  if (!ks || !ke || !range_inside(*ks, *ke, page_.size())) return std::nullopt;
  return page_.subspan(*ks, *ke - *ks);
}

std::optional<ByteView> LeafAccessor::value(size_t i) const {
  const std::optional<size_t> vs = value_start(i);
  const std::optional<size_t> ve = value_end(i);
  if (!vs || !ve || !range_inside(*vs, *ve, page_.size())) return std::nullopt;
  return page_.subspan(*vs, *ve - *vs);
}

// Values are the last region of a leaf, so the end of the last value is the used length. It is not
// compared with the page size here; a caller that relies on it must do that. A leaf without pairs
// has no last value and gives none.
std::optional<size_t> LeafAccessor::total_length() const {
  if (num_pairs_ == 0) return std::nullopt;
  return value_end(num_pairs_ - 1);
}

// Counts key and value bytes of the pairs from start up to but not including end, without their
// table entries. Keys lie back to back, and so do values, so four offsets are enough: keys from 40
// to 52 and values from 60 to 90 give 12 + 30 = 42. An end of 0 gives 0 whatever start is; any
// other empty or reversed span gives none.
std::optional<size_t> LeafAccessor::length_of_pairs(size_t start, size_t end) const {
  if (end == 0) return 0;
  if (start >= end) return std::nullopt;
  const std::optional<size_t> ks = key_start(start);
  const std::optional<size_t> ke = key_end(end - 1);
  const std::optional<size_t> vs = value_start(start);
  const std::optional<size_t> ve = value_end(end - 1);
  if (!ks || !ke || !vs || !ve || *ke < *ks || *ve < *vs) return std::nullopt;
  return (*ke - *ks) + (*ve - *vs);
}

// --- BranchAccessor ----------------------------------------------------------------------------------------

BranchAccessor::BranchAccessor(ByteView page, FixedWidth fixed_key_size)
    : page_(page), fixed_key_size_(fixed_key_size) {
  // A page too short for the count field is treated as having no keys, so the lookups by key index
  // answer none. The count is 16 bits wide, which keeps the offset sums built from it small.
  num_keys_ = page.size() >= 4 ? read_u16_le(page, 2) : 0;
  fixed_keys_ = page_layout::first_of_fitting_keys(page, fixed_key_size, 32 + 24 * num_keys_, num_keys_);
}

// A branch has 8 bytes of header, then n + 1 checksums of 16 bytes, then n + 1 page numbers of 8
// bytes, together 32 + 24n. Variable-width keys add a table of n end offsets. With n = 2 the
// checksums start at 8, the page numbers at 56, the table at 80 and the keys at 88, or at 80 for
// fixed-width keys.
size_t BranchAccessor::key_section_start() const {
  return 32 + 24 * num_keys_ + (fixed_key_size_ ? 0 : 4 * num_keys_);
}

// Gives an offset from the page start, computed for fixed widths and read from the table
// otherwise. It may lie beyond the page; key() and branch_checksum compare it with the page size.
// With two keys of width 8, key 1 ends at 80 + 16 = 96.
std::optional<size_t> BranchAccessor::key_end(size_t i) const {
  if (i >= num_keys_) return std::nullopt;
  if (fixed_key_size_) {
    const std::optional<size_t> bytes = mul(*fixed_key_size_, i + 1);
    return bytes ? add(32 + 24 * num_keys_, *bytes) : std::nullopt;
  }
  return read_u32_at(page_, 32 + 24 * num_keys_ + 4 * i);
}

// Only ends are stored, so a key starts where the one before it ends and key 0 at the start of the
// key section. One damaged table entry therefore affects two neighbouring keys.
std::optional<ByteView> BranchAccessor::key(size_t i) const {
  if (i >= num_keys_) return std::nullopt;
  const std::optional<size_t> start = i == 0 ? std::optional<size_t>(key_section_start()) : key_end(i - 1);
  const std::optional<size_t> end = key_end(i);
  if (!start || !end || !range_inside(*start, *end, page_.size())) return std::nullopt;
  return page_.subspan(*start, *end - *start);
}

// An index equal to the key count is valid, because a branch has one child more than keys. The
// page numbers follow the n + 1 checksums, hence the start at 24 + 16n.
std::optional<PageNumber> BranchAccessor::child_page(size_t i) const {
  if (i > num_keys_) return std::nullopt;
  const size_t offset = 24 + 16 * num_keys_ + 8 * i;
  if (offset + 8 > page_.size()) return std::nullopt;
  return PageNumber::from_packed(read_u64_le(page_, offset));
}

std::optional<Checksum> BranchAccessor::child_checksum(size_t i) const {
  if (i > num_keys_) return std::nullopt;
  const size_t offset = 8 + 16 * i;
  if (offset + 16 > page_.size()) return std::nullopt;
  return Checksum::from_bytes(page_.subspan(offset, 16));
}

// Keys are the last region of a branch, so the end of the last one is its used length.
std::optional<size_t> BranchAccessor::total_length() const {
  if (num_keys_ == 0) return std::nullopt;
  return key_end(num_keys_ - 1);
}

// --- RawLeafBuilder ----------------------------------------------------------------------------------------

RawLeafBuilder::RawLeafBuilder(std::span<uint8_t> page, FixedWidth fixed_key_size, FixedWidth fixed_value_size,
                               size_t num_pairs, size_t provisioned_key_bytes)
    : page_(page),
      fixed_key_size_(fixed_key_size),
      fixed_value_size_(fixed_value_size),
      num_pairs_(num_pairs),
      provisioned_key_bytes_(provisioned_key_bytes),
      header_size_(4 + (table_entry(fixed_key_size) + table_entry(fixed_value_size)) * num_pairs) {
  // The total of key bytes has to be known up front: it fixes where the values begin, so each
  // append can write its key and its value straight to their final places.
  if (num_pairs > MAX_PAGE_ENTRIES) fatal("a leaf holds at most 65535 pairs");
  check_inside(page_, 0, header_size_, "leaf page too small for its header");
  page_[0] = LEAF;
  page_[1] = 0;  // unused; written so that a page handed out uncleared before the leaf's end needs no fill
  // The count is final from the start although no pair is written yet. The page must not be read
  // as a leaf until the appends are complete.
  write_u16_le(page_, 2, static_cast<uint16_t>(num_pairs));
}

// Destroying the builder is the completeness check, so it must happen before the page is used. Too
// few pairs would leave table slots unwritten. Fewer key bytes than provisioned would leave a gap,
// while readers take the first value to start where the last key ends.
RawLeafBuilder::~RawLeafBuilder() {
  if (pairs_written_ != num_pairs_) fatal("assertion failed: self.pairs_written == self.num_pairs");
  const size_t keys_end = num_pairs_ == 0 ? header_size_ : key_end(num_pairs_ - 1);
  if (header_size_ + provisioned_key_bytes_ != keys_end) {
    fatal("assertion failed: self.provisioned_key_bytes == key bytes written");
  }
}

// Refuses pairs not appended yet, since their table slots hold no offset so far.
size_t RawLeafBuilder::key_end(size_t i) const {
  if (i >= pairs_written_) fatal("leaf builder: key end of a pair not written yet");
  if (fixed_key_size_) return header_size_ + *fixed_key_size_ * (i + 1);
  return read_u32_le(page_, 4 + 4 * i);
}

// Keys grow from the end of the header, values from the end of the provisioned key bytes. With two
// pairs, both sides variable and 5 key bytes, the header ends at 20 and values start at 25. The
// pair "ab", "xyz" fills 20 to 22 and 25 to 28; "cde", "q" then fills 22 to 25 and 28 to 29. Pairs
// keep the order of the calls; keys are not compared.
void RawLeafBuilder::append(ByteView key, ByteView value) {
  const size_t w = pairs_written_;
  if (w >= num_pairs_) fatal("leaf builder: more pairs appended than provisioned");
  if (fixed_key_size_ && key.size() != *fixed_key_size_) fatal("leaf builder: key of the wrong fixed width");
  if (fixed_value_size_ && value.size() != *fixed_value_size_) fatal("leaf builder: value of the wrong fixed width");

  const size_t key_start = w == 0 ? header_size_ : key_end(w - 1);
  const size_t key_end_offset = key_start + key.size();
  if (!fixed_key_size_) write_u32_le(page_, 4 + 4 * w, to_u32(key_end_offset, "leaf key end offset above u32"));
  copy_into(page_, key_start, key, "leaf builder: key beyond the page");
  // Keys running past their provisioned bytes would share space with the first values.
  if (key_end_offset - header_size_ > provisioned_key_bytes_) {
    fatal("assertion failed: written_key_len <= self.provisioned_key_bytes");
  }

  const size_t values_start = header_size_ + provisioned_key_bytes_;
  // The value table follows the whole key table, or sits directly at 4 when fixed-width keys need
  // none.
  const size_t value_table = 4 + (fixed_key_size_ ? 0 : 4 * num_pairs_);
  size_t value_start = values_start;
  if (w > 0) {
    value_start =
        fixed_value_size_ ? values_start + *fixed_value_size_ * w : read_u32_le(page_, value_table + 4 * (w - 1));
  }
  const size_t value_end_offset = value_start + value.size();
  if (!fixed_value_size_) {
    write_u32_le(page_, value_table + 4 * w, to_u32(value_end_offset, "leaf value end offset above u32"));
  }
  copy_into(page_, value_start, value, "leaf builder: value beyond the page");
  // Raised last, because key_end accepts a pair as soon as the counter passes it.
  pairs_written_ = w + 1;
}

// The exact used length of a leaf. Three pairs with both sides variable and 50 bytes of data need
// 4 + 24 + 50 = 78 bytes.
size_t RawLeafBuilder::required_bytes(size_t num_pairs, size_t key_and_value_bytes, FixedWidth fixed_key_size,
                                      FixedWidth fixed_value_size) {
  return 4 + (table_entry(fixed_key_size) + table_entry(fixed_value_size)) * num_pairs + key_and_value_bytes;
}

// Gives how many pairs go to the first leaf: as many as it takes to reach half the bytes, but at
// most n - 1, so neither leaf is empty. Lengths 50, 30, 40 total 120; 50 is below 60, 80 is not,
// so two pairs go first. For 10, 10, 100 the limit of n - 1 stops it at two.
size_t leaf_split_point(std::span<const size_t> pair_lengths) {
  const size_t n = pair_lengths.size();
  if (n < 2) fatal("a leaf split needs at least two pairs");
  size_t total = 0;
  for (size_t len : pair_lengths) total += len;
  size_t sum = 0;
  size_t taken = 0;
  while (taken < n - 1) {
    sum += pair_lengths[taken];
    ++taken;
    if (sum >= total / 2) break;
  }
  return taken;
}

// --- LeafMutator -------------------------------------------------------------------------------------------

LeafMutator::LeafMutator(std::span<uint8_t> page, FixedWidth fixed_key_size, FixedWidth fixed_value_size)
    : page_(page), fixed_key_size_(fixed_key_size), fixed_value_size_(fixed_value_size) {
  if (page_type(page) != LEAF) fatal("assertion failed: mem[0] == LEAF");
}

// Must be asked before insert, which is fatal when the room is missing. False does not mean damage
// alone: it also covers an empty leaf, a missing pair and a layout that would not fit. With 96
// free bytes, a 10-byte key and an 80-byte value need 98 when both sides have tables and are
// refused; with fixed-width keys they need 94 and fit.
bool LeafMutator::sufficient_insert_inplace_space(ByteView page, uint8_t page_order, size_t position, bool overwrite,
                                                  FixedWidth fixed_key_size, FixedWidth fixed_value_size, ByteView key,
                                                  ByteView value) {
  const LeafAccessor leaf(page, fixed_key_size, fixed_value_size);
  const std::optional<size_t> total = leaf.total_length();
  if (!total || *total > page.size()) return false;
  const int64_t free_bytes = static_cast<int64_t>(page.size() - *total);
  const int64_t added = static_cast<int64_t>(key.size() + value.size());
  if (overwrite) {
    const std::optional<size_t> old = leaf.length_of_pairs(position, position + 1);
    if (!old) return false;
    // An overwrite adds no table entries, so only the growth of the pair counts. Replacing a
    // 30-byte pair by one of 50 bytes needs 20 free bytes; a shorter pair gives a negative number
    // and always fits.
    return added - static_cast<int64_t>(*old) <= free_bytes;
  }
  // On a page of an order above 0 only an append is accepted; an insert before an existing pair is
  // refused even when there is room.
  if (page_order > 0 && position < leaf.num_pairs()) return false;
  const int64_t tables = static_cast<int64_t>(table_entry(fixed_key_size) + table_entry(fixed_value_size));
  return added + tables <= free_bytes;
}

// For an overwrite i names the pair to change, and the key is checked for its width but not
// written. For a new pair i is the position it takes, with the pair count meaning an append.
void LeafMutator::insert(size_t i, bool overwrite, ByteView key, ByteView value) {
  if (fixed_key_size_ && key.size() != *fixed_key_size_) fatal("leaf mutator: key of the wrong fixed width");
  if (fixed_value_size_ && value.size() != *fixed_value_size_) fatal("leaf mutator: value of the wrong fixed width");
  if (overwrite) {
    overwrite_value(i, value);
  } else {
    insert_new(i, key, value);
  }
}

// Opens gaps for two table entries, the key and the value, then corrects the shifted offsets.
// Positions are read into locals first, because the view describes the old layout and is no longer
// valid once the blocks have moved. The caller picks i so that key order is kept; it is not
// verified here.
void LeafMutator::insert_new(size_t i, ByteView key, ByteView value) {
  const LeafAccessor leaf = view();
  const size_t n = leaf.num_pairs();
  if (i > n) fatal("leaf mutator: insert position beyond the pairs");
  if (n + 1 > MAX_PAGE_ENTRIES) fatal("a leaf holds at most 65535 pairs");
  const size_t J = table_entry(fixed_key_size_);
  const size_t K = table_entry(fixed_value_size_);
  const size_t H = leaf.header_size();
  const size_t kl = key.size();
  const size_t vl = value.size();
  const size_t keys_end = n == 0 ? H : leaf.key_end(n - 1).value();
  const size_t total = n == 0 ? H : leaf.total_length().value();
  // An append has no pair at i to ask, so the new key goes after the last key and the new value
  // after the last value.
  const size_t key_at = i < n ? leaf.key_start(i).value() : keys_end;
  const size_t value_at = i < n ? leaf.value_start(i).value() : total;
  if (total + J + K + kl + vl > page_.size()) fatal("leaf mutator: in-place insert without room");

  // Every region moves right by the new bytes before it; the farthest goes first.
  const int64_t t = static_cast<int64_t>(J + K);
  // Take two pairs with 3-byte keys and 5-byte values, tables on both sides, and insert a 2-byte
  // key and 4-byte value at i = 1. The header ends at 20, keys at 26, values at 36. Key 0 moves
  // from 20 to 28, key 1 from 23 to 33, value 0 from 26 to 36 and value 1 from 31 to 45. That
  // leaves 31 to 33 for the new key and 41 to 45 for the new value, and the leaf ends at 50.
  const MovedBlock blocks[] = {
      {4 + J * i, 4 + J * n, static_cast<int64_t>(J)},
      {4 + J * n, 4 + J * n + K * i, static_cast<int64_t>(J)},
      {4 + J * n + K * i, H, t},
      {H, key_at, t},
      {key_at, keys_end, t + static_cast<int64_t>(kl)},
      {keys_end, value_at, t + static_cast<int64_t>(kl)},
      {value_at, total, t + static_cast<int64_t>(kl + vl)},
  };
  // Going from the front instead would overwrite the start of the next block before it had been
  // moved.
  for (size_t b = std::size(blocks); b-- > 0;) move_block(page_, blocks[b]);

  const size_t n2 = n + 1;
  if (J) {
    for (size_t j = 0; j < n2; ++j) {
      // Old entries still hold the old offsets, now in their new slots. Keys before i moved by the
      // table growth alone, later ones also by the new key: in the example 23 becomes 31 and 26
      // becomes 36. Slot i holds leftover bytes and is written separately below.
      if (j != i) add_to_u32(page_, 4 + 4 * j, j < i ? t : t + static_cast<int64_t>(kl));
    }
    write_u32_le(page_, 4 + 4 * i, to_u32(key_at + J + K + kl, "leaf key end offset above u32"));
  }
  if (K) {
    const size_t table = 4 + J * n2;
    for (size_t j = 0; j < n2; ++j) {
      // Every value lies behind the new key, so each end grows by kl; those after i grow by the
      // new value as well. In the example 31 becomes 41 and 36 becomes 50.
      if (j != i) add_to_u32(page_, table + 4 * j, t + static_cast<int64_t>(j < i ? kl : kl + vl));
    }
    write_u32_le(page_, table + 4 * i, to_u32(value_at + J + K + kl + vl, "leaf value end offset above u32"));
  }
  copy_into(page_, key_at + J + K, key, "leaf mutator: key beyond the page");
  copy_into(page_, value_at + J + K + kl, value, "leaf mutator: value beyond the page");
  write_u16_le(page_, 2, static_cast<uint16_t>(n2));
}

// Keys and header stay in place; only the values behind pair i move. For a fixed value width the
// change in length is 0, because insert has already checked the width, and there is no table to
// correct.
void LeafMutator::overwrite_value(size_t i, ByteView value) {
  const LeafAccessor leaf = view();
  const size_t n = leaf.num_pairs();
  const std::optional<EntryRanges> r = leaf.entry_ranges(i);
  const std::optional<size_t> total = leaf.total_length();
  if (!r || !total) fatal("leaf mutator: overwrite of a pair that is not in the page");
  const int64_t delta = static_cast<int64_t>(value.size()) - static_cast<int64_t>(r->value_end - r->value_start);
  if (static_cast<int64_t>(*total) + delta > static_cast<int64_t>(page_.size())) {
    fatal("leaf mutator: in-place overwrite without room");
  }
  // The tail has to move before the copy: a longer value would otherwise overwrite the start of
  // the next one.
  move_block(page_, MovedBlock{r->value_end, *total, delta});
  copy_into(page_, r->value_start, value, "leaf mutator: value beyond the page");
  if (!fixed_value_size_) {
    const size_t table = 4 + (fixed_key_size_ ? 0 : 4 * n);
    // The changed value's own end shifts too, so the loop starts at i. Going from 5 to 8 bytes
    // adds 3 to this end and to each later one.
    for (size_t j = i; j < n; ++j) add_to_u32(page_, table + 4 * j, delta);
  }
}

// Closes the gaps in both tables, the keys and the values, the reverse of insert_new. The last
// remaining pair cannot be removed, since a leaf with no pairs counts as corrupted. Bytes behind
// the new end keep their old content; leaf_checksum does not cover them.
void LeafMutator::remove(size_t i) {
  const LeafAccessor leaf = view();
  const size_t n = leaf.num_pairs();
  if (i >= n) fatal("assertion failed: i < num_pairs");
  if (n <= 1) fatal("assertion failed: num_pairs > 1");
  const std::optional<EntryRanges> r = leaf.entry_ranges(i);
  const std::optional<size_t> keys_end = leaf.key_end(n - 1);
  const std::optional<size_t> total = leaf.total_length();
  if (!r || !keys_end || !total) fatal("leaf mutator: removal of a pair that is not in the page");
  const size_t J = table_entry(fixed_key_size_);
  const size_t K = table_entry(fixed_value_size_);
  const size_t H = leaf.header_size();
  const size_t kl = r->key_end - r->key_start;
  const size_t vl = r->value_end - r->value_start;

  // Every region moves left by the removed bytes before it; the nearest goes first.
  const int64_t t = -static_cast<int64_t>(J + K);
  // Removing pair 1 from the three-pair leaf of the insert_new example, with its header end at 28,
  // moves key 0 back from 28 to 20, key 2 from 33 to 23, value 0 from 36 to 26 and value 2 from 45
  // to 31. The leaf ends at 36 again.
  const MovedBlock blocks[] = {
      {4 + J * (i + 1), 4 + J * n, -static_cast<int64_t>(J)},
      {4 + J * n, 4 + J * n + K * i, -static_cast<int64_t>(J)},
      {4 + J * n + K * (i + 1), H, t},
      {H, r->key_start, t},
      {r->key_end, *keys_end, t - static_cast<int64_t>(kl)},
      {*keys_end, r->value_start, t - static_cast<int64_t>(kl)},
      {r->value_end, *total, t - static_cast<int64_t>(kl + vl)},
  };
  for (const MovedBlock& b : blocks) move_block(page_, b);

  const size_t n2 = n - 1;
  if (J) {
    // The tables have already closed up, so slot j at or after i now holds the entry of old pair j
    // + 1, which also loses the removed key's length.
    for (size_t j = 0; j < n2; ++j) add_to_u32(page_, 4 + 4 * j, j < i ? t : t - static_cast<int64_t>(kl));
  }
  if (K) {
    const size_t table = 4 + J * n2;
    for (size_t j = 0; j < n2; ++j) {
      add_to_u32(page_, table + 4 * j, t - static_cast<int64_t>(j < i ? kl : kl + vl));
    }
  }
  write_u16_le(page_, 2, static_cast<uint16_t>(n2));
}

// Changes the stored offset alone and moves no bytes; the caller has to keep the offsets
// consistent with the data and with each other. Fixed-width keys have no stored offset, so nothing
// happens.
void LeafMutator::update_key_end(size_t i, int64_t delta) {
  if (fixed_key_size_) return;
  const size_t n = view().num_pairs();
  if (i >= n) fatal("leaf mutator: key end of a pair beyond the leaf");
  add_to_u32(page_, 4 + 4 * i, delta);
}

// As update_key_end, for values. The pair count is needed to find the table, which begins after
// the key table.
void LeafMutator::update_value_end(size_t i, int64_t delta) {
  if (fixed_value_size_) return;
  const size_t n = view().num_pairs();
  if (i >= n) fatal("leaf mutator: value end of a pair beyond the leaf");
  add_to_u32(page_, 4 + (fixed_key_size_ ? 0 : 4 * n) + 4 * i, delta);
}

// --- RawBranchBuilder, BranchMutator -----------------------------------------------------------------------

RawBranchBuilder::RawBranchBuilder(std::span<uint8_t> page, FixedWidth fixed_key_size, size_t num_keys)
    : page_(page), fixed_key_size_(fixed_key_size), num_keys_(num_keys) {
  // A branch with no keys is reported as corrupted when read, so one is not built.
  if (num_keys == 0) fatal("assertion failed: num_keys > 0");
  if (num_keys > MAX_PAGE_ENTRIES) fatal("a branch holds at most 65535 keys");
  check_inside(page_, 0, 32 + 24 * num_keys, "branch page too small for its children");
  // Byte 1 and bytes 4 to 7 are not written by this builder, yet branch_checksum hashes them. They
  // must hold their final content when the page is handed in.
  page_[0] = BRANCH;
  write_u16_le(page_, 2, static_cast<uint16_t>(num_keys));
}

RawBranchBuilder::~RawBranchBuilder() {
  if (keys_written_ != num_keys_) fatal("assertion failed: self.keys_written == self.num_keys");
}

// Child 0 has no key of its own, so it is written apart from the keyed ones. The key counter does
// not track this call; the caller must make it for each branch.
void RawBranchBuilder::write_first_page(PageNumber page, Checksum checksum) {
  copy_into(page_, 8, checksum.to_bytes(), "branch builder: child beyond the page");
  write_u64_le(page_, 24 + 16 * num_keys_, page.to_packed());
}

// Key k stands between child k and child k + 1, so each call also writes child k + 1. With n = 2,
// k = 1 and 8-byte keys, the checksum goes to 40, the page number to 72 and the key to 88. Calls
// must come in order, as a variable-width key starts at the end stored by the call before.
void RawBranchBuilder::write_nth_key(ByteView key, PageNumber page, Checksum checksum, size_t k) {
  if (k >= num_keys_) fatal("assertion failed: n < self.num_keys");
  if (k != keys_written_) fatal("branch builder: keys written out of order");
  keys_written_ = k + 1;
  const size_t n = num_keys_;
  copy_into(page_, 8 + 16 * (k + 1), checksum.to_bytes(), "branch builder: child beyond the page");
  write_u64_le(page_, 24 + 16 * n + 8 * (k + 1), page.to_packed());
  size_t start = 0;
  if (fixed_key_size_) {
    if (key.size() != *fixed_key_size_) fatal("branch builder: key of the wrong fixed width");
    start = 32 + 24 * n + k * *fixed_key_size_;
  } else {
    start = k == 0 ? 32 + 28 * n : read_u32_le(page_, 32 + 24 * n + 4 * (k - 1));
    check_inside(page_, 32 + 24 * n + 4 * k, 4, "branch builder: key offset beyond the page");
    write_u32_le(page_, 32 + 24 * n + 4 * k, to_u32(start + key.size(), "branch key end offset above u32"));
  }
  copy_into(page_, start, key, "branch builder: key beyond the page");
}

// Two variable-width keys of 10 bytes together need 32 + 56 + 10 = 98 bytes, their three children
// included.
size_t RawBranchBuilder::required_bytes(size_t num_keys, size_t key_bytes, FixedWidth fixed_key_size) {
  return 32 + (24 + table_entry(fixed_key_size)) * num_keys + key_bytes;
}

// No key width is needed: the child slots lie before the keys, and their place depends on the key
// count alone.
BranchMutator::BranchMutator(std::span<uint8_t> page) : page_(page) {
  if (page_type(page) != BRANCH || page.size() < 4) fatal("assertion failed: mem[0] == BRANCH");
}

// Page number and checksum are replaced together, as a reader checks the child against the
// checksum beside it. The branch keeps its length, but its own checksum changes, so whatever
// records that must be updated as well.
void BranchMutator::write_child_page(size_t i, PageNumber page, Checksum checksum) {
  const size_t n = read_u16_le(page_, 2);
  if (i > n) fatal("branch mutator: child index beyond the branch");
  copy_into(page_, 8 + 16 * i, checksum.to_bytes(), "branch mutator: child beyond the page");
  check_inside(page_, 24 + 16 * n + 8 * i, 8, "branch mutator: child beyond the page");
  write_u64_le(page_, 24 + 16 * n + 8 * i, page.to_packed());
}

// --- LeafBuilder -------------------------------------------------------------------------------------------

LeafBuilder::LeafBuilder(PageManager& mem, GuardedPageTracker& allocated_pages, size_t capacity,
                         FixedWidth fixed_key_size, FixedWidth fixed_value_size)
    : mem_(mem),
      allocated_pages_(allocated_pages),
      fixed_key_size_(fixed_key_size),
      fixed_value_size_(fixed_value_size) {
  pairs_.reserve(capacity);
}

// Pairs are written to the leaf in the order they are pushed; callers push them in key order. The
// running totals let should_split answer without a pass over the pairs.
void LeafBuilder::push(ByteView key, ByteView value) {
  pairs_.emplace_back(key, value);
  total_key_bytes_ += key.size();
  total_value_bytes_ += value.size();
}

// With no exception, the whole leaf is taken over. The page number serves only the error text. If
// an offset is damaged, the pairs before it have already been pushed, so the builder should be
// given up after an error.
Result<void, StorageError> LeafBuilder::push_all_except(const LeafAccessor& leaf, std::optional<size_t> except,
                                                        PageNumber page) {
  for (size_t i = 0; i < leaf.num_pairs(); ++i) {
    if (except && *except == i) continue;
    const auto pair = leaf.entry(i);
    if (!pair) {
      return err(btree_base::corrupted_leaf(page, "Offsets of pair " + std::to_string(i) + " lie outside the page"));
    }
    push(pair->first, pair->second);
  }
  return {};
}

// A single pair cannot be divided, so it is kept in one leaf even when it needs more than the
// basic page size; write_leaf then asks for the larger size.
bool LeafBuilder::should_split() const {
  const size_t required = RawLeafBuilder::required_bytes(pairs_.size(), total_key_bytes_ + total_value_bytes_,
                                                         fixed_key_size_, fixed_value_size_);
  return required > mem_.get_page_size() && pairs_.size() > 1;
}

// Writes the pairs from begin up to but not including end. It takes the tracker itself and no
// lock, so the caller must already hold the lock. Key bytes are summed beforehand because the raw
// builder needs them to place the values.
Result<WritablePage, StorageError> LeafBuilder::write_leaf(PageTracker& tracker, size_t begin, size_t end) {
  size_t key_bytes = 0;
  size_t value_bytes = 0;
  for (size_t i = begin; i < end; ++i) {
    key_bytes += pairs_[i].first.size();
    value_bytes += pairs_[i].second.size();
  }
  const size_t n = end - begin;
  if (n > MAX_PAGE_ENTRIES) fatal("a leaf holds at most 65535 pairs");
  const size_t size = RawLeafBuilder::required_bytes(n, key_bytes + value_bytes, fixed_key_size_, fixed_value_size_);
  // The builder writes every byte of the leaf up to its end: only the rest of the page is cleared.
  TOLV_TRY_ASSIGN(WritablePage page, mem_.allocate(size, tracker, size));
  {
    // The inner block ends the raw builder, and with it runs its final checks, before the page is
    // returned.
    RawLeafBuilder builder(page.memory_mut(), fixed_key_size_, fixed_value_size_, n, key_bytes);
    for (size_t i = begin; i < end; ++i) builder.append(pairs_[i].first, pairs_[i].second);
  }
  return page;
}

Result<WritablePage, StorageError> LeafBuilder::build() {
  auto lock = allocated_pages_.mutex.lock();
  return write_leaf(allocated_pages_.tracker, 0, pairs_.size());
}

// Both halves are allocated under a single hold of the lock. The separator returned between them
// is the largest key of the first leaf, and it stays stored in that leaf too. At least two pairs
// are needed, which should_split guarantees when it answers true.
Result<LeafSplit, StorageError> LeafBuilder::build_split() {
  std::vector<size_t> lengths;
  lengths.reserve(pairs_.size());
  for (const auto& [key, value] : pairs_) lengths.push_back(key.size() + value.size());
  const size_t division = leaf_split_point(lengths);
  auto lock = allocated_pages_.mutex.lock();
  TOLV_TRY_ASSIGN(WritablePage first, write_leaf(allocated_pages_.tracker, 0, division));
  TOLV_TRY_ASSIGN(WritablePage second, write_leaf(allocated_pages_.tracker, division, pairs_.size()));
  return PageSplit{std::move(first), pairs_[division - 1].first, std::move(second)};
}

// --- BranchBuilder -----------------------------------------------------------------------------------------

BranchBuilder::BranchBuilder(PageManager& mem, GuardedPageTracker& allocated_pages, size_t child_capacity,
                             FixedWidth fixed_key_size)
    : mem_(mem), allocated_pages_(allocated_pages), fixed_key_size_(fixed_key_size) {
  // Without this test, child_capacity - 1 below would wrap to a huge reservation.
  if (child_capacity == 0) fatal("a branch builder needs room for a child");
  children_.reserve(child_capacity);
  keys_.reserve(child_capacity - 1);
}

// Children and keys are pushed independently and matched by position: key i separates child i from
// child i + 1. The builds insist on exactly one child more than keys.
void BranchBuilder::push_child(PageNumber page, Checksum checksum) {
  children_.emplace_back(page, checksum);
}

void BranchBuilder::push_key(ByteView key) {
  keys_.push_back(key);
  total_key_bytes_ += key.size();
}

// Takes over the n + 1 children, then the n keys. As in push_all_except, an error leaves the part
// read so far in the builder.
Result<void, StorageError> BranchBuilder::push_all(const BranchAccessor& branch, PageNumber page) {
  for (size_t i = 0; i <= branch.num_keys(); ++i) {
    TOLV_TRY_ASSIGN(const PageNumber child, btree_base::checked_child_page(branch, i, page));
    TOLV_TRY_ASSIGN(const Checksum checksum, btree_base::checked_child_checksum(branch, i, page));
    push_child(child, checksum);
  }
  for (size_t i = 0; i < branch.num_keys(); ++i) {
    const std::optional<ByteView> key = branch.key(i);
    if (!key) return err(btree_base::corrupted_branch(page, "Key " + std::to_string(i) + " lies outside the page"));
    push_key(*key);
  }
  return {};
}

// Swaps the child in place and leaves the keys alone, so the new child must cover the same key
// range.
void BranchBuilder::replace_child(size_t i, PageNumber page, Checksum checksum) {
  if (i >= children_.size()) fatal("branch builder: replaced child beyond the children");
  children_[i] = {page, checksum};
}

// Three keys are the least that can be split: one moves out as the separator and each half needs
// one of its own. A branch with fewer keys stays whole and may need a page above the basic size.
bool BranchBuilder::should_split() const {
  const size_t required = RawBranchBuilder::required_bytes(keys_.size(), total_key_bytes_, fixed_key_size_);
  return required > mem_.get_page_size() && keys_.size() >= 3;
}

// Keys from first_key up to but not including end_key come with the children first_key to end_key,
// the last one included. Keys 3 and 4 thus take children 3, 4 and 5. As with write_leaf, the
// caller holds the lock.
Result<WritablePage, StorageError> BranchBuilder::write_branch(PageTracker& tracker, size_t first_key, size_t end_key) {
  size_t key_bytes = 0;
  for (size_t i = first_key; i < end_key; ++i) key_bytes += keys_[i].size();
  const size_t n = end_key - first_key;
  if (n == 0) fatal("assertion failed: num_keys > 0");
  if (n > MAX_PAGE_ENTRIES) fatal("a branch holds at most 65535 keys");
  TOLV_TRY_ASSIGN(WritablePage page,
                  mem_.allocate(RawBranchBuilder::required_bytes(n, key_bytes, fixed_key_size_), tracker));
  {
    RawBranchBuilder builder(page.memory_mut(), fixed_key_size_, n);
    builder.write_first_page(children_[first_key].first, children_[first_key].second);
    for (size_t i = first_key; i < end_key; ++i) {
      builder.write_nth_key(keys_[i], children_[i + 1].first, children_[i + 1].second, i - first_key);
    }
  }
  return page;
}

Result<WritablePage, StorageError> BranchBuilder::build() {
  if (children_.size() != keys_.size() + 1) fatal("assertion failed: self.children.len() == self.keys.len() + 1");
  auto lock = allocated_pages_.mutex.lock();
  return write_branch(allocated_pages_.tracker, 0, keys_.size());
}

// Unlike a leaf split, the separator is stored in neither half. With five keys the division is 2:
// the first branch gets keys 0 and 1 with children 0 to 2, key 2 is returned, and the second gets
// keys 3 and 4 with children 3 to 5.
Result<BranchSplit, StorageError> BranchBuilder::build_split() {
  if (children_.size() != keys_.size() + 1) fatal("assertion failed: self.children.len() == self.keys.len() + 1");
  if (keys_.size() < 3) fatal("assertion failed: self.keys.len() >= 3");
  const size_t division = keys_.size() / 2;
  auto lock = allocated_pages_.mutex.lock();
  TOLV_TRY_ASSIGN(WritablePage first, write_branch(allocated_pages_.tracker, 0, division));
  TOLV_TRY_ASSIGN(WritablePage second, write_branch(allocated_pages_.tracker, division + 1, keys_.size()));
  return PageSplit{std::move(first), keys_[division], std::move(second)};
}

// --- GuardedBytes ------------------------------------------------------------------------------------------

GuardedBytes::GuardedBytes(GuardPage page, size_t offset, size_t len, std::optional<RemoveEntryOnDrop> on_drop,
                           FixedWidth fixed_value_size)
    : page_(std::move(page)), offset_(offset), len_(len), on_drop_(on_drop), fixed_value_size_(fixed_value_size) {
  // The range is checked once here, against the bytes the guard actually holds, with the same
  // overflow-free comparison as check_inside.
  const size_t size = page_bytes().size();
  if (offset > size || size - offset < len) outside_its_page();
  if (on_drop_ && !std::holds_alternative<WritablePage>(page_)) {
    fatal("access guard: only a writable page can remove its entry on release");
  }
}

void GuardedBytes::outside_its_page() {
  fatal("access guard over a range outside its page");
}

// The guard's own pending removal is carried out first, while it still holds the page. Taking the
// order out of the source makes sure the entry is removed once, not again when the source is
// destroyed.
GuardedBytes& GuardedBytes::operator=(GuardedBytes&& other) noexcept {
  if (this != &other) {
    drop();
    page_ = std::move(other.page_);
    offset_ = other.offset_;
    len_ = other.len_;
    on_drop_ = std::exchange(other.on_drop_, std::nullopt);
    fixed_value_size_ = other.fixed_value_size_;
  }
  return *this;
}

// The view points into what the guard holds and is valid only while that stays in place. A null
// page buffer reads as empty, so a range over it can only be offset 0 with length 0.
ByteView GuardedBytes::other_page_bytes() const {
  struct Visitor {
    ByteView operator()(const PageHandle& p) const { return p.memory(); }
    ByteView operator()(const WritablePage& p) const { return p.memory(); }
    ByteView operator()(const std::vector<uint8_t>& v) const { return v; }
    ByteView operator()(const PageBuffer& b) const { return b ? ByteView(*b) : ByteView(); }
  };
  return std::visit(Visitor{}, page_);
}

// Carries out a pending removal, if there is one. The order is cleared first, so a second call
// does nothing. The leaf must hold at least two pairs, as LeafMutator::remove demands. Afterwards
// the guard's range no longer describes the entry, because the bytes behind it have moved.
void GuardedBytes::drop() {
  if (!on_drop_) return;
  const RemoveEntryOnDrop order = *on_drop_;
  on_drop_.reset();
  WritablePage* page = std::get_if<WritablePage>(&page_);
  if (page == nullptr) fatal("access guard: removal order on a page that is not writable");
  // An in-place edit must never change bytes that another holder still reads.
  if (page->buffer().use_count() != 1) fatal("access guard: removal from a leaf that another holder shares");
  if (page_type(page->memory()) != LEAF) fatal("access guard: removal order on a page that is not a leaf");
  LeafMutator(page->memory_mut(), order.fixed_key_size, fixed_value_size_).remove(order.position);
}

// --- checksums and checked access --------------------------------------------------------------------------

namespace btree_base {

StorageError corrupted_leaf(PageNumber page_number, std::string_view detail) {
  return StorageError::corrupted("Leaf page " + page_number.to_string() + " corrupted. " + std::string(detail));
}

StorageError corrupted_branch(PageNumber page_number, std::string_view detail) {
  return StorageError::corrupted("Branch page " + page_number.to_string() + " corrupted. " + std::string(detail));
}

StorageError corrupted_page(PageNumber page_number, std::string_view detail) {
  return StorageError::corrupted("Page " + page_number.to_string() + " corrupted. " + std::string(detail));
}

// Hashes from the page start to the end of the last value, so leftover bytes after that do not
// affect the result. Only that last offset is checked; the ones in between are covered by the hash
// and tested when an entry is read.
Result<Checksum, StorageError> leaf_checksum(ByteView page, PageNumber page_number, FixedWidth fixed_key_size,
                                             FixedWidth fixed_value_size) {
  const LeafAccessor leaf(page, fixed_key_size, fixed_value_size);
  const size_t n = leaf.num_pairs();
  if (n == 0) return err(corrupted_leaf(page_number, "Number of pairs is zero"));
  const std::optional<size_t> last = leaf.value_end(n - 1);
  if (!last) return err(corrupted_leaf(page_number, "Couldn't find offset for pair " + std::to_string(n - 1)));
  if (*last > page.size()) {
    return err(corrupted_leaf(
        page_number, "Last offset " + std::to_string(*last) + " beyond end of data " + std::to_string(page.size())));
  }
  return xxh3::hash128_with_seed(page.first(*last), 0);
}

// The hashed part includes the children's page numbers and checksums. A change in any page below
// therefore has to be carried up through each branch above it to the root.
Result<Checksum, StorageError> branch_checksum(ByteView page, PageNumber page_number, FixedWidth fixed_key_size) {
  const BranchAccessor branch(page, fixed_key_size);
  const size_t n = branch.num_keys();
  if (n == 0) return err(corrupted_branch(page_number, "Number of keys is zero"));
  const std::optional<size_t> last = branch.key_end(n - 1);
  if (!last) return err(corrupted_branch(page_number, "Can't find offset for key " + std::to_string(n - 1)));
  if (*last > page.size()) {
    return err(corrupted_branch(
        page_number, "Last offset " + std::to_string(*last) + " beyond end of data " + std::to_string(page.size())));
  }
  return xxh3::hash128_with_seed(page.first(*last), 0);
}

// The header check comes first: it leaves LEAF and BRANCH as the only types and proves the page
// has at least 4 bytes, so page[0] can be read.
Result<Checksum, StorageError> page_checksum(ByteView page, PageNumber page_number, FixedWidth fixed_key_size,
                                             FixedWidth fixed_value_size) {
  TOLV_TRY(check_page_header(page, page_number));
  if (page[0] == LEAF) return leaf_checksum(page, page_number, fixed_key_size, fixed_value_size);
  return branch_checksum(page, page_number, fixed_key_size);
}

namespace {

// A page whose layout is too damaged to find its end returns that error; the mismatch text is for
// pages that could be hashed.
Result<void, StorageError> expect_checksum(ByteView page, PageNumber page_number, Checksum expected,
                                           FixedWidth fixed_key_size, FixedWidth fixed_value_size) {
  TOLV_TRY_ASSIGN(const Checksum actual, page_checksum(page, page_number, fixed_key_size, fixed_value_size));
  if (actual != expected) return err(corrupted_page(page_number, "Checksum mismatch"));
  return {};
}

}  // namespace

Result<void, StorageError> ChecksumCheck::check(std::span<const uint8_t> bytes) const {
  return expect_checksum(bytes, page_, expected_, fixed_key_size_, fixed_value_size_);
}

// Finds a leaf's used length from its first bytes, where head is a prefix of a page of len bytes.
// The whole header must lie in head, but the data need not. None means the end cannot be told from
// this prefix, a branch included, and is not an error. With two pairs, key ends 23 and 26 and
// value ends 31 and 36, the result is 36.
std::optional<uint64_t> well_formed_leaf_end(ByteView head, uint64_t len, FixedWidth fixed_key_size,
                                             FixedWidth fixed_value_size) {
  if (head.size() < 4 || head.size() > len || page_type(head) != LEAF) return std::nullopt;
  const uint64_t n = read_u16_le(head, 2);
  if (n == 0) return std::nullopt;
  const uint64_t key_table = fixed_key_size ? 0 : 4 * n;
  const uint64_t value_table = fixed_value_size ? 0 : 4 * n;
  const uint64_t header = 4 + key_table + value_table;
  if (header > head.size()) return std::nullopt;
  // From here on end stays at or below len, so len - end cannot wrap. Both sides advance it, which
  // is why keys must be processed before values.
  uint64_t end = header;
  // One side's n entries: fixed-width ones back to back, or end offsets from the table at `table`.
  auto side = [&](FixedWidth width, size_t table) {
    if (width) {
      // The width is compared with len first to bound the product with n, which is at most 65535.
      if (*width > len || n * *width > len - end) return false;
      end += n * *width;
      return true;
    }
    for (uint64_t i = 0; i < n; ++i) {
      const uint64_t e = read_u32_le(head, table + 4 * i);
      // Ends may repeat, for an empty key or value, but must not go back or pass the page end.
      if (e < end || e > len) return false;
      end = e;
    }
    return true;
  };
  if (!side(fixed_key_size, 4) || !side(fixed_value_size, 4 + key_table)) return std::nullopt;
  return end;
}

std::optional<uint64_t> ChildChecksumCheck::used_length(std::span<const uint8_t> head, uint64_t len) const {
  return well_formed_leaf_end(head, len, branch_.fixed_key_size(), fixed_value_size_);
}

// The expected checksum is read from the parent at the time of the check, so the parent's page
// must stay alive until the child has been fetched. A slot outside the parent is reported against
// the child.
Result<void, StorageError> ChildChecksumCheck::check(std::span<const uint8_t> bytes) const {
  const std::optional<Checksum> expected = branch_.child_checksum(index_);
  if (!expected) return err(corrupted_page(child_, "Checksum lies outside its parent branch"));
  return expect_checksum(bytes, child_, *expected, branch_.fixed_key_size(), fixed_value_size_);
}

Result<Checksum, StorageError> leaf_checksum(const PageHandle& page, FixedWidth fixed_key_size,
                                             FixedWidth fixed_value_size) {
  return leaf_checksum(page.memory(), page.get_page_number(), fixed_key_size, fixed_value_size);
}
Result<Checksum, StorageError> leaf_checksum(const WritablePage& page, FixedWidth fixed_key_size,
                                             FixedWidth fixed_value_size) {
  return leaf_checksum(page.memory(), page.get_page_number(), fixed_key_size, fixed_value_size);
}
Result<Checksum, StorageError> branch_checksum(const PageHandle& page, FixedWidth fixed_key_size) {
  return branch_checksum(page.memory(), page.get_page_number(), fixed_key_size);
}
Result<Checksum, StorageError> branch_checksum(const WritablePage& page, FixedWidth fixed_key_size) {
  return branch_checksum(page.memory(), page.get_page_number(), fixed_key_size);
}

// Looks at type and count alone; offsets are left to the checked accessors. A page shorter than 4
// bytes gets a count of zero and is rejected whatever its type.
Result<void, StorageError> check_page_header(ByteView page, PageNumber page_number) {
  const uint8_t type = page_type(page);
  const size_t count = page.size() >= 4 ? read_u16_le(page, 2) : 0;
  if (type == LEAF) {
    if (count == 0) return err(corrupted_leaf(page_number, "Number of pairs is zero"));
    return {};
  }
  if (type == BRANCH) {
    if (count == 0) return err(corrupted_branch(page_number, "Number of keys is zero"));
    return {};
  }
  return err(corrupted_page(page_number, "Unknown page type " + std::to_string(type)));
}

// Gives the caller offsets it can cut from the page without further tests, or an error that names
// the page and the pair.
Result<EntryRanges, StorageError> checked_entry_ranges(const LeafAccessor& leaf, size_t i, PageNumber page_number) {
  const std::optional<EntryRanges> r = leaf.entry_ranges(i);
  if (!r) return err(corrupted_leaf(page_number, "Offsets of pair " + std::to_string(i) + " lie outside the page"));
  return *r;
}

// Index i runs up to and including the key count, as for BranchAccessor::child_page. The page
// number found is not checked against the file here.
Result<PageNumber, StorageError> checked_child_page(const BranchAccessor& branch, size_t i, PageNumber page_number) {
  const std::optional<PageNumber> child = branch.child_page(i);
  if (!child) return err(corrupted_branch(page_number, "Child " + std::to_string(i) + " lies outside the page"));
  return *child;
}

Result<Checksum, StorageError> checked_child_checksum(const BranchAccessor& branch, size_t i, PageNumber page_number) {
  const std::optional<Checksum> checksum = branch.child_checksum(i);
  if (!checksum) return err(corrupted_branch(page_number, "Child " + std::to_string(i) + " lies outside the page"));
  return *checksum;
}

}  // namespace btree_base

}  // namespace tolv
