// Range iteration over a stored B-tree, forwards from two positions found by descending once toward each
// bound, and the walk over every page of a tree. Nothing here writes; pages are read through
// PageManager::get_page with PageHint::None, checked against their recorded checksums when they come from
// the file, and stay valid while a handle on them is held.
//
// A position (RangeIterState) owns its page and the chain of ancestor positions still to be visited:
// every state on the chain is an Internal position whose child is the next one to visit going forward.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "tolv/src/error.h"
#include "tolv/src/result.h"
#include "tolv/src/tree_store/btree_base.h"
#include "tolv/src/tree_store/page_store/page_manager.h"

namespace tolv {

// The deepest tree any walk enters. A stored tree is balanced and its branches have at least two
// children, so no file of this engine holds a deeper one; pages that point in a cycle reach it and are
// reported as corruption.
inline constexpr size_t MAX_TREE_DEPTH = 64;
// The corruption of a walk that went deeper than MAX_TREE_DEPTH at `page`:
// "Page {page} corrupted. Tree deeper than 64 levels".
StorageError tree_too_deep(PageNumber page);

// The order of two encoded keys, searched key first.
using KeyCompare = std::strong_ordering (*)(ByteView, ByteView);

// One place in a tree: a leaf entry or a branch child, with its page and its parent chain. Move-only.
class RangeIterState {
 public:
  enum class Kind { Leaf, Internal };

  // A position on `page`: Leaf or Internal by the page's type byte (Corrupted for another type or an
  // empty page). `depth` is the page's level, the root being 1.
  static Result<RangeIterState, StorageError> on_page(PageHandle page, size_t index, FixedWidth fixed_key_size,
                                                      FixedWidth fixed_value_size,
                                                      std::unique_ptr<RangeIterState> parent, size_t depth);

  RangeIterState(RangeIterState&&) noexcept = default;
  RangeIterState& operator=(RangeIterState&&) noexcept = default;
  RangeIterState(const RangeIterState&) = delete;
  RangeIterState& operator=(const RangeIterState&) = delete;

  // The following position, none after the last position of the tree, or the error of reading a page
  // (the position is consumed either way). Reads at most one page.
  static Result<std::optional<RangeIterState>, StorageError> next(RangeIterState state, const PageManager& mem);
  // next() where it stays on the same leaf: moves a Leaf position to the following pair and returns true;
  // false, and the position unchanged, on a branch or at the leaf's last pair. Reads no page.
  bool step_within_leaf();

  Kind kind() const { return kind_; }
  // The pair index of a Leaf, the child index of an Internal position.
  size_t index() const { return index_; }
  const PageHandle& page() const { return page_; }
  PageNumber page_number() const { return page_.get_page_number(); }
  FixedWidth fixed_key_size() const { return fixed_key_size_; }
  FixedWidth fixed_value_size() const { return fixed_value_size_; }
  size_t depth() const { return depth_; }
  // The entry's ranges, or Corrupted when they lie outside the page. Requires: a Leaf position.
  Result<EntryRanges, StorageError> entry_ranges() const;
  // Moves a Leaf position to the leaf's last entry (the next step then leaves the leaf).
  void skip_to_last_entry();

 private:
  RangeIterState(Kind kind, size_t index, std::unique_ptr<RangeIterState> parent, PageHandle page,
                 FixedWidth fixed_key_size, FixedWidth fixed_value_size, size_t depth);

  Kind kind_;
  size_t index_;
  std::unique_ptr<RangeIterState> parent_;
  PageHandle page_;
  FixedWidth fixed_key_size_;
  FixedWidth fixed_value_size_;
  size_t depth_;
};

// One yielded entry: a reference to its leaf and the byte ranges of its key and value in it.
class EntryGuard {
 public:
  EntryGuard(PageHandle page, EntryRanges ranges) : page_(std::move(page)), ranges_(ranges) {}

  // Views into the page, valid while this guard (or another reference to the page) lives.
  ByteView key() const { return page_.memory().subspan(ranges_.key_start, ranges_.key_end - ranges_.key_start); }
  ByteView value() const {
    return page_.memory().subspan(ranges_.value_start, ranges_.value_end - ranges_.value_start);
  }
  const PageHandle& page() const { return page_; }
  PageHandle take_page() && { return std::move(page_); }
  const EntryRanges& ranges() const { return ranges_; }

 private:
  PageHandle page_;
  EntryRanges ranges_;
};

// An upper bound of a key range.
struct UpperBound {
  ByteView key;
  bool included = true;
};

// A key range: an included lower bound or none, and an upper bound or none. The keys are read while the
// iterator is made and not kept.
struct KeyRange {
  std::optional<ByteView> lower;
  std::optional<UpperBound> upper;

