// The write transaction's handles of one B-tree: MutableBtree<K, V> (lookups, insert, in-place replace,
// reserve, remove, retain, extraction) and UntypedBtreeMut (the commit's walks over the pages the
// transaction wrote: the finalizing checksum walk and the visit of written leaves).
//
// Lock order, outermost first: the tree's freed-page list mutex, then the transaction's page tracker
// mutex, then the page manager's locks. insert, insert_reserve and remove hold the freed-page list mutex
// for the whole change; insert_inplace takes neither tree lock; retain and the extraction take both only
// to settle the pages they replaced.
//
// Failed handle: a change that fails part-way may leave the unchanged root naming pages it already gave
// up. After the first error of a change the handle is failed: every later operation returns that error,
// and failure() reports it, so the transaction is not committed (abort still proceeds).
//
// Live guards: a WritableValueGuard, a removal guard (RemovalGuard holding a pair that leaves its leaf on
// release) and an extraction hold the tree's pages or root; every operation first checks that none is
// live and stops the program with a clear message otherwise.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "tolv/src/error.h"
#include "tolv/src/poison_mutex.h"
#include "tolv/src/result.h"
#include "tolv/src/transaction_tracker.h"
#include "tolv/src/tree_store/btree_base.h"
#include "tolv/src/tree_store/btree_extract_iter.h"
#include "tolv/src/tree_store/btree_iters.h"
#include "tolv/src/tree_store/btree_mutator.h"
#include "tolv/src/tree_store/page_store/page_manager.h"
#include "tolv/src/types.h"

namespace tolv {

// A removed value. When the pair was removed from a leaf of this transaction in place, it leaves the
// leaf only when this guard is released, and the guard counts as live on its tree until then. Move-only.
template <StoredType V>
class RemovalGuard {
 public:
  RemovalGuard(AccessGuard<V> guard, LiveGuardToken token) : token_(std::move(token)), guard_(std::move(guard)) {}

  // The removed value's bytes; valid while the guard lives.
  ByteView bytes() const { return guard_.bytes(); }
  auto value() const requires DecodableType<V> { return guard_.value(); }
  // A copy of the bytes; the guard is released with this object.
  std::vector<uint8_t> value_to_vec() && {
    const ByteView b = bytes();
    return std::vector<uint8_t>(b.begin(), b.end());
  }
  const AccessGuard<V>& guard() const { return guard_; }

 private:
  LiveGuardToken token_;  // released after the guard, once the pair has left the leaf
  AccessGuard<V> guard_;
};

// The untyped body of MutableBtree: everything that does not depend on the key and value types.
class MutableBtreeBase {
 public:
  MutableBtreeBase(const MutableBtreeBase&) = delete;
  MutableBtreeBase& operator=(const MutableBtreeBase&) = delete;

  // The tree's current root (none for an empty tree). Valid until the next change.
  const std::optional<TreeHeader>& get_root() const { return state_->root; }
  // The first error of a change, once the handle failed; the transaction must then not be committed.
  const std::optional<StorageError>& failure() const { return state_->failure; }
  // The number of entries; the root page is read first, so an unreadable root fails.
  Result<uint64_t, StorageError> len();
  Result<bool, StorageError> is_empty();

  const std::shared_ptr<PageManager>& page_manager() const { return mem_; }
  const std::shared_ptr<TransactionGuard>& transaction_guard() const { return transaction_guard_; }
  const std::shared_ptr<FreedPageList>& freed_pages() const { return freed_pages_; }
  const std::shared_ptr<GuardedPageTracker>& allocated_pages() const { return allocated_pages_; }
  const TreeTypes& types() const { return types_; }

 protected:
  MutableBtreeBase(std::optional<TreeHeader> root, std::shared_ptr<TransactionGuard> transaction_guard,
                   std::shared_ptr<PageManager> mem, std::shared_ptr<FreedPageList> freed_pages,
                   std::shared_ptr<GuardedPageTracker> allocated_pages, TreeTypes types);
  MutableBtreeBase(MutableBtreeBase&&) noexcept = default;
  MutableBtreeBase& operator=(MutableBtreeBase&&) noexcept = default;

  // Every operation starts here: stops the program when a guard of the tree is live, returns the
  // latched error of a failed handle.
  Result<void, StorageError> begin_operation() const;
  // Reads the root page (a read error is returned), as every lookup does first.
  Result<std::optional<PageHandle>, StorageError> read_root() const;

