// Leaf and branch pages of the engine's B-trees: their byte formats (part of the chain.db file format),
// read views, builders, in-place editors and page checksums.
//
// Leaf page (little-endian; n pairs; end offsets are absolute and exclusive):
//   0: type 1 | 1: unused | 2..4: n (u16) | key end table, u32 each (variable-width keys only)
//   | value end table, u32 each (variable-width values only) | keys back to back | values back to back.
// Branch page (n keys, n + 1 children):
//   0: type 2 | 1: unused | 2..4: n (u16) | 4..8: unused | child checksums, 16 bytes each, at 8
//   | packed child page numbers, 8 bytes each, at 24 + 16n | key end table at 32 + 24n (variable-width
//   keys only) | keys back to back.
//
// The page code knows a tree only through its two widths (FixedWidth, none for variable width) and,
// where it searches, the key order. Page bytes come from the file: every read view checks counts,
// offsets and lengths against the page and answers none where a page breaks its format; the checked
// helpers turn that into StorageError::Corrupted naming the page. Builders and editors work only on
// pages of the running write transaction and treat a broken format as an internal invariant.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tolv/src/error.h"
#include "tolv/src/poison_mutex.h"
#include "tolv/src/result.h"
#include "tolv/src/tree_store/page_store/base.h"
#include "tolv/src/tree_store/page_store/cached_file.h"
#include "tolv/src/tree_store/page_store/page_manager.h"
#include "tolv/src/types.h"