  static KeyRange all() { return {}; }
};

namespace btree_iters {

// Where a descent toward a bound ends: the position and whether its entry belongs to the range.
struct BoundPosition {
  bool include = false;
  RangeIterState position;
};

// The position of the first (reverse clear) or last (reverse set) entry beneath `page`, with `parent`
// as the chain above it. A read error is returned and releases the chain.
Result<RangeIterState, StorageError> find_iter_unbounded(PageHandle page, std::unique_ptr<RangeIterState> parent,
                                                         bool reverse, FixedWidth fixed_key_size,
                                                         FixedWidth fixed_value_size, size_t depth,
                                                         const PageManager& mem);
// The position for an included lower bound: the first entry not below it (include set), or the last entry
// of the leaf the search leads to when every key there is below it (include clear).
Result<BoundPosition, StorageError> find_iter_left(PageHandle page, std::unique_ptr<RangeIterState> parent,
                                                   ByteView bound, KeyCompare compare, FixedWidth fixed_key_size,
                                                   FixedWidth fixed_value_size, size_t depth, const PageManager& mem);
// The position for an upper bound, without a parent chain: the last entry of the range (include set), or
// the first entry beyond it (include clear).
Result<BoundPosition, StorageError> find_iter_right(PageHandle page, ByteView bound, bool bound_included,
                                                    KeyCompare compare, FixedWidth fixed_key_size,
                                                    FixedWidth fixed_value_size, size_t depth, const PageManager& mem);

}  // namespace btree_iters

// The entries of one stored tree between two bounds, in ascending key order. The back position is found
// once and never moves; the end is found from page numbers and indexes, never by comparing keys.
// After an error or the end, every further call ends. Move-only.
class BtreeRangeIter {
 public:
  // Requires: `compare` is the tree's key order. An empty range or tree reads no page.
  static Result<BtreeRangeIter, StorageError> create(const KeyRange& range, const std::optional<TreeHeader>& root,
                                                     KeyCompare compare, FixedWidth fixed_key_size,
                                                     FixedWidth fixed_value_size, std::shared_ptr<PageManager> mem);
  // An iterator that yields nothing.
  static BtreeRangeIter empty(std::shared_ptr<PageManager> mem);

  BtreeRangeIter(BtreeRangeIter&&) noexcept = default;
  BtreeRangeIter& operator=(BtreeRangeIter&&) noexcept = default;
  BtreeRangeIter(const BtreeRangeIter&) = delete;
  BtreeRangeIter& operator=(const BtreeRangeIter&) = delete;

  // The next entry from the front, none at the end, or an error (a failed read, or an entry whose
  // offsets lie outside its page), after which the iterator yields nothing more.
  Result<std::optional<EntryGuard>, StorageError> next();
  // next() without handing out a page reference: the entry's ranges within current_page(), none at the
  // end, or next()'s error.
  Result<std::optional<EntryRanges>, StorageError> next_ranges();
  // next_ranges() where its step stays on the front leaf, away from the back position's page, and the
  // following pair's offsets lie inside the page: the same answer, without the general step's checks and
  // result. None, and nothing moved, in every other case; next_ranges() then takes the step.
  std::optional<EntryRanges> next_in_leaf();
  // The page of the entry next_ranges() or next_in_leaf() last answered. Valid until the iterator moves
  // on; requires that answer to have been an entry.
  const PageHandle& current_page() const { return left_->page(); }

 private:
  explicit BtreeRangeIter(std::shared_ptr<PageManager> mem) : mem_(std::move(mem)) {}
  // Whether the front has passed the back (both Leaf positions on one page).
  bool front_passed_back(bool after_step) const;

  std::optional<RangeIterState> left_;
  std::optional<RangeIterState> right_;  // always a Leaf position when present
  std::shared_ptr<PageManager> mem_;
  bool include_left_ = false;
  bool include_right_ = false;
};

inline std::optional<EntryRanges> BtreeRangeIter::next_in_leaf() {
  if (include_left_ || !left_ || left_->kind() != RangeIterState::Kind::Leaf) return std::nullopt;
  // On the back position's page the step must be checked against it.
  if (right_ && right_->page_number() == left_->page_number()) return std::nullopt;
  const LeafAccessor leaf(left_->page().memory(), left_->fixed_key_size(), left_->fixed_value_size());
  const size_t following = left_->index() + 1;
  if (following >= leaf.num_pairs()) return std::nullopt;
  const std::optional<EntryRanges> ranges = leaf.entry_ranges(following);
  if (ranges) left_->step_within_leaf();
  return ranges;
}

// Every page of one tree, once each, depth-first in pre-order (a branch before its children). Move-only.
class AllPagesIter {
 public:
  // Reads the root page; an absent root gives an iterator that yields nothing.
  static Result<AllPagesIter, StorageError> create(const std::optional<TreeHeader>& root, FixedWidth fixed_key_size,
                                                   FixedWidth fixed_value_size, std::shared_ptr<PageManager> mem);
  AllPagesIter(AllPagesIter&&) noexcept = default;
  AllPagesIter& operator=(AllPagesIter&&) noexcept = default;

  // The next page, none at the end, or a read error after which the iterator yields nothing more.
  Result<std::optional<PageNumber>, StorageError> next();

 private:
  explicit AllPagesIter(std::shared_ptr<PageManager> mem) : mem_(std::move(mem)) {}

  std::optional<RangeIterState> next_;
  std::shared_ptr<PageManager> mem_;
};

}  // namespace tolv
