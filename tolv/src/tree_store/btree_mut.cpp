/*
 * Runs lookups and changes on one B-tree of a write transaction, then the commit's walks over the
 * pages that transaction wrote. A public operation starts with begin_operation, which stops on a
 * live guard and returns the latched error of a failed handle. A change hands the root in
 * TreeState by reference to a BtreeMutator, which moves the root itself, and an error on the way
 * is latched through fail. Replaced pages reach the freed-page list under its mutex, directly or,
 * for retain, in a settling step at the end. After the changes, finalize_dirty_checksums turns
 * placeholder checksums into real ones from the leaves up.
 */
#include "tolv/src/tree_store/btree_mut.h"

#include <string>

#include "tolv/src/fatal.h"
#include "tolv/src/tree_store/btree.h"

namespace tolv {

// --- MutableBtreeBase --------------------------------------------------------------------------------------

MutableBtreeBase::MutableBtreeBase(std::optional<TreeHeader> root, std::shared_ptr<TransactionGuard> transaction_guard,
                                   std::shared_ptr<PageManager> mem, std::shared_ptr<FreedPageList> freed_pages,
                                   std::shared_ptr<GuardedPageTracker> allocated_pages, TreeTypes types)
    : state_(std::make_shared<TreeState>(TreeState{root, std::nullopt})),
      mem_(std::move(mem)),
      transaction_guard_(std::move(transaction_guard)),
      freed_pages_(std::move(freed_pages)),
      allocated_pages_(std::move(allocated_pages)),
      types_(types),
      guards_(std::make_shared<LiveGuardCount>()) {}

// The guard test comes before the failure test, so a live guard stops the program even on a handle
// that has already failed. The latched error stays in the state and answers later calls too.
Result<void, StorageError> MutableBtreeBase::begin_operation() const {
  if (guards_->live() != 0) {
    fatal(
        "B-tree used while a value guard of it is live: release every WritableValueGuard, removal guard and "
        "extraction of the tree before its next operation");
  }
  if (state_->failure) return err(*state_->failure);
  return {};
}

Result<std::optional<PageHandle>, StorageError> MutableBtreeBase::read_root() const {
  if (!state_->root) return std::optional<PageHandle>();
  // The check carries the checksum recorded in the tree header together with both widths, because
  // how far a leaf's checksum reaches depends on its layout.
  const btree_base::ChecksumCheck check(state_->root->root, state_->root->checksum, types_.fixed_key_size,
                                        types_.fixed_value_size);
  TOLV_TRY_ASSIGN(PageHandle page, mem_->get_page(state_->root->root, PageHint::None, check));
  return std::optional<PageHandle>(std::move(page));
}

Result<uint64_t, StorageError> MutableBtreeBase::len() {
  TOLV_TRY(begin_operation());
  TOLV_TRY(read_root());
  // The count comes from the header, not from the page that was just read. An empty tree has no
  // header and gives 0.
  return state_->root ? state_->root->length : 0;
}

Result<bool, StorageError> MutableBtreeBase::is_empty() {
  TOLV_TRY_ASSIGN(const uint64_t n, len());
  return n == 0;
}

// Hands back the page with the position of the value inside it. Just value_start and value_end are
// filled in, so a caller must not use the key offsets. With 40 and 52, MutableBtree::get makes a
// guard of 12 bytes at offset 40.
Result<std::optional<std::pair<PageHandle, EntryRanges>>, StorageError> MutableBtreeBase::get_untyped(ByteView key) {
  using Found = std::pair<PageHandle, EntryRanges>;
  TOLV_TRY(begin_operation());
  TOLV_TRY_ASSIGN(std::optional<PageHandle> root, read_root());
  if (!root) return std::optional<Found>();
  TOLV_TRY_ASSIGN(auto found, btree_detail::find_value(std::move(*root), key, types_.compare, types_.fixed_key_size,
                                                       types_.fixed_value_size, PageHint::None, *mem_));
  if (!found) return std::optional<Found>();
  auto [page, range] = std::move(*found);
  EntryRanges r;
  r.value_start = range.first;
  r.value_end = range.second;
  return std::optional<Found>(Found(std::move(page), r));
}

// The root page is read here so that an unreadable root fails at once; the iterator then starts
// from the root header. retain_untyped and extract_untyped come through here as well, so
// begin_operation runs twice for them, which works because neither has taken a live token by then.
Result<BtreeRangeIter, StorageError> MutableBtreeBase::range_untyped(const KeyRange& range) {
  TOLV_TRY(begin_operation());
  TOLV_TRY(read_root());
  return BtreeRangeIter::create(range, state_->root, types_.compare, types_.fixed_key_size, types_.fixed_value_size, mem_);
}

// Compares lengths only where the type has a fixed width. For a tree of 8-byte keys, a 5-byte key
// stops the program, while variable-width keys of any length pass.
void MutableBtreeBase::check_widths(ByteView key, std::optional<size_t> value_len) const {
  if (types_.fixed_key_size && key.size() != *types_.fixed_key_size) {
    fatal("a key of " + std::to_string(key.size()) + " bytes for a tree of " + std::to_string(*types_.fixed_key_size) +
          "-byte keys");
  }
  if (value_len && types_.fixed_value_size && *value_len != *types_.fixed_value_size) {
    fatal("a value of " + std::to_string(*value_len) + " bytes for a tree of " +
          std::to_string(*types_.fixed_value_size) + "-byte values");
  }
}

Result<std::optional<UntypedValueGuard>, StorageError> MutableBtreeBase::insert_untyped(ByteView key, ByteView value) {
  TOLV_TRY(begin_operation());
  check_widths(key, value.size());
  // The mutator appends to this list through a reference, so the mutex is held until the change is
  // over. The page tracker's mutex is taken inside it for single steps, which keeps the lock
  // order.
  PoisonMutex::Guard lock = freed_pages_->mutex.lock();
  BtreeMutator mutator(state_->root, mem_, freed_pages_->pages, allocated_pages_, true, types_);
  auto inserted = mutator.insert(key, value);
  if (!inserted.ok()) return err(fail(std::move(inserted).error()));
  InsertResult result = std::move(inserted).value();
  { WritableValueGuard released = std::move(result.new_value); }
  // The guard on the new value is gone by now, so its page is no longer held for writing. The
  // previous value holds its own page, buffer or copy.
  return std::move(result.previous_value);
}

Result<void, StorageError> MutableBtreeBase::insert_inplace_untyped(ByteView key, ByteView value) {
  TOLV_TRY(begin_operation());
  check_widths(key, value.size());
  // Neither tree lock: the change allocates and frees nothing, which the closed tracker enforces.
  std::vector<PageNumber> fake_freed_pages;
  auto closed_tracker = std::make_shared<GuardedPageTracker>();
  closed_tracker->tracker.close();
  BtreeMutator mutator(state_->root, mem_, fake_freed_pages, closed_tracker, true, types_);
  auto replaced = mutator.insert_inplace(key, value);
  if (!replaced.ok()) return err(fail(std::move(replaced).error()));
  // A page number in this list would be lost with the vector and its page would leak, so the
  // program stops instead.
  if (!fake_freed_pages.empty()) fatal("assertion failed: fake_freed_pages.is_empty()");
  return {};
}

// Works as an ordinary insert of `len` zero bytes whose guard is handed out instead of released.
// The caller fills the bytes through that guard, directly in the leaf.
Result<WritableValueGuard, StorageError> MutableBtreeBase::insert_reserve_untyped(ByteView key, size_t len) {
  TOLV_TRY(begin_operation());
  check_widths(key, len);
  PoisonMutex::Guard lock = freed_pages_->mutex.lock();
  const std::vector<uint8_t> zeros(len, 0);
  BtreeMutator mutator(state_->root, mem_, freed_pages_->pages, allocated_pages_, true, types_);
  auto inserted = mutator.insert(key, zeros);
  if (!inserted.ok()) return err(fail(std::move(inserted).error()));
  InsertResult result = std::move(inserted).value();
  // The replaced value is not reported to the caller, so whatever page or buffer it holds is let
  // go here.
  result.previous_value.reset();
  // From here the guard counts as live on this tree, and begin_operation stops the program until
  // it is released. Otherwise a later change could move or free the page while the caller still
  // writes to it.
  result.new_value.count_in(guards_);
  return std::move(result.new_value);
}

// The returned guard may still have to take the pair out of its leaf when it is dropped. It is not
// counted as live here: MutableBtree::remove looks at remove_on_drop and adds the token.
Result<std::optional<UntypedValueGuard>, StorageError> MutableBtreeBase::remove_untyped(ByteView key) {
  TOLV_TRY(begin_operation());
  PoisonMutex::Guard lock = freed_pages_->mutex.lock();
  BtreeMutator mutator(state_->root, mem_, freed_pages_->pages, allocated_pages_, true, types_);
  auto removed = mutator.delete_key(key);
  if (!removed.ok()) return err(fail(std::move(removed).error()));
  return std::move(removed).value();
}

// Works in two phases. First each entry is deleted by copying pages, while an iterator walks the
// tree as it was at the start. Then, with the iterator released, the replaced pages are settled
// together. Freeing them earlier would take pages away from the running iterator.
Result<void, StorageError> MutableBtreeBase::retain_untyped() {
  TOLV_TRY(begin_operation());
  auto made = range_untyped(KeyRange::all());
  if (!made.ok()) return err(fail(std::move(made).error()));
  BtreeRangeIter entries = std::move(made).value();
  std::vector<PageNumber> replaced;
  TOLV_TRY(delete_every_entry(entries, replaced));
  { BtreeRangeIter released = std::move(entries); }

  PoisonMutex::Guard freed_lock = freed_pages_->mutex.lock();
  PoisonMutex::Guard tracker_lock = allocated_pages_->mutex.lock();
  for (const PageNumber page : replaced) {
    // A page written in this transaction is freed at once; a committed one is refused and goes
    // onto the freed-page list. If page 7 was written here and page 9 was committed earlier, 7 is
    // free again and 9 is appended.
    auto freed = mem_->free_if_uncommitted(page, allocated_pages_->tracker);
    if (!freed.ok()) return err(fail(std::move(freed).error()));
    if (!*freed) freed_pages_->pages.push_back(page);
  }
  return {};
}

// One deletion per entry, all with `modify_uncommitted` clear: no page the iterator holds is edited or
// freed, so it meets exactly the entries the tree held at the start. Every replaced page lands in
// `replaced`, which an error drops unsettled.
Result<void, StorageError> MutableBtreeBase::delete_every_entry(BtreeRangeIter& entries,
                                                                std::vector<PageNumber>& replaced) {
  // The mutator moves the tree's root with each deletion, while the iterator goes on from the old
  // root. Clearing `modify_uncommitted` also makes conditional_free do nothing but append to
  // `replaced`.
  BtreeMutator mutator(state_->root, mem_, replaced, allocated_pages_, false, types_);
  for (;;) {
    auto entry = entries.next();
    if (!entry.ok()) return err(fail(std::move(entry).error()));
    if (!*entry) return {};
    auto removed = mutator.delete_key((*entry)->key());
    if (!removed.ok()) return err(fail(std::move(removed).error()));
    if (!*removed) {
      // Only a damaged file (keys out of order) hides an entry from the search that the walk met.
      return err(fail(btree_base::corrupted_leaf((*entry)->page().get_page_number(),
                                                 "An entry met by retain is not found by its key")));
    }
  }
}

// Builds a range without a lower bound that ends just before `upper_excluded`. The extraction
// shares the TreeState, so its root changes and errors reach this handle.
Result<UntypedExtractIter, StorageError> MutableBtreeBase::extract_untyped(ByteView upper_excluded) {
  TOLV_TRY(begin_operation());
  KeyRange range;
  range.upper = UpperBound{upper_excluded, false};
  auto made = range_untyped(range);
  if (!made.ok()) return err(fail(std::move(made).error()));
  // The live token is made last, after range_untyped has passed begin_operation. Taken earlier, it
  // would make that inner check stop the program.
  return UntypedExtractIter(std::move(made).value(), state_, mem_, freed_pages_, allocated_pages_, types_,
                            live_token());
}

// --- UntypedBtreeMut ---------------------------------------------------------------------------------------

Result<std::optional<TreeHeader>, StorageError> UntypedBtreeMut::finalize_dirty_checksums() {
  // An empty tree, or a root that this transaction did not write, already has its final form.
  if (!root_ || !mem_->uncommitted(root_->root)) return root_;
  TOLV_TRY_ASSIGN(const Checksum checksum, finalize_dirty_checksums_helper(root_->root, 1));
  return std::optional<TreeHeader>(TreeHeader(root_->root, checksum, root_->length));
}

// Works bottom-up: the written children are finalized first, their checksums are stored in this
// branch, and then the branch is hashed. A branch's bytes contain its children's checksums, so
// hashing it earlier would give a value that no longer fits.
Result<Checksum, StorageError> UntypedBtreeMut::finalize_dirty_checksums_helper(PageNumber page_number, size_t depth) {
  if (!mem_->uncommitted(page_number)) fatal("assertion failed: self.mem.uncommitted(page_number)");
  if (depth > MAX_TREE_DEPTH) fatal("a tree of this transaction is too deep");
  {
    // A leaf is only hashed: reading it (the write buffer first) leaves a leaf that the write buffer
    // evicted to the file where it is, instead of taking it back into the buffer and evicting another.
    TOLV_TRY_ASSIGN(const PageHandle read, mem_->get_page(page_number, PageHint::None));
    const uint8_t type = page_type(read.memory());
    if (type == LEAF) return btree_base::leaf_checksum(read, fixed_key_size_, fixed_value_size_);
    if (type != BRANCH) fatal("a page of this transaction is neither leaf nor branch");
  }
  // The read handle above has gone out of scope by now. If it were still alive, the sole-holder
  // test further down would fail.
  TOLV_TRY_ASSIGN(WritablePage page, mem_->get_page_mut(page_number));
  if (page_type(page.memory()) != BRANCH) fatal("a page of this transaction is neither leaf nor branch");

  struct Noted {
    size_t index;
    PageNumber child;
    Checksum checksum;
  };
  std::vector<Noted> noted;
  const BranchAccessor branch(page.memory(), fixed_key_size_);
  std::vector<PageNumber> children;
  children.reserve(branch.num_keys() + 1);
  // A branch with n keys has n + 1 children, hence `<=`: three keys mean children 0 to 3.
  for (size_t i = 0; i <= branch.num_keys(); ++i) {
    const std::optional<PageNumber> child = branch.child_page(i);
    if (!child) fatal("a branch of this transaction lost a child entry");
    children.push_back(*child);
  }
  // A written branch has dozens of children, mostly clean: ask about them all under one lock.
  std::vector<size_t> written;
  mem_->select_uncommitted(children, written);
  for (const size_t i : written) {
    TOLV_TRY_ASSIGN(const Checksum checksum, finalize_dirty_checksums_helper(children[i], depth + 1));
    // Results are collected and written after all recursion is done, so the accessor above reads a
    // branch that does not change meanwhile.
    noted.push_back({i, children[i], checksum});
  }
  if (page.buffer().use_count() != 1) fatal("a branch being finalized is still held by a reader");
  if (page_type(page.memory()) != BRANCH) fatal("a branch being finalized changed its type");
  BranchMutator mutator(page.memory_mut());
  // The child's page number stays the same; just its placeholder checksum is replaced.
  for (const Noted& entry : noted) mutator.write_child_page(entry.index, entry.child, entry.checksum);
  return btree_base::branch_checksum(page, fixed_key_size_);
}

// A root that is itself a leaf goes straight to the visitor. A branch root is released at the end
// of the block before the helper opens it again, so it is not held twice.
Result<void, StorageError> UntypedBtreeMut::visit_dirty_leaves(const DirtyLeafVisitor& visitor) {
  if (!root_ || !mem_->uncommitted(root_->root)) return {};
  {
    TOLV_TRY_ASSIGN(WritablePage page, mem_->get_page_mut(root_->root));
    const uint8_t type = page_type(page.memory());
    if (type == LEAF) return visitor(std::move(page));
    if (type != BRANCH) fatal("a page of this transaction is neither leaf nor branch");
  }
  return visit_dirty_leaves_helper(root_->root, visitor, 1);
}

Result<void, StorageError> UntypedBtreeMut::visit_dirty_leaves_helper(PageNumber page_number,
                                                                      const DirtyLeafVisitor& visitor, size_t depth) {
  if (!mem_->uncommitted(page_number)) fatal("assertion failed: self.mem.uncommitted(page_number)");
  if (depth > MAX_TREE_DEPTH) fatal("a tree of this transaction is too deep");
  TOLV_TRY_ASSIGN(WritablePage page, mem_->get_page_mut(page_number));
  const uint8_t type = page_type(page.memory());
  // The visitor takes the page over, so nothing here may touch it afterwards.
  if (type == LEAF) return visitor(std::move(page));
  if (type != BRANCH) fatal("a page of this transaction is neither leaf nor branch");
  const BranchAccessor branch(page.memory(), fixed_key_size_);
  for (size_t i = 0; i <= branch.num_keys(); ++i) {
    const std::optional<PageNumber> child = branch.child_page(i);
    if (!child) fatal("a branch of this transaction lost a child entry");
    // A clean child is skipped with its whole subtree, without being read.
    if (mem_->uncommitted(*child)) TOLV_TRY(visit_dirty_leaves_helper(*child, visitor, depth + 1));
  }
  return {};
}

// The header declares these same eight pairs as extern templates, so other source files may rely
// on the code instantiated here. Keep both lists equal: a pair declared there and absent here can
// fail to link.
template class MutableBtree<std::string_view, StoredTableDefinition>;
template class MutableBtree<Unit, SavepointId>;
template class MutableBtree<SavepointId, SerializedSavepoint>;
template class MutableBtree<TransactionIdWithPagination, PageList>;
template class MutableBtree<AllocatorStateKey, ByteView>;
template class MutableBtree<std::array<uint8_t, 32>, ByteView>;
template class MutableBtree<std::array<uint8_t, 36>, ByteView>;
template class MutableBtree<std::string_view, ByteView>;

}  // namespace tolv