  Result<std::optional<std::pair<PageHandle, EntryRanges>>, StorageError> get_untyped(ByteView key);
  Result<BtreeRangeIter, StorageError> range_untyped(const KeyRange& range);
  Result<std::optional<UntypedValueGuard>, StorageError> insert_untyped(ByteView key, ByteView value);
  Result<void, StorageError> insert_inplace_untyped(ByteView key, ByteView value);
  Result<WritableValueGuard, StorageError> insert_reserve_untyped(ByteView key, size_t len);
  Result<std::optional<UntypedValueGuard>, StorageError> remove_untyped(ByteView key);
  Result<void, StorageError> retain_untyped();
  Result<UntypedExtractIter, StorageError> extract_untyped(ByteView upper_excluded);

  // Stops the program for a key or value whose width the tree's type does not have (a caller's bug the
  // page builders would otherwise meet deep inside a change).
  void check_widths(ByteView key, std::optional<size_t> value_len) const;
  // Latches `e` as the handle's failure (the first one stays) and returns it.
  StorageError fail(StorageError e) { return state_->fail(std::move(e)); }
  LiveGuardToken live_token() const { return LiveGuardToken(guards_); }

 private:
  Result<void, StorageError> delete_every_entry(BtreeRangeIter& entries, std::vector<PageNumber>& replaced);

  std::shared_ptr<TreeState> state_;  // shared with the handle's extractions
  std::shared_ptr<PageManager> mem_;
  std::shared_ptr<TransactionGuard> transaction_guard_;
  std::shared_ptr<FreedPageList> freed_pages_;
  std::shared_ptr<GuardedPageTracker> allocated_pages_;
  TreeTypes types_;
  std::shared_ptr<LiveGuardCount> guards_;
};

// The handle of one tree of K -> V in the write transaction. Keys and values are given in their encoded
// form. Move-only; the handle must outlive its extractions.
template <class K, class V>
class MutableBtree : public MutableBtreeBase {
  static_assert(KeyType<K> && StoredType<V>, "MutableBtree needs a key type and a value type of types.h");

 public:
  // Requires: `allocated_pages` is the tracker of the tree's namespace in this transaction and
  // `freed_pages` the tree's list. Reads no page.
  MutableBtree(std::optional<TreeHeader> root, std::shared_ptr<TransactionGuard> transaction_guard,
               std::shared_ptr<PageManager> mem, std::shared_ptr<FreedPageList> freed_pages,
               std::shared_ptr<GuardedPageTracker> allocated_pages)
      : MutableBtreeBase(root, std::move(transaction_guard), std::move(mem), std::move(freed_pages),
                         std::move(allocated_pages), TreeTypes::of<K, V>()) {}
  MutableBtree(MutableBtree&&) noexcept = default;
  MutableBtree& operator=(MutableBtree&&) noexcept = default;

  // The value stored under `key`, or none; finds keys written earlier in this transaction. The guard
  // holds its page and must be released before the tree is changed.
  Result<std::optional<AccessGuard<V>>, StorageError> get(ByteView key) {
    TOLV_TRY_ASSIGN(auto found, get_untyped(key));
    if (!found) return std::optional<AccessGuard<V>>();
    auto [page, r] = std::move(*found);
    return std::optional<AccessGuard<V>>(
        AccessGuard<V>::with_page(std::move(page), r.value_start, r.value_end - r.value_start));
  }
  // The entries between the range's bounds, in key order, from the current root.
  Result<BtreeRangeIter, StorageError> range(const KeyRange& keys) { return range_untyped(keys); }

