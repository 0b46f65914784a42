/*
 * Walks stored trees by positions that own their page and a chain of branches with children left
 * to visit. The descents in btree_iters go from the root to a leaf and, for the front, build that
 * chain; RangeIterState::next then moves on by one position, which may be a branch. BtreeRangeIter
 * steps its front this way, passing over branches, until it meets a fixed back position, while
 * AllPagesIter uses the same steps but reports pages instead of entries.
 */
#include "tolv/src/tree_store/btree_iters.h"

#include <string>

#include "tolv/src/fatal.h"

namespace tolv {

namespace {

// The root has depth 1, so a page at depth 64 still passes and one at 65 is refused.
Result<void, StorageError> check_depth(size_t depth, PageNumber page) {
  if (depth > MAX_TREE_DEPTH) return err(tree_too_deep(page));
  return {};
}

StorageError unreadable_keys(PageNumber page, bool leaf) {
  return leaf ? btree_base::corrupted_leaf(page, "Keys lie outside the page")
              : btree_base::corrupted_branch(page, "Keys lie outside the page");
}

Result<std::pair<size_t, PageNumber>, StorageError> checked_child_for_key(const BranchAccessor& branch, ByteView key,
                                                                          KeyCompare compare, PageNumber page) {
  const auto child = branch.child_for_key(key, compare);
  if (!child) return err(unreadable_keys(page, false));
  return *child;
}

Result<SearchPosition, StorageError> checked_position(const LeafAccessor& leaf, ByteView key, KeyCompare compare,
                                                      PageNumber page) {
  const std::optional<SearchPosition> position = leaf.position(key, compare);
  if (!position) return err(unreadable_keys(page, true));
  return *position;
}

}  // namespace

StorageError tree_too_deep(PageNumber page) {
  return btree_base::corrupted_page(page, "Tree deeper than " + std::to_string(MAX_TREE_DEPTH) + " levels");
}

// --- RangeIterState ----------------------------------------------------------------------------------------

RangeIterState::RangeIterState(Kind kind, size_t index, std::unique_ptr<RangeIterState> parent, PageHandle page,
                               FixedWidth fixed_key_size, FixedWidth fixed_value_size, size_t depth)
    : kind_(kind),
      index_(index),
      parent_(std::move(parent)),
      page_(std::move(page)),
      fixed_key_size_(fixed_key_size),
      fixed_value_size_(fixed_value_size),
      depth_(depth) {}

Result<RangeIterState, StorageError> RangeIterState::on_page(PageHandle page, size_t index, FixedWidth fixed_key_size,
                                                             FixedWidth fixed_value_size,
                                                             std::unique_ptr<RangeIterState> parent, size_t depth) {
  const PageNumber number = page.get_page_number();
  TOLV_TRY(check_depth(depth, number));
  TOLV_TRY(btree_base::check_page_header(page.memory(), number));
  const bool leaf = page_type(page.memory()) == LEAF;
  const size_t count = read_u16_le(page.memory(), 2);
  // With a count of 3, a leaf takes index 0 to 2 but a branch takes 0 to 3, since 3 keys separate
  // 4 children. An index beyond that is a mistake of the caller, not damage in the file, and so is
  // fatal.
  if (leaf ? index >= count : index > count) fatal("range position beyond its page");
  return RangeIterState(leaf ? Kind::Leaf : Kind::Internal, index, std::move(parent), std::move(page), fixed_key_size,
                        fixed_value_size, depth);
}

// A leaf position moves to its next pair, or gives way to its parent once the pairs are used up. A
// branch position goes down into its child and leaves itself, moved on by one, as the child's
// parent. A branch therefore comes back as a position of its own between two of its children, and
// callers that want entries must step past it.
Result<std::optional<RangeIterState>, StorageError> RangeIterState::next(RangeIterState state, const PageManager& mem) {
  if (state.kind_ == Kind::Leaf) {
    const size_t n = LeafAccessor(state.page_.memory(), state.fixed_key_size_, state.fixed_value_size_).num_pairs();
    if (state.index_ + 1 < n) {
      ++state.index_;
      return std::optional<RangeIterState>(std::move(state));
    }
    if (!state.parent_) return std::optional<RangeIterState>();
    // The parent was stored with its index already moved on, so it is the following position as it
    // stands.
    RangeIterState parent = std::move(*state.parent_);
    return std::optional<RangeIterState>(std::move(parent));
  }
  const BranchAccessor branch(state.page_.memory(), state.fixed_key_size_);
  TOLV_TRY_ASSIGN(const PageNumber child,
                  btree_base::checked_child_page(branch, state.index_, state.page_.get_page_number()));
  const btree_base::ChildChecksumCheck check(branch, state.index_, child, state.fixed_value_size_);
  TOLV_TRY_ASSIGN(PageHandle child_page, mem.get_page(child, PageHint::None, check));
  std::unique_ptr<RangeIterState> parent = std::move(state.parent_);
  // With 2 keys the children are 0, 1 and 2. At index 1 the branch stays on the chain as index 2;
  // at index 2 no child is left, so the child gets the grandparent as its parent and the finished
  // branch drops out.
  if (state.index_ + 1 <= branch.num_keys()) {
    parent = std::unique_ptr<RangeIterState>(new RangeIterState(Kind::Internal, state.index_ + 1, std::move(parent),
                                                                std::move(state.page_), state.fixed_key_size_,
                                                                state.fixed_value_size_, state.depth_));
  }
  TOLV_TRY_ASSIGN(RangeIterState next, on_page(std::move(child_page), 0, state.fixed_key_size_, state.fixed_value_size_,
                                               std::move(parent), state.depth_ + 1));
  return std::optional<RangeIterState>(std::move(next));
}

bool RangeIterState::step_within_leaf() {
  if (kind_ != Kind::Leaf) return false;
  // The leaf's pair count, as LeafAccessor reads it.
  const ByteView bytes = page_.memory();
  // A page too short for its count field counts as having no pairs, so the step is refused instead
  // of reading past the end.
  const size_t n = bytes.size() >= 4 ? read_u16_le(bytes, 2) : 0;
  if (index_ + 1 >= n) return false;
  ++index_;
  return true;
}

Result<EntryRanges, StorageError> RangeIterState::entry_ranges() const {
  if (kind_ != Kind::Leaf) fatal("entry ranges of a branch position");
  const LeafAccessor leaf(page_.memory(), fixed_key_size_, fixed_value_size_);
  const std::optional<EntryRanges> ranges = leaf.entry_ranges(index_);
  if (ranges) return *ranges;
  return btree_base::checked_entry_ranges(leaf, index_, page_.get_page_number());
}

void RangeIterState::skip_to_last_entry() {
  if (kind_ != Kind::Leaf) return;
  // on_page admits a leaf position only with an index below the count, so there is at least one
  // pair and the subtraction cannot wrap.
  index_ = LeafAccessor(page_.memory(), fixed_key_size_, fixed_value_size_).num_pairs() - 1;
}

// --- descents ----------------------------------------------------------------------------------------------

namespace btree_iters {

// Follows the outermost child on each level, 0 going forward or num_keys in reverse, until a leaf
// is met. Depth is counted on from the caller's value, so the limit holds for the whole tree.
Result<RangeIterState, StorageError> find_iter_unbounded(PageHandle page, std::unique_ptr<RangeIterState> parent,
                                                         bool reverse, FixedWidth fixed_key_size,
                                                         FixedWidth fixed_value_size, size_t depth,
                                                         const PageManager& mem) {
  for (;; ++depth) {
    const PageNumber number = page.get_page_number();
    TOLV_TRY(check_depth(depth, number));
    TOLV_TRY(btree_base::check_page_header(page.memory(), number));
    if (page_type(page.memory()) == LEAF) {
      const size_t n = LeafAccessor(page.memory(), fixed_key_size, fixed_value_size).num_pairs();
      return RangeIterState::on_page(std::move(page), reverse ? n - 1 : 0, fixed_key_size, fixed_value_size,
                                     std::move(parent), depth);
    }
    const BranchAccessor branch(page.memory(), fixed_key_size);
    const size_t c = reverse ? branch.num_keys() : 0;
    TOLV_TRY_ASSIGN(const PageNumber child, btree_base::checked_child_page(branch, c, number));
    const btree_base::ChildChecksumCheck check(branch, c, child, fixed_value_size);
    TOLV_TRY_ASSIGN(PageHandle child_page, mem.get_page(child, PageHint::None, check));
    // A forward descent leaves each branch on the chain at child 1, the next to visit. A reverse
    // one took the last child, so nothing lies to its right and no branch is added.
    if (!reverse) {
      TOLV_TRY_ASSIGN(RangeIterState next_child, RangeIterState::on_page(std::move(page), c + 1, fixed_key_size,
                                                                         fixed_value_size, std::move(parent), depth));
      parent = std::make_unique<RangeIterState>(std::move(next_child));
    }
    page = std::move(child_page);
  }
}

Result<BoundPosition, StorageError> find_iter_left(PageHandle page, std::unique_ptr<RangeIterState> parent,
                                                   ByteView bound, KeyCompare compare, FixedWidth fixed_key_size,
                                                   FixedWidth fixed_value_size, size_t depth, const PageManager& mem) {
  for (;; ++depth) {
    const PageNumber number = page.get_page_number();
    TOLV_TRY(check_depth(depth, number));
    TOLV_TRY(btree_base::check_page_header(page.memory(), number));
    if (page_type(page.memory()) == LEAF) {
      const LeafAccessor leaf(page.memory(), fixed_key_size, fixed_value_size);
      TOLV_TRY_ASSIGN(const SearchPosition position, checked_position(leaf, bound, compare, number));
      const size_t n = leaf.num_pairs();
      // In a leaf with keys 10, 20 and 30, the bound 25 gives index 2, which is inside. The bound
      // 35 gives index 3, equal to n, so the position falls back to index 2 with include clear,
      // and the first step then leaves this leaf.
      const bool inside = position.index < n;
      TOLV_TRY_ASSIGN(RangeIterState state,
                      RangeIterState::on_page(std::move(page), inside ? position.index : n - 1, fixed_key_size,
                                              fixed_value_size, std::move(parent), depth));
      return BoundPosition{inside, std::move(state)};
    }
    const BranchAccessor branch(page.memory(), fixed_key_size);
    TOLV_TRY_ASSIGN(const auto child, checked_child_for_key(branch, bound, compare, number));
    const btree_base::ChildChecksumCheck check(branch, child.first, child.second, fixed_value_size);
    TOLV_TRY_ASSIGN(PageHandle child_page, mem.get_page(child.second, PageHint::None, check));
    // For the last child child.first equals num_keys; the branch then has nothing more to visit
    // and stays off the chain.
    if (child.first < branch.num_keys()) {
      TOLV_TRY_ASSIGN(RangeIterState next_child,
                      RangeIterState::on_page(std::move(page), child.first + 1, fixed_key_size, fixed_value_size,
                                              std::move(parent), depth));
      parent = std::make_unique<RangeIterState>(std::move(next_child));
    }
    page = std::move(child_page);
  }
}

// Searches down like find_iter_left but keeps no chain, because the back position is only compared
// with and never stepped.
Result<BoundPosition, StorageError> find_iter_right(PageHandle page, ByteView bound, bool bound_included,
                                                    KeyCompare compare, FixedWidth fixed_key_size,
                                                    FixedWidth fixed_value_size, size_t depth, const PageManager& mem) {
  for (;; ++depth) {
    const PageNumber number = page.get_page_number();
    TOLV_TRY(check_depth(depth, number));
    TOLV_TRY(btree_base::check_page_header(page.memory(), number));
    if (page_type(page.memory()) == LEAF) {
      const LeafAccessor leaf(page.memory(), fixed_key_size, fixed_value_size);
      TOLV_TRY_ASSIGN(const SearchPosition position, checked_position(leaf, bound, compare, number));
      const size_t n = leaf.num_pairs();
      const bool inside = position.index < n;
      TOLV_TRY_ASSIGN(RangeIterState state, RangeIterState::on_page(std::move(page), inside ? position.index : n - 1,
                                                                    fixed_key_size, fixed_value_size, nullptr, depth));
      // With keys 10, 20 and 30: the bound 20 gives index 1, included only if the bound is; 25
      // gives index 2, the entry 30, which is left out; 35 lies past the end, so the last entry is
      // taken and belongs to the range.
      return BoundPosition{inside ? bound_included && position.found : true, std::move(state)};
    }
    const BranchAccessor branch(page.memory(), fixed_key_size);
    TOLV_TRY_ASSIGN(const auto child, checked_child_for_key(branch, bound, compare, number));
    const btree_base::ChildChecksumCheck check(branch, child.first, child.second, fixed_value_size);
    TOLV_TRY_ASSIGN(PageHandle child_page, mem.get_page(child.second, PageHint::None, check));
    page = std::move(child_page);
  }
}

}  // namespace btree_iters

// --- BtreeRangeIter ----------------------------------------------------------------------------------------

BtreeRangeIter BtreeRangeIter::empty(std::shared_ptr<PageManager> mem) {
  return BtreeRangeIter(std::move(mem));
}

Result<BtreeRangeIter, StorageError> BtreeRangeIter::create(const KeyRange& range, const std::optional<TreeHeader>& root,
                                                            KeyCompare compare, FixedWidth fixed_key_size,
                                                            FixedWidth fixed_value_size,
                                                            std::shared_ptr<PageManager> mem) {
  if (range.lower && range.upper) {
    const std::strong_ordering c = compare(*range.lower, range.upper->key);
    // Turned bounds such as 30 to 10 are empty, and so is 20 to an excluded 20, whereas 20 to an
    // included 20 can still yield an entry.
    if (c > 0 || (c == 0 && !range.upper->included)) return empty(std::move(mem));
  }
  if (!root) return empty(std::move(mem));
  BtreeRangeIter it(mem);
  const btree_base::ChecksumCheck root_check(root->root, root->checksum, fixed_key_size, fixed_value_size);

  // The root is fetched once for each end, because each descent takes over the handle it is given.
  TOLV_TRY_ASSIGN(PageHandle front_root, mem->get_page(root->root, PageHint::None, root_check));
  if (range.lower) {
    TOLV_TRY_ASSIGN(btree_iters::BoundPosition front,
                    btree_iters::find_iter_left(std::move(front_root), nullptr, *range.lower, compare, fixed_key_size,
                                                fixed_value_size, 1, *mem));
    it.include_left_ = front.include;
    it.left_ = std::move(front.position);
  } else {
    TOLV_TRY_ASSIGN(RangeIterState front, btree_iters::find_iter_unbounded(std::move(front_root), nullptr, false,
                                                                           fixed_key_size, fixed_value_size, 1, *mem));
    it.include_left_ = true;
    it.left_ = std::move(front);
  }

  TOLV_TRY_ASSIGN(PageHandle back_root, mem->get_page(root->root, PageHint::None, root_check));
  if (range.upper) {
    TOLV_TRY_ASSIGN(btree_iters::BoundPosition back,
                    btree_iters::find_iter_right(std::move(back_root), range.upper->key, range.upper->included, compare,
                                                 fixed_key_size, fixed_value_size, 1, *mem));
    it.include_right_ = back.include;
    it.right_ = std::move(back.position);
  } else {
    TOLV_TRY_ASSIGN(RangeIterState back, btree_iters::find_iter_unbounded(std::move(back_root), nullptr, true,
                                                                          fixed_key_size, fixed_value_size, 1, *mem));
    it.include_right_ = true;
    it.right_ = std::move(back);
  }
  return it;
}

// Indexes can be compared only when both positions are on the same leaf; until then the front is
// taken to lie before the back.
bool BtreeRangeIter::front_passed_back(bool after_step) const {
  if (!left_ || !right_) return false;
  if (left_->kind() != RangeIterState::Kind::Leaf || right_->kind() != RangeIterState::Kind::Leaf) return false;
  if (left_->page_number() != right_->page_number()) return false;
  // After a step the front stands on an entry not yet handed out. With the back at index 2, index
  // 2 may still be yielded if the back is included; otherwise index 1 was the last.
  if (after_step) return !(left_->index() < right_->index() || (left_->index() == right_->index() && include_right_));
  // Before a step, an equal index leaves something to yield only if the front entry is still to be
  // handed out and the back is included. Once that entry has been yielded, include_left_ is clear
  // and the range ends here.
  return left_->index() > right_->index() || (left_->index() == right_->index() && !(include_left_ && include_right_));
}

Result<std::optional<EntryGuard>, StorageError> BtreeRangeIter::next() {
  TOLV_TRY_ASSIGN(const std::optional<EntryRanges> ranges, next_ranges());
  if (!ranges) return std::optional<EntryGuard>();
  return std::optional<EntryGuard>(EntryGuard(left_->page(), *ranges));
}

// include_left_ says whether the front entry is still to be handed out. If it is clear, the front
// is first moved on; then the position is held against the back and, on a leaf, yielded. A branch
// position yields nothing and sends the loop round again.
Result<std::optional<EntryRanges>, StorageError> BtreeRangeIter::next_ranges() {
  // Say the lower bound 25 ended on 20, the last pair of one leaf, with include clear, and the
  // upper bound 28 on 30, the first pair of the next leaf, excluded. The front steps to the
  // branch, then to index 0 of the second leaf, where it meets the back and the range ends with
  // nothing yielded.
  for (;;) {
    if (front_passed_back(false)) return std::optional<EntryRanges>();
    if (!include_left_) {
      if (!left_) return std::optional<EntryRanges>();
      // Most steps stay on the leaf: no need to move the position through next().
      if (!left_->step_within_leaf()) {
        RangeIterState front = std::move(*left_);
        // Cleared before the read, so that a failed step leaves no front position and later calls
        // end.
        left_.reset();
        TOLV_TRY_ASSIGN(std::optional<RangeIterState> stepped, RangeIterState::next(std::move(front), *mem_));
        if (!stepped) return std::optional<EntryRanges>();
        left_ = std::move(*stepped);
      }
    } else if (!left_) {
      return std::optional<EntryRanges>();
    }
    if (front_passed_back(true)) {
      // The range is exhausted; nothing is yielded any more.
      left_.reset();
      right_.reset();
      return std::optional<EntryRanges>();
    }
    // Whatever the front stands on is now used up, so the next pass must step before it yields.
    // This holds for a branch position too, which has to be entered.
    include_left_ = false;
    if (left_->kind() == RangeIterState::Kind::Leaf) {
      Result<EntryRanges, StorageError> ranges = left_->entry_ranges();
      if (!ranges.ok()) {
        left_.reset();
        right_.reset();
        return err(std::move(ranges).error());
      }
      return std::optional<EntryRanges>(*ranges);
    }
  }
}

// --- AllPagesIter ------------------------------------------------------------------------------------------

Result<AllPagesIter, StorageError> AllPagesIter::create(const std::optional<TreeHeader>& root, FixedWidth fixed_key_size,
                                                        FixedWidth fixed_value_size, std::shared_ptr<PageManager> mem) {
  AllPagesIter it(mem);
  if (!root) return it;
  const btree_base::ChecksumCheck check(root->root, root->checksum, fixed_key_size, fixed_value_size);
  TOLV_TRY_ASSIGN(PageHandle page, mem->get_page(root->root, PageHint::None, check));
  TOLV_TRY_ASSIGN(RangeIterState start,
                  RangeIterState::on_page(std::move(page), 0, fixed_key_size, fixed_value_size, nullptr, 1));
  it.next_ = std::move(start);
  return it;
}

Result<std::optional<PageNumber>, StorageError> AllPagesIter::next() {
  for (;;) {
    if (!next_) return std::optional<PageNumber>();
    RangeIterState position = std::move(*next_);
    // If the step below fails, next_ stays empty and the walk is over.
    next_.reset();
    const PageNumber page = position.page_number();
    // A branch turns up again for each further child, with a higher index, so only index 0 counts
    // as a first visit. A root with 1 key is met at 0, then its first leaf, then the root at 1,
    // which is passed over, then the second leaf.
    const bool first_position = position.index() == 0;
    // The rest of a leaf holds no page; step past it at once.
    position.skip_to_last_entry();
    TOLV_TRY_ASSIGN(next_, RangeIterState::next(std::move(position), *mem_));
    if (first_position) return std::optional<PageNumber>(page);
  }
}

}  // namespace tolv