namespace tolv {

inline constexpr uint8_t LEAF = 1;
inline constexpr uint8_t BRANCH = 2;

// The most pairs of a leaf and keys of a branch: the count is a u16.
inline constexpr size_t MAX_PAGE_ENTRIES = 65535;

// The type byte of a page, or 0 for a page without bytes.
inline uint8_t page_type(ByteView page) {
  return page.empty() ? 0 : page[0];
}

// The order of two encoded keys of type K as TypeDescription<K>::compare gives it, for searches. Byte
// arrays of their width compare eight bytes at a time, inline; any other length takes the type's own order.
// Also a function object, so that a search templated on it compares inline.
template <class K>
struct KeyOrder {
  static std::strong_ordering compare(ByteView a, ByteView b) { return TypeDescription<K>::compare(a, b); }
  std::strong_ordering operator()(ByteView a, ByteView b) const { return compare(a, b); }
};

// The bytes [p, p + 8) as a big-endian number: numbers compare as the bytes do, unsigned, in order.
inline uint64_t load_big_endian_u64(const uint8_t* p) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

template <size_t N>
struct KeyOrder<std::array<uint8_t, N>> {
  static std::strong_ordering compare(ByteView a, ByteView b) {
    if (a.size() != N || b.size() != N) return TypeDescription<std::array<uint8_t, N>>::compare(a, b);
    size_t i = 0;
    for (; i + 8 <= N; i += 8) {
      const uint64_t x = load_big_endian_u64(a.data() + i);
      const uint64_t y = load_big_endian_u64(b.data() + i);
      if (x != y) return x < y ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    for (; i < N; ++i) {
      if (a[i] != b[i]) return a[i] < b[i] ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    return std::strong_ordering::equal;
  }
  std::strong_ordering operator()(ByteView a, ByteView b) const { return compare(a, b); }
};

// Whether a page keeps what every stored page keeps (check_page_header answers without an error).
inline bool page_header_ok(ByteView page) {
  if (page.size() < 4 || (page[0] != LEAF && page[0] != BRANCH)) return false;
  return (page[2] | page[3]) != 0;
}

// Where a key sits in a sorted run: the index of the equal key (found), or the index it would be
// inserted at (the number of smaller keys).
struct SearchPosition {
  size_t index = 0;
  bool found = false;
  bool operator==(const SearchPosition&) const = default;
};

// Byte ranges of one leaf entry inside its page; both lie within the page, start <= end.
struct EntryRanges {
  size_t key_start = 0;
  size_t key_end = 0;
  size_t value_start = 0;
  size_t value_end = 0;
  bool operator==(const EntryRanges&) const = default;
};

// Overflow-checked layout arithmetic of the read views.
namespace page_layout {

// a + b and a * b, or none when they overflow.
inline std::optional<size_t> add(size_t a, size_t b) {
  size_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}
inline std::optional<size_t> mul(size_t a, size_t b) {
  size_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}
// The u32 at `offset`, or none when it does not lie inside the page.
inline std::optional<size_t> read_u32_at(ByteView page, size_t offset) {
  if (offset > page.size() || page.size() - offset < 4) return std::nullopt;
  return read_u32_le(page, offset);
}
inline bool range_inside(size_t start, size_t end, size_t page_size) {
  return start <= end && end <= page_size;
}
// Table entry width for a side: 4 bytes of end offset per entry when it is variable-width.
inline size_t table_entry(FixedWidth width) {
  return width ? 0 : 4;
}
// The first of n fixed-width keys stored back to back from `start`, or null when the keys are of
// variable width or do not all lie inside the page.
inline const uint8_t* first_of_fitting_keys(ByteView page, FixedWidth fixed_key_size, size_t start, size_t n) {
  if (!fixed_key_size) return nullptr;
  const std::optional<size_t> bytes = mul(*fixed_key_size, n);
  const std::optional<size_t> end = bytes ? add(start, *bytes) : std::nullopt;
  if (!end || *end > page.size()) return nullptr;
  return page.data() + start;
}

}  // namespace page_layout

// Read view of a leaf. Borrows the page bytes; valid while they are. Offsets are computed from the
// widths and the stored tables: an offset accessor answers none when i is not below the pair count or
// its table entry lies beyond the page; the range accessors (entry_ranges, entry, key) also check that
// the range lies inside the page.
class LeafAccessor {
 public:
  LeafAccessor(ByteView page, FixedWidth fixed_key_size, FixedWidth fixed_value_size);

  ByteView page() const { return page_; }
  FixedWidth fixed_key_size() const { return fixed_key_size_; }
  FixedWidth fixed_value_size() const { return fixed_value_size_; }
  // The stored pair count (0 for a page shorter than 4 bytes).
  size_t num_pairs() const { return num_pairs_; }
  // Bytes before the first key: 4, plus 4 per pair for each variable-width side.
  size_t header_size() const { return header_size_; }

  std::optional<size_t> key_start(size_t i) const;
  std::optional<size_t> key_end(size_t i) const;
  // The end of value i - 1, or for i = 0 the end of the last key.
  std::optional<size_t> value_start(size_t i) const;
  std::optional<size_t> value_end(size_t i) const;
  // Both ranges of pair i, checked to lie inside the page; none otherwise.
  std::optional<EntryRanges> entry_ranges(size_t i) const;
  // (key bytes, value bytes) of pair i as views into the page; none as for entry_ranges.
  std::optional<std::pair<ByteView, ByteView>> entry(size_t i) const;
  std::optional<ByteView> key(size_t i) const;
  std::optional<ByteView> value(size_t i) const;
  // The end of the last value; none without pairs or when it cannot be read.
  std::optional<size_t> total_length() const;
  // Key and value bytes of pairs [start, end), offset entries not counted; 0 when end = 0.
  // None when an offset cannot be read or the ranges run backwards.
  std::optional<size_t> length_of_pairs(size_t start, size_t end) const;

  // Halving search with `compare(searched key, stored key)`. None when a probed key cannot be read.
  template <class Compare>
  std::optional<SearchPosition> position(ByteView key, Compare&& compare) const;
  template <KeyType K>
  std::optional<SearchPosition> position(ByteView key) const {
    return position(key, TypeDescription<K>::compare);
  }

 private:
  // Where every fixed-width key lies inside the page, key i is the w bytes at fixed_keys_ + w * i and
  // needs no check of its own.
  std::optional<SearchPosition> position_in_fixed_keys(ByteView key, auto& compare) const;

  ByteView page_;
  FixedWidth fixed_key_size_;
  FixedWidth fixed_value_size_;
  size_t num_pairs_ = 0;
  size_t header_size_ = 4;
  const uint8_t* fixed_keys_ = nullptr;  // the first key when the keys are fixed-width and all fit
};

// Read view of a branch. Borrows the page bytes; valid while they are. Answers none, never reads
// outside the page.
class BranchAccessor {
 public:
  BranchAccessor(ByteView page, FixedWidth fixed_key_size);

  ByteView page() const { return page_; }
  FixedWidth fixed_key_size() const { return fixed_key_size_; }
  // The stored key count n; the page has n + 1 children (0 for a page shorter than 4 bytes).
  size_t num_keys() const { return num_keys_; }
  // 32 + 24n, or 32 + 28n for variable-width keys.
  size_t key_section_start() const;
  // End offset of key i: computed for fixed-width keys, read from the table for variable-width ones.
  // None when i >= n or the table entry lies beyond the page; the offset itself may still lie beyond it.
  std::optional<size_t> key_end(size_t i) const;
  // Bytes of separator key i, checked to lie inside the page; none otherwise or for i >= n.
  std::optional<ByteView> key(size_t i) const;
  // Child i's page number, or none for i > n or an entry beyond the page.
  std::optional<PageNumber> child_page(size_t i) const;
  // The checksum stored for child i, or none for i > n or an entry beyond the page.
  std::optional<Checksum> child_checksum(size_t i) const;
  // The end of the last key; none without keys or when it cannot be read.
  std::optional<size_t> total_length() const;

  // The child for `key`: the first whose separator is not below it, child n when the key is above every
  // separator. None when a probed separator or the child's entry cannot be read.
  template <class Compare>
  std::optional<std::pair<size_t, PageNumber>> child_for_key(ByteView key, Compare&& compare) const;
  template <KeyType K>
  std::optional<std::pair<size_t, PageNumber>> child_for_key(ByteView key) const {
    return child_for_key(key, TypeDescription<K>::compare);
  }

 private:
  // As in LeafAccessor: with every fixed-width key and so every child entry inside the page, no probe
  // needs a check of its own.
  std::pair<size_t, PageNumber> child_in_fixed_keys(ByteView key, auto& compare) const;

  ByteView page_;
  FixedWidth fixed_key_size_;
  size_t num_keys_ = 0;
  const uint8_t* fixed_keys_ = nullptr;  // the first key when the keys are fixed-width and all fit
};

// Writes one leaf into a fresh page: the constructor writes the type byte, the unused byte 1 (as 0, what
// a zero-filled page holds) and the count, append() each pair in order, so every byte up to the leaf's end
// is written. Its destruction stops the program unless exactly num_pairs pairs with provisioned_key_bytes
// key bytes were written (a builder bug).
class RawLeafBuilder {
 public:
  // Requires: page is large enough (leaf_required_bytes), num_pairs <= 65535.
  RawLeafBuilder(std::span<uint8_t> page, FixedWidth fixed_key_size, FixedWidth fixed_value_size, size_t num_pairs,
                 size_t provisioned_key_bytes);
  ~RawLeafBuilder();
  RawLeafBuilder(const RawLeafBuilder&) = delete;
  RawLeafBuilder& operator=(const RawLeafBuilder&) = delete;

  // Requires: fewer than num_pairs pairs written; fixed-width sides have their width.
  void append(ByteView key, ByteView value);
  // Key end of pair i as written so far. Requires: i < pairs written.
  size_t key_end(size_t i) const;

  // Bytes a leaf of num_pairs pairs with the given key and value bytes needs.
  static size_t required_bytes(size_t num_pairs, size_t key_and_value_bytes, FixedWidth fixed_key_size,
                               FixedWidth fixed_value_size);

 private:
  std::span<uint8_t> page_;
  FixedWidth fixed_key_size_;
  FixedWidth fixed_value_size_;
  size_t num_pairs_;
  size_t provisioned_key_bytes_;
  size_t pairs_written_ = 0;
  size_t header_size_;
};

// Where build_split divides pairs with these key+value lengths: the first page takes pairs [0, d),
// stopping as soon as their bytes reach half the total (rounded down), and never takes the last pair.
// Requires: at least two pairs.
size_t leaf_split_point(std::span<const size_t> pair_lengths);

// Edits a leaf of the running write transaction in place. Borrows the bytes; valid while they are.
// Every broken precondition stops the program: these pages were written by this transaction.
class LeafMutator {
 public:
  // Requires: the page's type byte is 1.
  LeafMutator(std::span<uint8_t> page, FixedWidth fixed_key_size, FixedWidth fixed_value_size);

  // Whether insert(position, overwrite, key, value) fits into the page as it is (page_order is the
  // page's order: a page above order 0 only grows by appending at its end).
  static bool sufficient_insert_inplace_space(ByteView page, uint8_t page_order, size_t position, bool overwrite,
                                              FixedWidth fixed_key_size, FixedWidth fixed_value_size, ByteView key,
                                              ByteView value);

  // overwrite false: the pair becomes pair i (0 <= i <= n). overwrite true: replaces the value of pair
  // i, whose key equals `key`. Requires: the room that sufficient_insert_inplace_space reports.
  void insert(size_t i, bool overwrite, ByteView key, ByteView value);
  // Removes pair i. Requires: i < n and n > 1 (a leaf is never emptied in place).
  void remove(size_t i);
  // Add a signed delta to one stored end offset; nothing for a fixed-width side.
  void update_key_end(size_t i, int64_t delta);
  void update_value_end(size_t i, int64_t delta);

 private:
  void insert_new(size_t i, ByteView key, ByteView value);
  void overwrite_value(size_t i, ByteView value);
  LeafAccessor view() const { return LeafAccessor(page_, fixed_key_size_, fixed_value_size_); }

  std::span<uint8_t> page_;
  FixedWidth fixed_key_size_;
  FixedWidth fixed_value_size_;
};

// Writes one branch into a fresh page: the constructor writes the type byte and the count;
// write_first_page writes child 0, write_nth_key key k and child k + 1, in order. Bytes 1 and 4..8 are
// left as they are. Its destruction stops the program unless all keys were written.
class RawBranchBuilder {
 public:
  // Requires: 0 < num_keys <= 65535 and a page of required_bytes.
  RawBranchBuilder(std::span<uint8_t> page, FixedWidth fixed_key_size, size_t num_keys);
  ~RawBranchBuilder();
  RawBranchBuilder(const RawBranchBuilder&) = delete;
  RawBranchBuilder& operator=(const RawBranchBuilder&) = delete;

  void write_first_page(PageNumber page, Checksum checksum);
  // Requires: k < num_keys and k equal to the keys written so far.
  void write_nth_key(ByteView key, PageNumber page, Checksum checksum, size_t k);

  // 32 + 24n + key bytes for fixed-width keys, 32 + 28n + key bytes for variable-width keys.
  static size_t required_bytes(size_t num_keys, size_t key_bytes, FixedWidth fixed_key_size);

 private:
  std::span<uint8_t> page_;
  FixedWidth fixed_key_size_;
  size_t num_keys_;
  size_t keys_written_ = 0;
};

// Rewrites child entries of a branch of the running write transaction in place.
class BranchMutator {
 public:
  // Requires: the page's type byte is 2.
  explicit BranchMutator(std::span<uint8_t> page);
  // Overwrites child i's checksum and packed page number; nothing else changes. Requires: i <= n.
  void write_child_page(size_t i, PageNumber page, Checksum checksum);

 private:
  std::span<uint8_t> page_;
};

// --- builders over the page manager ------------------------------------------------------------------------

// A write transaction's PageTracker behind its own lock, shared by the transaction and its tree handles.
// The builders hold the lock while they allocate and write.
struct GuardedPageTracker {
  PoisonMutex mutex;
  PageTracker tracker;  // guarded by mutex
};

// Two new pages made from one run, and the key that separates them in the parent.
struct PageSplit {
  WritablePage first;
  ByteView key;  // borrowed from the bytes that were pushed; valid while they are
  WritablePage second;
};
using LeafSplit = PageSplit;
using BranchSplit = PageSplit;

// Collects pairs, then writes them into one new leaf or two. Copies nothing until it writes: the pushed
// bytes must stay valid until build or build_split returns. Used once.
class LeafBuilder {
 public:
  LeafBuilder(PageManager& mem, GuardedPageTracker& allocated_pages, size_t capacity, FixedWidth fixed_key_size,
              FixedWidth fixed_value_size);

  // Appends a pair. Requires: pairs are pushed in key order.
  void push(ByteView key, ByteView value);
  // Pushes every pair of a leaf in order, skipping the one at `except` when given. A pair whose bytes lie
  // outside the leaf (a damaged file) is StorageError::Corrupted naming `page`.
  Result<void, StorageError> push_all_except(const LeafAccessor& leaf, std::optional<size_t> except, PageNumber page);

  size_t num_pairs() const { return pairs_.size(); }
  size_t total_key_bytes() const { return total_key_bytes_; }
  size_t total_value_bytes() const { return total_value_bytes_; }
  // Whether the pairs need more than one base page and more than one pair was pushed.
  bool should_split() const;
  // One new leaf holding every pair, or the allocation's error. Requires: at most 65535 pairs.
  Result<WritablePage, StorageError> build();
  // Two new leaves, divided as leaf_split_point says; the separator is the first page's last key. If the
  // second allocation fails the first page stays allocated by the transaction. Requires: two pairs.
  Result<LeafSplit, StorageError> build_split();

 private:
  Result<WritablePage, StorageError> write_leaf(PageTracker& tracker, size_t begin, size_t end);

  PageManager& mem_;
  GuardedPageTracker& allocated_pages_;
  FixedWidth fixed_key_size_;
  FixedWidth fixed_value_size_;
  std::vector<std::pair<ByteView, ByteView>> pairs_;
  size_t total_key_bytes_ = 0;
  size_t total_value_bytes_ = 0;
};

// Collects children and separator keys, then writes one new branch or two. The pushed key bytes must stay
// valid until build or build_split returns. Child i is the one left of key i. Used once.
class BranchBuilder {
 public:
  // Requires: child_capacity >= 1.
  BranchBuilder(PageManager& mem, GuardedPageTracker& allocated_pages, size_t child_capacity,
                FixedWidth fixed_key_size);

  void push_child(PageNumber page, Checksum checksum);
  void push_key(ByteView key);
  // Pushes every child of a branch with its stored checksum, then every key. A child or key outside the
  // page (a damaged file) is StorageError::Corrupted naming `page`.
  Result<void, StorageError> push_all(const BranchAccessor& branch, PageNumber page);
  // Replaces child i. Requires: i < num_children().
  void replace_child(size_t i, PageNumber page, Checksum checksum);

  size_t num_children() const { return children_.size(); }
  size_t num_keys() const { return keys_.size(); }
  size_t total_key_bytes() const { return total_key_bytes_; }
  // Whether the branch needs more than one base page and at least 3 keys were pushed.
  bool should_split() const;
  // One new branch, or the allocation's error. Requires: children = keys + 1, at least one key.
  Result<WritablePage, StorageError> build();
  // Two new branches: with m keys and d = m / 2, keys 0..d-1 and children 0..d in the first, key d as
  // the separator, the rest in the second. Requires: at least 3 keys, children = keys + 1.
  Result<BranchSplit, StorageError> build_split();

 private:
  Result<WritablePage, StorageError> write_branch(PageTracker& tracker, size_t first_key, size_t end_key);

  PageManager& mem_;
  GuardedPageTracker& allocated_pages_;
  FixedWidth fixed_key_size_;
  std::vector<std::pair<PageNumber, Checksum>> children_;
  std::vector<ByteView> keys_;
  size_t total_key_bytes_ = 0;
};

namespace btree_base {

// XXH3-128 of the leaf's used bytes [0, end of the last value), or Corrupted naming the page:
// "Leaf page r0.17/0 corrupted. Number of pairs is zero", "... Couldn't find offset for pair {n-1}",
// "... Last offset {last} beyond end of data {page length}".
Result<Checksum, StorageError> leaf_checksum(ByteView page, PageNumber page_number, FixedWidth fixed_key_size,
                                             FixedWidth fixed_value_size);
// XXH3-128 of the branch's used bytes [0, end of the last key), or Corrupted: "Branch page ... corrupted.
// Number of keys is zero", "... Can't find offset for key {n-1}", "... Last offset {last} beyond end of
// data {page length}".
Result<Checksum, StorageError> branch_checksum(ByteView page, PageNumber page_number, FixedWidth fixed_key_size);
// The same over a cached page and over a page of the running transaction.
Result<Checksum, StorageError> leaf_checksum(const PageHandle& page, FixedWidth fixed_key_size,
                                             FixedWidth fixed_value_size);
Result<Checksum, StorageError> leaf_checksum(const WritablePage& page, FixedWidth fixed_key_size,
                                             FixedWidth fixed_value_size);
Result<Checksum, StorageError> branch_checksum(const PageHandle& page, FixedWidth fixed_key_size);
Result<Checksum, StorageError> branch_checksum(const WritablePage& page, FixedWidth fixed_key_size);

// The checksum of a leaf or branch by its type byte, or Corrupted (check_page_header's texts for another
// type or an empty page).
Result<Checksum, StorageError> page_checksum(ByteView page, PageNumber page_number, FixedWidth fixed_key_size,
                                             FixedWidth fixed_value_size);

// The end of the last value of a leaf of `len` bytes, from its first bytes `head`: when the page is a
// leaf whose offset tables lie inside `head` and whose end offsets rise from the header on and stay
// within `len`, every key and value lies before that end, and the page's checksum covers exactly the
// bytes before it. None for anything else (a branch, a damaged leaf, tables beyond `head`).
std::optional<uint64_t> well_formed_leaf_end(ByteView head, uint64_t len, FixedWidth fixed_key_size,
                                             FixedWidth fixed_value_size);

// The check of a tree page read from the file: it must hash to `expected`, the checksum its parent branch
// or its tree header records. A mismatch is Corrupted: "Page {page} corrupted. Checksum mismatch".
class ChecksumCheck final : public ReadCheck {
 public:
  ChecksumCheck(PageNumber page, Checksum expected, FixedWidth fixed_key_size, FixedWidth fixed_value_size)
      : page_(page), expected_(expected), fixed_key_size_(fixed_key_size), fixed_value_size_(fixed_value_size) {}
  Result<void, StorageError> check(std::span<const uint8_t> bytes) const override;
  std::optional<uint64_t> used_length(std::span<const uint8_t> head, uint64_t len) const override {
    return well_formed_leaf_end(head, len, fixed_key_size_, fixed_value_size_);
  }

 private:
  PageNumber page_;
  Checksum expected_;
  FixedWidth fixed_key_size_;
  FixedWidth fixed_value_size_;
};

// The same check for child `index` of a branch, whose recorded checksum is read only when the child comes
// from the file. Requires: `branch` outlives the read.
class ChildChecksumCheck final : public ReadCheck {
 public:
  ChildChecksumCheck(const BranchAccessor& branch, size_t index, PageNumber child, FixedWidth fixed_value_size)
      : branch_(branch), index_(index), child_(child), fixed_value_size_(fixed_value_size) {}
  Result<void, StorageError> check(std::span<const uint8_t> bytes) const override;
  std::optional<uint64_t> used_length(std::span<const uint8_t> head, uint64_t len) const override;

 private:
  const BranchAccessor& branch_;
  size_t index_;
  PageNumber child_;
  FixedWidth fixed_value_size_;
};

// Corruption errors naming a page: "Leaf page {page} corrupted. {detail}", "Branch page ...", and
// "Page {page} corrupted. {detail}" for a page that is neither.
StorageError corrupted_leaf(PageNumber page_number, std::string_view detail);
StorageError corrupted_branch(PageNumber page_number, std::string_view detail);
StorageError corrupted_page(PageNumber page_number, std::string_view detail);

// Checks what every stored page keeps: type byte 1 or 2, and at least one pair or key. Corrupted
// otherwise, with the checksum's texts for an empty page and "Page {page} corrupted. Unknown page type
// {type}" for another type byte.
Result<void, StorageError> check_page_header(ByteView page, PageNumber page_number);
// Ranges of pair i of a leaf, or Corrupted when they do not lie inside the page.
Result<EntryRanges, StorageError> checked_entry_ranges(const LeafAccessor& leaf, size_t i, PageNumber page_number);
// Child i of a branch, or Corrupted when its entry does not lie inside the page or i > n.
Result<PageNumber, StorageError> checked_child_page(const BranchAccessor& branch, size_t i, PageNumber page_number);
Result<Checksum, StorageError> checked_child_checksum(const BranchAccessor& branch, size_t i, PageNumber page_number);

}  // namespace btree_base

// --- access guards -------------------------------------------------------------------------------------------

// What releasing a guard does besides releasing its page: remove pair `position` from the guard's leaf,
// whose key width is `fixed_key_size`.
struct RemoveEntryOnDrop {
  size_t position = 0;
  FixedWidth fixed_key_size;
};

// The untyped body of AccessGuard: a page reference and the guarded byte range [offset, offset + len).
// Invariant: the range lies inside the page's bytes. Move-only.
class GuardedBytes {
 public:
  // A read-only cached page, a page of the running transaction, a copy owned by the guard, or the
  // buffer of a page that was already freed.
  using GuardPage = std::variant<PageHandle, WritablePage, std::vector<uint8_t>, PageBuffer>;

  // Requires: the range lies inside the page; a removal only over a WritablePage.
  GuardedBytes(GuardPage page, size_t offset, size_t len, std::optional<RemoveEntryOnDrop> on_drop,
               FixedWidth fixed_value_size);
  // Over a cached page, without a removal. Requires: the range lies inside the page.
  GuardedBytes(PageHandle page, size_t offset, size_t len, FixedWidth fixed_value_size)
      : page_(std::in_place_type<PageHandle>, std::move(page)),
        offset_(offset),
        len_(len),
        fixed_value_size_(fixed_value_size) {
    const size_t size = std::get_if<PageHandle>(&page_)->memory().size();
    if (offset > size || size - offset < len) [[unlikely]]
      outside_its_page();
  }
  GuardedBytes(GuardedBytes&& other) noexcept
      : page_(std::move(other.page_)),
        offset_(other.offset_),
        len_(other.len_),
        on_drop_(std::exchange(other.on_drop_, std::nullopt)),
        fixed_value_size_(other.fixed_value_size_) {}
  GuardedBytes& operator=(GuardedBytes&& other) noexcept;
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;
  ~GuardedBytes() {
    if (on_drop_) drop();
  }

  // The guarded bytes; valid while the guard lives.
  ByteView bytes() const { return page_bytes().subspan(offset_, len_); }
  const GuardPage& page() const { return page_; }

 private:
  ByteView page_bytes() const {
    if (const PageHandle* cached = std::get_if<PageHandle>(&page_)) return cached->memory();
    return other_page_bytes();
  }
  // page_bytes() for a page that is not a cached one.
  ByteView other_page_bytes() const;
  [[noreturn]] static void outside_its_page();
  // Runs the removal order, if any; the page itself is released with page_.
  void drop();

  GuardPage page_;
  size_t offset_;
  size_t len_;
  std::optional<RemoveEntryOnDrop> on_drop_;
  FixedWidth fixed_value_size_;  // the leaf's value width, for the removal
};

// The handle through which a stored key or value of type V reaches its reader, never copied out of the
// page where it can be avoided. Keeps its page alive for its whole life. Move-only.
template <StoredType V>
class AccessGuard {
 public:
  using GuardPage = GuardedBytes::GuardPage;

  // Over a cached page. Requires: [offset, offset + len) lies inside the page.
  static AccessGuard with_page(PageHandle page, size_t offset, size_t len) {
    return AccessGuard(GuardedBytes(std::move(page), offset, len, fixed_value_size()));
  }
  // with_page built in place, for a result that holds the guard itself.
  AccessGuard(const PageHandle& page, size_t offset, size_t len)
      : body_(PageHandle(page), offset, len, fixed_value_size()) {}
  // Over a page of the running write transaction.
  static AccessGuard with_writable_page(WritablePage page, size_t offset, size_t len) {
    return AccessGuard(GuardedBytes(std::move(page), offset, len, std::nullopt, fixed_value_size()));
  }
  // Over a copy of the bytes, owned by the guard.
  static AccessGuard with_owned_value(std::vector<uint8_t> bytes) {
    const size_t len = bytes.size();
    return AccessGuard(GuardedBytes(std::move(bytes), 0, len, std::nullopt, fixed_value_size()));
  }
  // Over the buffer of a page that was already freed.
  static AccessGuard with_detached_buffer(PageBuffer buffer, size_t offset, size_t len) {
    return AccessGuard(GuardedBytes(std::move(buffer), offset, len, std::nullopt, fixed_value_size()));
  }
  // Over a value of a leaf of the running transaction; releasing the guard removes pair `position` from
  // the leaf. Requires at release: the guard is the page's only holder and the leaf keeps a pair.
  static AccessGuard remove_on_drop(WritablePage page, size_t offset, size_t len, size_t position,
                                    FixedWidth fixed_key_size) {
    return AccessGuard(
        GuardedBytes(std::move(page), offset, len, RemoveEntryOnDrop{position, fixed_key_size}, fixed_value_size()));
  }

  // The guarded bytes; valid while the guard lives.
  ByteView bytes() const { return body_.bytes(); }
  // The bytes decoded as V (views into the page stay valid while the guard lives).
  auto value() const requires DecodableType<V> { return TypeDescription<V>::decode(bytes()); }
  // The bytes as an array of V's width. Requires: V is a byte array.
  auto value_as_array() const requires DecodableType<V> &&(TypeDescription<V>::fixed_width.has_value()) {
    return TypeDescription<V>::decode(bytes());
  }
  // A copy of the bytes; releases the guard.
  std::vector<uint8_t> value_to_vec() && {
    const ByteView b = bytes();
    std::vector<uint8_t> out(b.begin(), b.end());
    GuardedBytes released = std::move(body_);
    return out;
  }
  const GuardPage& page() const { return body_.page(); }

 private:
  explicit AccessGuard(GuardedBytes body) : body_(std::move(body)) {}
  static FixedWidth fixed_value_size() { return TypeDescription<V>::fixed_width; }

  GuardedBytes body_;
};

// --- inline read views ---------------------------------------------------------------------------------------

inline LeafAccessor::LeafAccessor(ByteView page, FixedWidth fixed_key_size, FixedWidth fixed_value_size)
    : page_(page), fixed_key_size_(fixed_key_size), fixed_value_size_(fixed_value_size) {
  num_pairs_ = page.size() >= 4 ? read_u16_le(page, 2) : 0;
  header_size_ =
      4 + (page_layout::table_entry(fixed_key_size) + page_layout::table_entry(fixed_value_size)) * num_pairs_;
  fixed_keys_ = page_layout::first_of_fitting_keys(page, fixed_key_size, header_size_, num_pairs_);
}

inline std::optional<size_t> LeafAccessor::key_end(size_t i) const {
  if (i >= num_pairs_) return std::nullopt;
  if (fixed_key_size_) {
    const std::optional<size_t> bytes = page_layout::mul(*fixed_key_size_, i + 1);
    return bytes ? page_layout::add(header_size_, *bytes) : std::nullopt;
  }
  return page_layout::read_u32_at(page_, 4 + 4 * i);
}

inline std::optional<size_t> LeafAccessor::key_start(size_t i) const {
  if (i >= num_pairs_) return std::nullopt;
  return i == 0 ? std::optional<size_t>(header_size_) : key_end(i - 1);
}

inline std::optional<size_t> LeafAccessor::value_end(size_t i) const {
  if (i >= num_pairs_) return std::nullopt;
  if (fixed_value_size_) {
    const std::optional<size_t> keys_end = key_end(num_pairs_ - 1);
    const std::optional<size_t> bytes = page_layout::mul(*fixed_value_size_, i + 1);
    return keys_end && bytes ? page_layout::add(*keys_end, *bytes) : std::nullopt;
  }
  const size_t table = 4 + (fixed_key_size_ ? 0 : 4 * num_pairs_);
  return page_layout::read_u32_at(page_, table + 4 * i);
}

inline std::optional<size_t> LeafAccessor::value_start(size_t i) const {
  if (i >= num_pairs_) return std::nullopt;
  return i == 0 ? key_end(num_pairs_ - 1) : value_end(i - 1);
}

inline std::optional<EntryRanges> LeafAccessor::entry_ranges(size_t i) const {
  // The range scan asks this once per entry. When the offset tables lie inside the page and the widths
  // are far from overflowing, every offset below can be read and computed without checks of its own;
  // only the two ranges are checked, giving exactly what the checked accessors give.
  constexpr size_t MAX_UNCHECKED_WIDTH = size_t{1} << 20;
  if (i < num_pairs_ && header_size_ <= page_.size() && fixed_key_size_.value_or(0) <= MAX_UNCHECKED_WIDTH &&
      fixed_value_size_.value_or(0) <= MAX_UNCHECKED_WIDTH) {
    const uint8_t* p = page_.data();
    const auto u32_at = [p](size_t o) -> size_t {
      return size_t{p[o]} | (size_t{p[o + 1]} << 8) | (size_t{p[o + 2]} << 16) | (size_t{p[o + 3]} << 24);
    };
    const size_t n = num_pairs_;
    const size_t value_table = 4 + (fixed_key_size_ ? 0 : 4 * n);
    const auto key_end_at = [&](size_t j) {
      return fixed_key_size_ ? header_size_ + *fixed_key_size_ * (j + 1) : u32_at(4 + 4 * j);
    };
    const size_t keys_end = key_end_at(n - 1);
    const auto value_end_at = [&](size_t j) {
      return fixed_value_size_ ? keys_end + *fixed_value_size_ * (j + 1) : u32_at(value_table + 4 * j);
    };
    const EntryRanges r{i == 0 ? header_size_ : key_end_at(i - 1), key_end_at(i),
                        i == 0 ? keys_end : value_end_at(i - 1), value_end_at(i)};
    if (!page_layout::range_inside(r.key_start, r.key_end, page_.size()) ||
        !page_layout::range_inside(r.value_start, r.value_end, page_.size())) {
      return std::nullopt;
    }
    return r;
  }
  const std::optional<size_t> ks = key_start(i);
  const std::optional<size_t> ke = key_end(i);
  const std::optional<size_t> vs = value_start(i);
  const std::optional<size_t> ve = value_end(i);
  if (!ks || !ke || !vs || !ve) return std::nullopt;
  if (!page_layout::range_inside(*ks, *ke, page_.size()) || !page_layout::range_inside(*vs, *ve, page_.size())) {
    return std::nullopt;
  }
  return EntryRanges{*ks, *ke, *vs, *ve};
}

// --- templates -------------------------------------------------------------------------------------------

// The halving search every page search shares: the index of the key equal to `key` (found) or the number
// of smaller keys, over n sorted keys that key_at(i) gives (none when key i cannot be read; none then).
template <class KeyAt, class Compare>
inline std::optional<SearchPosition> halving_search(size_t n, ByteView key, KeyAt&& key_at, Compare& compare) {
  size_t lo = 0;
  size_t hi = n;
  while (lo < hi) {
    const size_t mid = (lo & hi) + ((lo ^ hi) >> 1);
    const std::optional<ByteView> stored = key_at(mid);
    if (!stored) return std::nullopt;
    const std::strong_ordering c = compare(key, *stored);
    if (c > 0) {
      lo = mid + 1;
    } else if (c < 0) {
      hi = mid;
    } else {
      return SearchPosition{mid, true};
    }
  }
  return SearchPosition{lo, false};
}

// The fixed-width searches probe exactly the keys the checked searches below probe, in the same order.
std::optional<SearchPosition> LeafAccessor::position_in_fixed_keys(ByteView key, auto& compare) const {
  const size_t w = *fixed_key_size_;
  return halving_search(
      num_pairs_, key, [&](size_t i) { return std::optional<ByteView>(ByteView(fixed_keys_ + w * i, w)); }, compare);
}

std::pair<size_t, PageNumber> BranchAccessor::child_in_fixed_keys(ByteView key, auto& compare) const {
  const size_t w = *fixed_key_size_;
  const size_t lo =
      halving_search(
          num_keys_, key, [&](size_t i) { return std::optional<ByteView>(ByteView(fixed_keys_ + w * i, w)); }, compare)
          ->index;
  // The child entries end where the keys begin, so entry lo <= n lies inside the page.
  return {lo, PageNumber::from_packed(read_u64_le(page_, 24 + 16 * num_keys_ + 8 * lo))};
}

template <class Compare>
std::optional<SearchPosition> LeafAccessor::position(ByteView key, Compare&& compare) const {
  if (fixed_keys_ != nullptr) return position_in_fixed_keys(key, compare);
  return halving_search(
      num_pairs_, key, [this](size_t i) { return this->key(i); }, compare);
}

template <class Compare>
std::optional<std::pair<size_t, PageNumber>> BranchAccessor::child_for_key(ByteView key, Compare&& compare) const {
  if (fixed_keys_ != nullptr) return child_in_fixed_keys(key, compare);
  const std::optional<SearchPosition> position = halving_search(
      num_keys_, key, [this](size_t i) { return this->key(i); }, compare);
  if (!position) return std::nullopt;
  const std::optional<PageNumber> child = child_page(position->index);
  if (!child) return std::nullopt;
  return std::make_pair(position->index, *child);
}

}  // namespace tolv