  // Inserts the pair or replaces the value of an existing key; returns the previous value (none for a
  // new key), which stays readable after later changes.
  Result<std::optional<AccessGuard<V>>, StorageError> insert(ByteView key, ByteView value) {
    TOLV_TRY_ASSIGN(std::optional<UntypedValueGuard> previous, insert_untyped(key, value));
    if (!previous) return std::optional<AccessGuard<V>>();
    return std::optional<AccessGuard<V>>(std::move(*previous).template into_guard<V>());
  }
  // Overwrites the value of a key inserted in this transaction, allocating and freeing no page. Requires
  // (the program stops otherwise): the key present, its pages written in this transaction, and a value no
  // longer than the stored one.
  Result<void, StorageError> insert_inplace(ByteView key, ByteView value) { return insert_inplace_untyped(key, value); }
  // Inserts `key` with `len` zero bytes (replacing an earlier value) and returns a guard on them, for the
  // caller to fill before it releases the guard. A page list needs at least 8 bytes (the program stops
  // otherwise).
  Result<WritableValueGuard, StorageError> insert_reserve(ByteView key, size_t len) {
    if constexpr (std::is_same_v<V, PageList>) {
      if (len < 8) fatal("assertion failed: data.len() >= 8");
    }
    return insert_reserve_untyped(key, len);
  }
  // Removes `key`; returns the removed value, or none when it is absent (nothing changes then).
  Result<std::optional<RemovalGuard<V>>, StorageError> remove(ByteView key) {
    TOLV_TRY_ASSIGN(std::optional<UntypedValueGuard> removed, remove_untyped(key));
    if (!removed) return std::optional<RemovalGuard<V>>();
    LiveGuardToken token = removed->remove_on_drop ? live_token() : LiveGuardToken();
    return std::optional<RemovalGuard<V>>(
        RemovalGuard<V>(std::move(*removed).template into_guard<V>(), std::move(token)));
  }
  // Removes every entry; the tree ends empty.
  Result<void, StorageError> retain() { return retain_untyped(); }
  // Takes out every entry below `upper_excluded`, one per step. No other operation may run on the tree
  // while the extraction lives; its release settles the pages it replaced.
  Result<BtreeExtractIter<K, V>, StorageError> extract_range(ByteView upper_excluded) {
    TOLV_TRY_ASSIGN(UntypedExtractIter inner, extract_untyped(upper_excluded));
    return BtreeExtractIter<K, V>(std::move(inner));
  }
};

// Called with each leaf written in this transaction; takes the page over.
using DirtyLeafVisitor = std::function<Result<void, StorageError>(WritablePage)>;

// A tree of the write transaction known by its root and widths, for the commit's walks. Both walks
// descend only through pages written in this transaction (all of whose ancestors are written too).
class UntypedBtreeMut {
 public:
  UntypedBtreeMut(std::optional<TreeHeader> root, FixedWidth fixed_key_size, FixedWidth fixed_value_size,
                  std::shared_ptr<PageManager> mem, std::shared_ptr<FreedPageList> freed_pages)
      : root_(root),
        fixed_key_size_(fixed_key_size),
        fixed_value_size_(fixed_value_size),
        mem_(std::move(mem)),
        freed_pages_(std::move(freed_pages)) {}

  // The root with its real checksum: every placeholder in the written pages is replaced bottom-up, each
  // written page hashed once, clean pages neither read nor hashed. A root not written in this
  // transaction comes back unchanged. On an error the caller keeps the old root.
  Result<std::optional<TreeHeader>, StorageError> finalize_dirty_checksums();
  // The recursive part: the checksum of a written page, after its written children's entries were set.
  Result<Checksum, StorageError> finalize_dirty_checksums_helper(PageNumber page, size_t depth);
  // Calls the visitor with every leaf written in this transaction, in key order; the first error of a
  // page or of the visitor ends the walk.
  Result<void, StorageError> visit_dirty_leaves(const DirtyLeafVisitor& visitor);
  Result<void, StorageError> visit_dirty_leaves_helper(PageNumber page, const DirtyLeafVisitor& visitor, size_t depth);

  const std::optional<TreeHeader>& get_root() const { return root_; }

 private:
  std::optional<TreeHeader> root_;
  FixedWidth fixed_key_size_;
  FixedWidth fixed_value_size_;
  std::shared_ptr<PageManager> mem_;
  std::shared_ptr<FreedPageList> freed_pages_;  // not used by the walks
};

// Every (key type, value type) pair the engine changes.
extern template class MutableBtree<std::string_view, StoredTableDefinition>;
extern template class MutableBtree<Unit, SavepointId>;
extern template class MutableBtree<SavepointId, SerializedSavepoint>;
extern template class MutableBtree<TransactionIdWithPagination, PageList>;
extern template class MutableBtree<AllocatorStateKey, ByteView>;
extern template class MutableBtree<std::array<uint8_t, 32>, ByteView>;
extern template class MutableBtree<std::array<uint8_t, 36>, ByteView>;
extern template class MutableBtree<std::string_view, ByteView>;

}  // namespace tolv
