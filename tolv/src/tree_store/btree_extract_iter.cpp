/*
 * Hands out the entries of a key range while deleting them. Each step takes the next entry from a
 * range iterator, checks its key width and deletes that key from the tree's present root, so
 * reading goes through the old pages while the deletions move the root on. The handles and the
 * list of replaced pages sit in one State, whose release drops the iterator before it settles the
 * list. Errors are recorded in the shared TreeState, which is looked at before the iterator is
 * advanced.
 */
#include "tolv/src/tree_store/btree_extract_iter.h"

#include "tolv/src/fatal.h"

namespace tolv {

struct UntypedExtractIter::State {
  std::optional<BtreeRangeIter> inner;
  std::vector<PageNumber> pages_to_free;
  std::shared_ptr<TreeState> tree;
  std::shared_ptr<PageManager> mem;
  std::shared_ptr<FreedPageList> freed_pages;
  std::shared_ptr<GuardedPageTracker> allocated_pages;
  TreeTypes types;
  // Lives as long as the state, so it is given up only after release is done with the pages.
  LiveGuardToken token;
};

UntypedExtractIter::UntypedExtractIter(BtreeRangeIter inner, std::shared_ptr<TreeState> tree,
                                       std::shared_ptr<PageManager> mem, std::shared_ptr<FreedPageList> freed_pages,
                                       std::shared_ptr<GuardedPageTracker> allocated_pages, TreeTypes types,
                                       LiveGuardToken token)
    : state_(std::make_unique<State>(State{std::move(inner),
                                           {},
                                           std::move(tree),
                                           std::move(mem),
                                           std::move(freed_pages),
                                           std::move(allocated_pages),
                                           types,
                                           std::move(token)})) {}

UntypedExtractIter::UntypedExtractIter(UntypedExtractIter&&) noexcept = default;

UntypedExtractIter::~UntypedExtractIter() {
  release();
}

UntypedExtractIter& UntypedExtractIter::operator=(UntypedExtractIter&& o) noexcept {
  if (this != &o) {
    // The old extraction must be settled first: overwriting state_ alone would destroy its State
    // and lose pages_to_free.
    release();
    state_ = std::move(o.state_);
  }
  return *this;
}

const std::vector<PageNumber>& UntypedExtractIter::pages_to_free() const {
  static const std::vector<PageNumber> none;
  return state_ ? state_->pages_to_free : none;
}

Result<std::optional<EntryGuard>, StorageError> UntypedExtractIter::next() {
  if (!state_ || !state_->inner) return std::optional<EntryGuard>();
  State& s = *state_;
  if (s.tree->failure) return err(*s.tree->failure);  // a failed step ends the extraction
  auto entry = s.inner->next();
  if (!entry.ok()) return err(s.tree->fail(std::move(entry).error()));
  if (!*entry) return std::optional<EntryGuard>();
  // A view into the page that entry holds, so entry must stay alive until the deletion is done.
  const ByteView key = (*entry)->key();
  if (s.types.fixed_key_size && key.size() != *s.types.fixed_key_size) {
    return err(
        s.tree->fail(btree_base::corrupted_leaf((*entry)->page().get_page_number(), "A key of the wrong width")));
  }
  // The deletion copies and frees nothing of the pages the range iterator reads: they stay as they are.
  BtreeMutator mutator(s.tree->root, s.mem, s.pages_to_free, s.allocated_pages, false, s.types);
  auto removed = mutator.delete_key(key);
  if (!removed.ok()) return err(s.tree->fail(std::move(removed).error()));
  if (!*removed) {
    // Only a damaged file (keys out of order) hides an entry from the search that the walk met.
    return err(s.tree->fail(btree_base::corrupted_leaf((*entry)->page().get_page_number(),
                                                       "An entry met by the extraction is not found by its key")));
  }
  return std::move(*entry);
}

void UntypedExtractIter::release() {
  if (!state_) return;
  // Emptying state_ makes a second release do nothing. As s is declared before the lock guards, it
  // is destroyed after them, and so the mutexes outlive their locks.
  std::unique_ptr<State> s = std::move(state_);
  // Gives up the iterator's page references before any page is freed.
  s->inner.reset();
  if (thread_is_unwinding()) return;
  PoisonMutex::Guard freed_lock = s->freed_pages->mutex.lock();
  PoisonMutex::Guard tracker_lock = s->allocated_pages->mutex.lock();
  for (const PageNumber page : s->pages_to_free) {
    auto freed = s->mem->free_if_uncommitted(page, s->allocated_pages->tracker);
    if (!freed.ok()) {
      s->tree->fail(std::move(freed).error());
      return;
    }
    if (!*freed) s->freed_pages->pages.push_back(page);
  }
}

}  // namespace tolv
