// Read handles of a stored B-tree. Btree<K, V> is the typed handle of one tree in a read or write
// transaction: point lookups, the last entry and iteration, starting from the root page it fetched when
// it was made. UntypedBtree knows a tree only by its root and its two widths: it walks every page and
// checks a whole tree against its stored checksums. Nothing here writes a page.
//
// Descents and walks go at most MAX_TREE_DEPTH levels deep: a damaged file whose pages point in a cycle
// gives StorageError::Corrupted (UntypedBtree::verify_checksum: false) instead of unbounded recursion.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "tolv/src/error.h"
#include "tolv/src/result.h"
#include "tolv/src/transaction_tracker.h"
#include "tolv/src/tree_store/btree_base.h"
#include "tolv/src/tree_store/btree_iters.h"
#include "tolv/src/tree_store/page_store/page_manager.h"

namespace tolv {

namespace btree_detail {

// The value of `key` beneath `page`: the leaf's value range, or none when the key is absent. The
// descent reads one page per level with `hint`.
template <class Compare>
Result<std::optional<std::pair<PageHandle, std::pair<size_t, size_t>>>, StorageError> find_value(
    PageHandle page, ByteView key, Compare&& compare, FixedWidth fixed_key_size, FixedWidth fixed_value_size,
    PageHint hint, const PageManager& mem);

// As find_value, from a page the caller keeps alive (a tree's root) and with the checks of the common
// case inline: takes a reference to `root` only when the value lies in it.
template <class Compare>
Result<std::optional<std::pair<PageHandle, std::pair<size_t, size_t>>>, StorageError> find_value_from(
    const PageHandle& root, ByteView key, Compare&& compare, FixedWidth fixed_key_size, FixedWidth fixed_value_size,
    PageHint hint, const PageManager& mem);

// The key and value ranges of the last entry beneath `page`.
Result<std::pair<PageHandle, EntryRanges>, StorageError> find_last(PageHandle page, FixedWidth fixed_key_size,
                                                                   FixedWidth fixed_value_size, PageHint hint,
                                                                   const PageManager& mem);

// Corruption texts of a descent.
Result<void, StorageError> check_descent(const PageHandle& page, size_t depth);
StorageError unreadable_keys(const PageHandle& page);

}  // namespace btree_detail

// The typed read handle of one tree (K a key type, V a value type of types.h). Holds the root page from
// its creation on, the page manager and the transaction's guard. Move-only; the guards it returns hold
// their own page references and may outlive it.
template <class K, class V>
class Btree {
  static_assert(KeyType<K> && StoredType<V>, "Btree needs a key type and a value type of types.h");

 public:
  static constexpr FixedWidth fixed_key_size() { return TypeDescription<K>::fixed_width; }
  static constexpr FixedWidth fixed_value_size() { return TypeDescription<V>::fixed_width; }

  // Fetches the root page with `hint` (an empty tree reads none). A read error is returned.
  static Result<Btree, StorageError> create(std::optional<TreeHeader> root, PageHint hint,
                                            std::shared_ptr<TransactionGuard> transaction_guard,
                                            std::shared_ptr<PageManager> mem) {
    std::optional<PageHandle> cached_root;
    if (root) {
      const btree_base::ChecksumCheck check(root->root, root->checksum, fixed_key_size(), fixed_value_size());
      TOLV_TRY_ASSIGN(PageHandle page, mem->get_page(root->root, hint, check));
      cached_root.emplace(std::move(page));
    }
    return Btree(root, std::move(cached_root), std::move(mem), std::move(transaction_guard), hint);
  }

  Btree(Btree&&) noexcept = default;
  Btree& operator=(Btree&&) noexcept = default;
  Btree(const Btree&) = delete;
  Btree& operator=(const Btree&) = delete;

  // The value stored under the encoded key, none when absent or the tree is empty, or the error of a
  // page read or a damaged page.
  Result<std::optional<AccessGuard<V>>, StorageError> get(ByteView key) const {
    if (!cached_root_) return std::optional<AccessGuard<V>>();
    return get_helper(*cached_root_, key);
  }
  // The recursive part of get, from `page` (borrowed; it must live until the call returns).
  Result<std::optional<AccessGuard<V>>, StorageError> get_helper(const PageHandle& page, ByteView key) const {
    TOLV_TRY_ASSIGN(auto found, btree_detail::find_value_from(page, key, KeyOrder<K>{}, fixed_key_size(),
                                                              fixed_value_size(), hint_, *mem_));
    if (!found) return std::optional<AccessGuard<V>>();
    auto [value_page, range] = std::move(*found);
    return std::optional<AccessGuard<V>>(
        AccessGuard<V>::with_page(std::move(value_page), range.first, range.second - range.first));
  }

