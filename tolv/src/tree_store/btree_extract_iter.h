// The extracting iteration: every entry of a key range is taken out of a tree of the write transaction as
// it is handed out. The entries are read by a range iterator over the tree's pages as they were when the
// extraction began; so that those pages stay intact, the deletions run with `modify_uncommitted` clear
// (no page is edited in place or freed) and the pages they replace are collected. Releasing the
// extraction settles them: a page this transaction allocated is freed at once, any other goes onto the
// tree's freed-page list.
//
// Lock order of the release: the tree's freed-page list mutex, then the page tracker mutex.
#pragma once

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "tolv/src/error.h"
#include "tolv/src/result.h"
#include "tolv/src/tree_store/btree_base.h"
#include "tolv/src/tree_store/btree_iters.h"
#include "tolv/src/tree_store/btree_mutator.h"
#include "tolv/src/tree_store/page_store/page_manager.h"

namespace tolv {

// The untyped body of BtreeExtractIter. Move-only; its release runs once, also after an error or an
// early stop.
class UntypedExtractIter {
 public:
  // Made by MutableBtree::extract_range; `token` keeps the handle's other operations away meanwhile.
  UntypedExtractIter(BtreeRangeIter inner, std::shared_ptr<TreeState> tree, std::shared_ptr<PageManager> mem,
                     std::shared_ptr<FreedPageList> freed_pages, std::shared_ptr<GuardedPageTracker> allocated_pages,
                     TreeTypes types, LiveGuardToken token);
  UntypedExtractIter(UntypedExtractIter&&) noexcept;
  UntypedExtractIter& operator=(UntypedExtractIter&&) noexcept;
  UntypedExtractIter(const UntypedExtractIter&) = delete;
  UntypedExtractIter& operator=(const UntypedExtractIter&) = delete;
  ~UntypedExtractIter();

  // The next entry of the range, already deleted from the tree (its page is the one it was read from,
  // which the deletion left untouched); none at the end; or the error of a read or of the deletion,
  // which also fails the tree's handle and is returned by every later step.
  Result<std::optional<EntryGuard>, StorageError> next();
  // The pages replaced so far and not yet settled.
  const std::vector<PageNumber>& pages_to_free() const;

 private:
  struct State;
  // Releases the range positions, then settles pages_to_free. An error of the settlement (a damaged file)
  // fails the tree's handle.
  void release();

  std::unique_ptr<State> state_;  // null once moved from or released
};

// Takes K -> V entries out of a tree. Move-only; see UntypedExtractIter.
template <class K, class V>
class BtreeExtractIter {
 public:
  explicit BtreeExtractIter(UntypedExtractIter inner) : inner_(std::move(inner)) {}

  // The next entry as (key guard, value guard) sharing the page it was read from; none at the end.
  Result<std::optional<std::pair<AccessGuard<K>, AccessGuard<V>>>, StorageError> next() {
    using Entry = std::pair<AccessGuard<K>, AccessGuard<V>>;
    TOLV_TRY_ASSIGN(std::optional<EntryGuard> entry, inner_.next());
    if (!entry) return std::optional<Entry>();
    const EntryRanges r = entry->ranges();
    PageHandle page = std::move(*entry).take_page();
    AccessGuard<K> key = AccessGuard<K>::with_page(page, r.key_start, r.key_end - r.key_start);
    AccessGuard<V> value = AccessGuard<V>::with_page(std::move(page), r.value_start, r.value_end - r.value_start);
    return std::optional<Entry>(Entry(std::move(key), std::move(value)));
  }
  const std::vector<PageNumber>& pages_to_free() const { return inner_.pages_to_free(); }

 private:
  UntypedExtractIter inner_;
};

}  // namespace tolv
