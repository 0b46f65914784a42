#include "tolv/src/tree_store/btree.h"

#include <string>

namespace tolv {

namespace btree_detail {

Result<void, StorageError> check_descent(const PageHandle& page, size_t depth) {
  if (depth > MAX_TREE_DEPTH) {
    return err(btree_base::corrupted_page(page.get_page_number(),
                                          "Tree deeper than " + std::to_string(MAX_TREE_DEPTH) + " levels"));
  }
  return btree_base::check_page_header(page.memory(), page.get_page_number());
}

StorageError unreadable_keys(const PageHandle& page) {
  return page_type(page.memory()) == LEAF
             ? btree_base::corrupted_leaf(page.get_page_number(), "Keys lie outside the page")
             : btree_base::corrupted_branch(page.get_page_number(), "Keys lie outside the page");
}

Result<std::pair<PageHandle, EntryRanges>, StorageError> find_last(PageHandle page, FixedWidth fixed_key_size,
                                                                   FixedWidth fixed_value_size, PageHint hint,
                                                                   const PageManager& mem) {
  for (size_t depth = 1;; ++depth) {
    TOLV_TRY(check_descent(page, depth));
    if (page_type(page.memory()) == LEAF) {
      const LeafAccessor leaf(page.memory(), fixed_key_size, fixed_value_size);
      TOLV_TRY_ASSIGN(const EntryRanges r,
                      btree_base::checked_entry_ranges(leaf, leaf.num_pairs() - 1, page.get_page_number()));
      return std::make_pair(std::move(page), r);
    }
    const BranchAccessor branch(page.memory(), fixed_key_size);
    TOLV_TRY_ASSIGN(const PageNumber child,
                    btree_base::checked_child_page(branch, branch.num_keys(), page.get_page_number()));
    TOLV_TRY_ASSIGN(PageHandle child_page, mem.get_page(child, hint));
    page = std::move(child_page);
  }
}

}  // namespace btree_detail

// --- PagePath ----------------------------------------------------------------------------------------------

PagePath PagePath::with_child(PageNumber child) const {
  PagePath next = *this;
  next.path_.push_back(child);
  return next;
}

PagePath PagePath::with_subpath(const PagePath& other) const {
  PagePath next = *this;
  next.path_.insert(next.path_.end(), other.path_.begin(), other.path_.end());
  return next;
}

// --- UntypedBtree ------------------------------------------------------------------------------------------

Result<void, StorageError> UntypedBtree::visit_pages(const PageVisitor& visitor) const {
  if (!root_) return {};
  return visit_pages_helper(PagePath(root_->root), visitor, 1);
}

Result<void, StorageError> UntypedBtree::visit_pages_helper(PagePath path, const PageVisitor& visitor,
                                                            size_t depth) const {
  const PageNumber number = path.page_number();
  if (depth > MAX_TREE_DEPTH) {
    return err(btree_base::corrupted_page(number, "Tree deeper than " + std::to_string(MAX_TREE_DEPTH) + " levels"));
  }
  TOLV_TRY(visitor(path));
  TOLV_TRY_ASSIGN(const PageHandle page, mem_->get_page(number, PageHint::None));
  TOLV_TRY(btree_base::check_page_header(page.memory(), number));
  if (page_type(page.memory()) == LEAF) return {};
  const BranchAccessor branch(page.memory(), fixed_key_size_);
  for (size_t i = 0; i <= branch.num_keys(); ++i) {
    TOLV_TRY_ASSIGN(const PageNumber child, btree_base::checked_child_page(branch, i, number));
    TOLV_TRY(visit_pages_helper(path.with_child(child), visitor, depth + 1));
  }
  return {};
}

Result<bool, StorageError> UntypedBtree::verify_checksum() const {
  if (!root_) return true;
  return verify_checksum_helper(root_->root, root_->checksum, 1);
}

Result<bool, StorageError> UntypedBtree::verify_checksum_helper(PageNumber number, Checksum expected,
                                                                size_t depth) const {
  if (depth > MAX_TREE_DEPTH) return false;
  Result<PageHandle, StorageError> read = mem_->get_page(number, PageHint::None);
  // A page number that cannot lie in the file is damage, like a wrong checksum; other failures are errors.
  if (!read.ok()) {
    if (read.error().is<StorageError::Corrupted>()) return false;
    return err(std::move(read).error());
  }
  const PageHandle page = std::move(read).value();
  const uint8_t type = page_type(page.memory());
  if (type == LEAF) {
    const auto sum = btree_base::leaf_checksum(page, fixed_key_size_, fixed_value_size_);
    return sum.ok() && *sum == expected;
  }
  if (type != BRANCH) return false;
  const auto sum = btree_base::branch_checksum(page, fixed_key_size_);
  if (!sum.ok() || *sum != expected) return false;
  const BranchAccessor branch(page.memory(), fixed_key_size_);
  for (size_t i = 0; i <= branch.num_keys(); ++i) {
    const std::optional<PageNumber> child = branch.child_page(i);
    const std::optional<Checksum> child_sum = branch.child_checksum(i);
    if (!child || !child_sum) return false;
    TOLV_TRY_ASSIGN(const bool child_ok, verify_checksum_helper(*child, *child_sum, depth + 1));
    if (!child_ok) return false;
  }
  return true;
}

template class Btree<std::string_view, StoredTableDefinition>;
template class Btree<Unit, SavepointId>;
template class Btree<SavepointId, SerializedSavepoint>;
template class Btree<TransactionIdWithPagination, PageList>;
template class Btree<AllocatorStateKey, ByteView>;
template class Btree<std::array<uint8_t, 32>, ByteView>;
template class Btree<std::array<uint8_t, 36>, ByteView>;
template class Btree<std::string_view, ByteView>;

}  // namespace tolv