  // The entry with the largest key as (key guard, value guard) sharing one page, none for an empty tree.
  Result<std::optional<std::pair<AccessGuard<K>, AccessGuard<V>>>, StorageError> last() const {
    using Entry = std::pair<AccessGuard<K>, AccessGuard<V>>;
    if (!cached_root_) return std::optional<Entry>();
    return last_helper(*cached_root_);
  }
  // The recursive part of last, from `page`.
  Result<std::optional<std::pair<AccessGuard<K>, AccessGuard<V>>>, StorageError> last_helper(PageHandle page) const {
    using Entry = std::pair<AccessGuard<K>, AccessGuard<V>>;
    TOLV_TRY_ASSIGN(auto found,
                    btree_detail::find_last(std::move(page), fixed_key_size(), fixed_value_size(), hint_, *mem_));
    auto [leaf, r] = std::move(found);
    AccessGuard<K> key = AccessGuard<K>::with_page(leaf, r.key_start, r.key_end - r.key_start);
    AccessGuard<V> value = AccessGuard<V>::with_page(std::move(leaf), r.value_start, r.value_end - r.value_start);
    return std::optional<Entry>(Entry(std::move(key), std::move(value)));
  }

  // Every entry of the tree, in key order. The iterator fetches the root afresh (hint None); the caller
  // keeps the transaction alive while it iterates.
  Result<BtreeRangeIter, StorageError> range() const { return range(KeyRange::all()); }
  // The entries between the range's bounds (encoded keys, read only while the iterator is made).
  Result<BtreeRangeIter, StorageError> range(const KeyRange& keys) const {
    return BtreeRangeIter::create(keys, root_, TypeDescription<K>::compare, fixed_key_size(), fixed_value_size(), mem_);
  }

  const std::optional<TreeHeader>& get_root() const { return root_; }
  // The number of entries, from the root record.
  uint64_t len() const { return root_ ? root_->length : 0; }
  const std::shared_ptr<PageManager>& page_manager() const { return mem_; }
  const std::shared_ptr<TransactionGuard>& transaction_guard() const { return transaction_guard_; }
  PageHint hint() const { return hint_; }

 private:
  Btree(std::optional<TreeHeader> root, std::optional<PageHandle> cached_root, std::shared_ptr<PageManager> mem,
        std::shared_ptr<TransactionGuard> transaction_guard, PageHint hint)
      : root_(root),
        cached_root_(std::move(cached_root)),
        mem_(std::move(mem)),
        transaction_guard_(std::move(transaction_guard)),
        hint_(hint) {}

  std::optional<TreeHeader> root_;
  std::optional<PageHandle> cached_root_;  // absent exactly when root_ is
  std::shared_ptr<PageManager> mem_;
  std::shared_ptr<TransactionGuard> transaction_guard_;
  PageHint hint_;  // for the root and every page fetched by lookups
};

// One step of a table's range yields (key guard, value guard) sharing the entry's page. Keeps the
// transaction that made it registered. Move-only.
template <class K, class V>
class TableRange {
 public:
  TableRange(BtreeRangeIter inner, std::shared_ptr<TransactionGuard> transaction_guard)
      : inner_(std::move(inner)), transaction_guard_(std::move(transaction_guard)) {}

  // The next entry, none at the end, or the iterator's error.
  Result<std::optional<std::pair<AccessGuard<K>, AccessGuard<V>>>, StorageError> next() {
    using Entry = std::pair<AccessGuard<K>, AccessGuard<V>>;
    std::optional<EntryRanges> ranges = inner_.next_in_leaf();
    if (!ranges) {
      TOLV_TRY_ASSIGN(ranges, inner_.next_ranges());
      if (!ranges) return std::optional<Entry>();
    }
    const EntryRanges& r = *ranges;
    const PageHandle& page = inner_.current_page();
    // Built in place in the result, never moved: each guard takes its own reference to the page.
    return Result<std::optional<Entry>, StorageError>(
        std::in_place, std::in_place, std::piecewise_construct,
        std::forward_as_tuple(page, r.key_start, r.key_end - r.key_start),
        std::forward_as_tuple(page, r.value_start, r.value_end - r.value_start));
  }

 private:
  BtreeRangeIter inner_;
  std::shared_ptr<TransactionGuard> transaction_guard_;
};

// The page numbers from the top of a walk down to one page, the root first. Never empty.
class PagePath {
 public:
  explicit PagePath(PageNumber root) : path_{root} {}

  // The page the path leads to.
  PageNumber page_number() const { return path_.back(); }
  PagePath with_child(PageNumber child) const;
  // This path followed by every element of `other`.
  PagePath with_subpath(const PagePath& other) const;
  const std::vector<PageNumber>& pages() const { return path_; }
  bool operator==(const PagePath&) const = default;

 private:
  std::vector<PageNumber> path_;
};

// Called once per page of a walk, before the page is read; an error ends the walk.
using PageVisitor = std::function<Result<void, StorageError>(const PagePath&)>;

// A tree known only by its root and its widths, for walks that do not care about key types.
class UntypedBtree {
 public:
  UntypedBtree(std::optional<TreeHeader> root, FixedWidth fixed_key_size, FixedWidth fixed_value_size,
               std::shared_ptr<PageManager> mem)
      : root_(root), fixed_key_size_(fixed_key_size), fixed_value_size_(fixed_value_size), mem_(std::move(mem)) {}

  // Calls `visitor` once per page, depth-first in pre-order (a branch before its children, children
  // first to last), with the page's path. The first error of the visitor or of a read ends the walk.
  Result<void, StorageError> visit_pages(const PageVisitor& visitor) const;
  // The recursive part: visits the page `path` leads to, whose recorded checksum is `expected`, then its
  // subtree. `depth` is its level.
  Result<void, StorageError> visit_pages_helper(PagePath path, Checksum expected, const PageVisitor& visitor,
                                                size_t depth) const;
  // True when every page matches the checksum recorded for it (an empty tree: true). Any sign of damage is
  // false, a page number that cannot lie in the file included; only a failed read is an error. Stops at
  // the first mismatch.
  Result<bool, StorageError> verify_checksum() const;
  // The recursive part, for one page and the checksum recorded for it.
  Result<bool, StorageError> verify_checksum_helper(PageNumber page, Checksum expected, size_t depth) const;

 private:
  std::optional<TreeHeader> root_;
  FixedWidth fixed_key_size_;
  FixedWidth fixed_value_size_;
  std::shared_ptr<PageManager> mem_;
};

// --- templates ---------------------------------------------------------------------------------------------

template <class Compare>
Result<std::optional<std::pair<PageHandle, std::pair<size_t, size_t>>>, StorageError> btree_detail::find_value(
    PageHandle page, ByteView key, Compare&& compare, FixedWidth fixed_key_size, FixedWidth fixed_value_size,
    PageHint hint, const PageManager& mem) {
  return find_value_from(page, key, compare, fixed_key_size, fixed_value_size, hint, mem);
}

template <class Compare>
Result<std::optional<std::pair<PageHandle, std::pair<size_t, size_t>>>, StorageError> btree_detail::find_value_from(
    const PageHandle& root, ByteView key, Compare&& compare, FixedWidth fixed_key_size, FixedWidth fixed_value_size,
    PageHint hint, const PageManager& mem) {
  using Found = std::pair<PageHandle, std::pair<size_t, size_t>>;
  // A page beneath the root lives only until its child is fetched.
  std::optional<PageHandle> below_root;
  const PageHandle* page = &root;
  for (size_t depth = 1;; ++depth) {
    const ByteView bytes = page->memory();
    if (depth > MAX_TREE_DEPTH || !page_header_ok(bytes)) TOLV_TRY(check_descent(*page, depth));
    if (bytes[0] == LEAF) {
      const LeafAccessor leaf(bytes, fixed_key_size, fixed_value_size);
      const std::optional<SearchPosition> position = leaf.position(key, compare);
      if (!position) return err(unreadable_keys(*page));
      if (!position->found) return std::optional<Found>();
      TOLV_TRY_ASSIGN(const EntryRanges r,
                      btree_base::checked_entry_ranges(leaf, position->index, page->get_page_number()));
      PageHandle leaf_page = below_root ? std::move(*below_root) : root;
      return std::optional<Found>(Found(std::move(leaf_page), {r.value_start, r.value_end}));
    }
    const BranchAccessor branch(bytes, fixed_key_size);
    const auto child = branch.child_for_key(key, compare);
    if (!child) return err(unreadable_keys(*page));
    const btree_base::ChildChecksumCheck check(branch, child->first, child->second, fixed_value_size);
    TOLV_TRY_ASSIGN(PageHandle child_page, mem.get_page(child->second, hint, check));
    below_root = std::move(child_page);
    page = &*below_root;
  }
}

// Every (key type, value type) pair the engine stores.
extern template class Btree<std::string_view, StoredTableDefinition>;
extern template class Btree<Unit, SavepointId>;
extern template class Btree<SavepointId, SerializedSavepoint>;
extern template class Btree<TransactionIdWithPagination, PageList>;
extern template class Btree<AllocatorStateKey, ByteView>;
extern template class Btree<std::array<uint8_t, 32>, ByteView>;
extern template class Btree<std::array<uint8_t, 36>, ByteView>;
extern template class Btree<std::string_view, ByteView>;

}  // namespace tolv
