// The commit of a write transaction (durable and non-durable) and the bookkeeping of the pages it frees.
#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "tolv/src/fatal.h"
#include "tolv/src/transactions.h"

namespace tolv {

namespace {

using PageListTable = SystemTable<TransactionIdWithPagination, PageList>;

// Pagination starts at 0 for each transaction, so the key (id, 0) sorts at or before that
// transaction's other entries. The reclaiming code relies on this: used as an exclusive upper
// bound, page_list_key(8, 0) takes in the entries of transaction 7 and leaves all of transaction
// 8's.
std::array<uint8_t, TransactionIdWithPagination::SERIALIZED_SIZE> page_list_key(TransactionId id, uint64_t page) {
  return TransactionIdWithPagination{id, page}.to_bytes();
}

// Wrapping to 0 would make the next write land on the transaction's first entry and lose the pages
// listed there, so overflow is fatal.
uint64_t next_pagination(uint64_t p) {
  if (p == std::numeric_limits<uint64_t>::max()) fatal("page list pagination overflows");
  return p + 1;
}

// Turns the id of the oldest reader into an exclusive bound: with a reader at 7 the bound is 8,
// and the entries of transaction 7 itself may go.
TransactionId after(TransactionId id) {
  if (id == std::numeric_limits<TransactionId>::max()) fatal("transaction id overflows");
  return id + 1;
}

// The length is checked before parsing, so a malformed key from the file surfaces as a corruption
// error.
Result<TransactionIdWithPagination, StorageError> decode_page_list_key(ByteView key) {
  if (key.size() != TransactionIdWithPagination::SERIALIZED_SIZE) {
    return err(StorageError::corrupted("Page list key of " + std::to_string(key.size()) + " bytes"));
  }
  return TransactionIdWithPagination::from_bytes(key);
}

}  // namespace

// --- the commit sequence --------------------------------------------------------------------------------

Result<void, StorageError> WriteTransaction::commit_steps() {
  WriteTransactionState& s = *state_;
  // A commit at shutdown is two-phase whatever the caller chose. This must be set before
  // durable_commit hands the flag to the page manager.
  if (s.shutdown) s.two_phase = true;
  DirectoryCommit user;
  {
    // The guard ends with this block; the steps below work on the system tables under their own
    // lock.
    PoisonMutex::Guard lock = s.tables_mutex.lock();
    TOLV_TRY_ASSIGN(user, s.tables.directory.finish_for_commit());
  }
  // Both recording steps write into system tables, so they must come before the commit branch,
  // which computes the system root's checksum. Later entries would not be part of the committed
  // root.
  TOLV_TRY(record_data_freed_pages(user.freed));
  TOLV_TRY(record_allocated_pages(std::move(user.allocated)));
  if (s.durability == Durability::Immediate) {
    TOLV_TRY(durable_commit(user.root));
  } else {
    TOLV_TRY(non_durable_commit(user.root));
  }
  // Reached only when the commit succeeded. An earlier error returns first and leaves the removed
  // savepoints still held.
  release_removed_savepoints();
  check_freed_lists_empty();
  return {};
}

Result<void, StorageError> WriteTransaction::durable_commit(const std::optional<TreeHeader>& data_root) {
  WriteTransactionState& s = *state_;
  // The bound is computed once and used twice: for the entries freed now and, after the commit,
  // for the tracker's records. Both must cover the same transactions.
  const TransactionId bound = durable_reclaim_bound();
  // Runs before the guard below is taken, because it acquires the system tables lock for itself
  // and gives it back on return.
  TOLV_TRY(free_unreachable_pages(bound));

  PoisonMutex::Guard lock = s.system_tables_mutex.lock();
  TableTreeWriter& system = s.system_tables.directory;
  TOLV_TRY(system.flush_table_root_updates());
  // The stored allocator state is dropped by every durable commit and written again only at
  // shutdown, so a state from an earlier shutdown does not outlive later changes to the
  // allocation.
  auto deleted = system.delete_table(ALLOCATOR_STATE, TableKind::Normal);
  if (!deleted.ok()) return err(std::move(deleted).error().into_storage_error("Unexpected TableError"));
  // Saving writes into the system tree, so it has to precede the root checksum.
  if (s.shutdown) TOLV_TRY(s.mem->save_allocator_state(system, *this, *s.system_tables.freed_pages));
  TOLV_TRY_ASSIGN(const std::optional<TreeHeader> system_root, system.finalize_root_checksum());
  TOLV_TRY(s.mem->commit(data_root, system_root, s.transaction_id, s.two_phase, s.trim_policy));
  // The tracker changes only after the page manager has committed; a failure above leaves its
  // holds in place.
  s.tracker->release_non_durable_holds();
  // Every entry below the bound is gone from both unreachable-page tables, so the non-durable commits
  // below it have nothing left to process.
  s.tracker->remove_unprocessed_non_durable_commits_below(bound);

  // Pages the system tables gave up during this commit are not listed in a table here, unlike in
  // non_durable_commit. They are freed directly, and only now, because the previously committed
  // system root could still refer to them until the new one was in place.
  std::vector<PageNumber> freed;
  {
    PoisonMutex::Guard freed_lock = s.system_tables.freed_pages->mutex.lock();
    freed = std::move(s.system_tables.freed_pages->pages);
    // A moved-from vector has an unspecified content; clearing it guarantees the empty list that
    // check_freed_lists_empty demands.
    s.system_tables.freed_pages->pages.clear();
  }
  return free_pages(freed);
}

Result<void, StorageError> WriteTransaction::non_durable_commit(const std::optional<TreeHeader>& data_root) {
  WriteTransactionState& s = *state_;
  const TransactionId bound = non_durable_reclaim_bound();
  // Both calls take the system tables lock themselves, so they run before the block that holds it.
  TOLV_TRY_ASSIGN(std::vector<TransactionId> processed, process_freed_pages(bound, DATA_PAGES_UNREACHABLE));
  TOLV_TRY_ASSIGN(const std::vector<TransactionId> system_processed,
                  process_freed_pages(bound, SYSTEM_PAGES_UNREACHABLE));
  processed.insert(processed.end(), system_processed.begin(), system_processed.end());
  // Ids are unmarked only after both tables were processed. process_freed_pages picks entries by
  // this mark, so unmarking after the first table would make the second skip them. An id appears
  // here once per entry found, so it can be passed repeatedly.
  for (const TransactionId id : processed) s.tracker->remove_unprocessed_non_durable_commit(id);

  std::optional<TreeHeader> system_root;
  std::vector<PageNumber> unpersisted;
  {
    PoisonMutex::Guard lock = s.system_tables_mutex.lock();
    TableTreeWriter& system = s.system_tables.directory;
    // store_freed_pages is fatal if table roots are still staged, so they are flushed first.
    TOLV_TRY(system.flush_table_root_updates());
    // Unpersisted pages need no entry in the table; they are set aside and freed once the commit
    // is through. The pages left in the list are what store_freed_pages records.
    unpersisted = take_unpersisted_system_pages();
    uint64_t counter = 0;
    TOLV_TRY(store_freed_pages(system, SYSTEM_PAGES_UNREACHABLE, *s.system_tables.freed_pages, counter, &unpersisted));
    TOLV_TRY(system.flush_table_root_updates());
    // Must follow the storing of the freed pages, which changes the system tree.
    TOLV_TRY_ASSIGN(system_root, system.finalize_root_checksum());
  }
  TOLV_TRY(s.mem->non_durable_commit(data_root, system_root, s.transaction_id));
  TOLV_TRY_ASSIGN(const TransactionId durable, s.mem->get_last_durable_transaction_id());
  s.tracker->record_non_durable_commit(s.transaction_id, durable);
  // Freed last, since before the commit the preceding system root may still use these pages. The
  // vector also holds those that store_freed_pages came across while writing.
  return free_pages(unpersisted);
}

// Gives up the tracker's hold on each savepoint removed in this transaction. The list itself is
// left as it is.
void WriteTransaction::release_removed_savepoints() {
  PoisonMutex::Guard lock = state_->removed_savepoints_mutex.lock();
  for (const auto& [savepoint, transaction] : state_->removed_savepoints) {
    state_->tracker->release_savepoint(savepoint, transaction);
  }
}

// A page still on either list at this point would be neither freed nor recorded for a later
// commit, and so lost to the allocator. The first pair of locks is released before the second is
// taken.
void WriteTransaction::check_freed_lists_empty() {
  {
    PoisonMutex::Guard lock = state_->system_tables_mutex.lock();
    PoisonMutex::Guard freed = state_->system_tables.freed_pages->mutex.lock();
    if (!state_->system_tables.freed_pages->pages.empty()) fatal("assertion failed: system freed pages are empty");
  }
  PoisonMutex::Guard lock = state_->tables_mutex.lock();
  PoisonMutex::Guard freed = state_->tables.freed_pages->mutex.lock();
  if (!state_->tables.freed_pages->pages.empty()) fatal("assertion failed: freed pages are empty");
}

// The first failure ends the loop and is returned; the pages before it are already free by then.
Result<void, StorageError> WriteTransaction::free_pages(const std::vector<PageNumber>& pages) {
  // These pages belong to no table of this transaction; nothing tracks them.
  PageTracker untracked;
  for (const PageNumber page : pages) TOLV_TRY(state_->mem->free(page, untracked));
  return {};
}

// --- recording freed and allocated pages ------------------------------------------------------------------

Result<void, StorageError> WriteTransaction::write_page_lists(PageListTree& tree, std::vector<PageNumber>& pages) {
  // Each call numbers its entries from 0, so it may run only once per table and transaction: a
  // second call would write over the first one's entries. An empty list writes no entry.
  uint64_t pagination = 0;
  while (!pages.empty()) {
    // Every entry is reserved at full capacity, even if the last batch is shorter. With capacity
    // C, 2C + 1 pages give entries 0 and 1 with C pages each and entry 2 with one.
    TOLV_TRY_ASSIGN(WritableValueGuard value, tree.insert_reserve(page_list_key(state_->transaction_id, pagination),
                                                                  PageList::encoded_len(PageList::COMMIT_CAPACITY)));
    const size_t n = std::min(PageList::COMMIT_CAPACITY, pages.size());
    // Batches come off the end, so shrinking the vector moves no elements. Entry 0 therefore holds
    // the tail of the list.
    PageList::write(value.value_mut(), std::span<const PageNumber>(pages).last(n));
    pages.resize(pages.size() - n);
    pagination = next_pagination(pagination);
  }
  return {};
}

Result<void, StorageError> WriteTransaction::record_data_freed_pages(std::vector<PageNumber>& freed) {
  PoisonMutex::Guard lock = lock_system_tables();
  TOLV_TRY_ASSIGN(PageListTable table,
                  (open_system_table<TransactionIdWithPagination, PageList>(DATA_PAGES_UNREACHABLE)));
  return write_page_lists(table.tree(), freed);
}

Result<void, StorageError> WriteTransaction::record_allocated_pages(std::vector<PageNumber> pages) {
  PoisonMutex::Guard lock = lock_system_tables();
  TOLV_TRY_ASSIGN(PageListTable table,
                  (open_system_table<TransactionIdWithPagination, PageList>(DATA_PAGES_ALLOCATED)));
  TOLV_TRY(write_page_lists(table.tree(), pages));

  // Kept only for the oldest savepoint's sake: without one, every entry goes, today's included.
  const std::optional<std::pair<SavepointId, TransactionId>> savepoint = state_->tracker->first_savepoint();
  // With the oldest savepoint at transaction 12, entries up to 11 go and those from 12 on stay.
  const TransactionId bound = savepoint ? savepoint->second : std::numeric_limits<TransactionId>::max();
  // The loop only drains the extraction. The pages named in these entries are allocated and
  // possibly in use, so the record goes but the pages are not freed.
  TOLV_TRY_ASSIGN(auto extraction, table.tree().extract_range(page_list_key(bound, 0)));
  for (;;) {
    TOLV_TRY_ASSIGN(const auto entry, extraction.next());
    if (!entry) return {};
  }
}

TransactionId WriteTransaction::durable_reclaim_bound() const {
  const std::optional<TransactionId> oldest = state_->tracker->oldest_live_read_transaction();
  // Without readers the bound is this transaction's own id, so everything older is reclaimed while
  // the entries just written stay: their pages belong to the state being replaced.
  return oldest ? after(*oldest) : state_->transaction_id;
}

TransactionId WriteTransaction::non_durable_reclaim_bound() const {
  const std::optional<TransactionId> oldest = state_->tracker->oldest_non_durable_reader();
  TransactionId bound = oldest ? after(*oldest) : state_->transaction_id;
  // The savepoint's id is used without after(), so the entries of its own transaction are kept as
  // well. A reader at 9 gives 10, and a savepoint at 6 lowers that to 6.
  if (const auto savepoint = state_->tracker->first_savepoint()) bound = std::min(bound, savepoint->second);
  return bound;
}

// --- reclaiming ------------------------------------------------------------------------------------------

Result<void, StorageError> WriteTransaction::free_unreachable_pages(TransactionId bound) {
  PoisonMutex::Guard lock = lock_system_tables();
  for (const std::string_view name : {DATA_PAGES_UNREACHABLE, SYSTEM_PAGES_UNREACHABLE}) {
    TOLV_TRY_ASSIGN(PageListTable table, (open_system_table<TransactionIdWithPagination, PageList>(name)));
    TOLV_TRY_ASSIGN(auto extraction, table.tree().extract_range(page_list_key(bound, 0)));
    for (;;) {
      TOLV_TRY_ASSIGN(const auto entry, extraction.next());
      if (!entry) break;
      // A list that cannot be decoded stops the commit with an error before any of its pages is
      // freed.
      TOLV_TRY_ASSIGN(const std::vector<PageNumber> pages, PageList::decode(entry->second.bytes()));
      TOLV_TRY(free_pages(pages));
    }
  }
  return {};
}

Result<std::vector<TransactionId>, StorageError> WriteTransaction::process_freed_pages(TransactionId bound,
                                                                                       std::string_view name) {
  PoisonMutex::Guard lock = lock_system_tables();
  const std::optional<TransactionId> first = state_->tracker->first_unprocessed_non_durable_commit();
  // With no unprocessed commit the range is empty, and the method returns no ids without scanning.
  const TransactionId start = first ? *first : bound;
  TOLV_TRY_ASSIGN(PageListTable table, (open_system_table<TransactionIdWithPagination, PageList>(name)));
  PageListTree& tree = table.tree();

  std::vector<TransactionId> collected;
  if (start < bound) {
    const auto lower = page_list_key(start, 0);
    const auto upper = page_list_key(bound, 0);
    TOLV_TRY_ASSIGN(BtreeRangeIter entries, tree.range(KeyRange{ByteView(lower), UpperBound{ByteView(upper), false}}));
    for (;;) {
      TOLV_TRY_ASSIGN(const std::optional<EntryGuard> entry, entries.next());
      if (!entry) break;
      TOLV_TRY_ASSIGN(const TransactionIdWithPagination key, decode_page_list_key(entry->key()));
      // The range can also span transactions that are not marked as unprocessed; their entries are
      // passed over.
      if (state_->tracker->contains_unprocessed_non_durable_commit(key.transaction_id)) {
        collected.push_back(key.transaction_id);
      }
    }
  }

  PageTracker untracked;
  // Changes start only after the scan, when the range iterator is gone, so the tree is never
  // modified under it. An id collected twice is simply visited again.
  for (const TransactionId id : collected) {
    for (uint64_t p = 0;; p = next_pagination(p)) {
      const auto key = page_list_key(id, p);
      std::vector<PageNumber> pages;
      {
        TOLV_TRY_ASSIGN(const auto value, tree.get(key));
        // The first missing pagination ends this transaction's entries. The block also drops the
        // value guard before the entry is removed or rewritten.
        if (!value) break;
        TOLV_TRY_ASSIGN(pages, PageList::decode(value->bytes()));
      }
      std::vector<PageNumber> remaining;
      for (const PageNumber page : pages) {
        TOLV_TRY_ASSIGN(const bool freed, state_->mem->free_if_unpersisted(page, untracked));
        // A page that could not be freed here stays listed, to be reclaimed by
        // free_unreachable_pages in a later durable commit.
        if (!freed) remaining.push_back(page);
      }
      // Nothing was freed, so the entry is left alone and no tree page is rewritten for it. An
      // entry that was empty already also ends here and stays.
      if (remaining.size() == pages.size()) continue;
      if (remaining.empty()) {
        // This leaves a gap in the numbering. The loop still goes on to the next number, and
        // free_unreachable_pages reads by range, so neither misses the entries behind it.
        TOLV_TRY_ASSIGN(const auto removed, tree.remove(key));
        continue;
      }
      // Replaces the entry under the same key, sized for what is left: of 5 pages with 3 freed,
      // the new list holds 2.
      TOLV_TRY_ASSIGN(WritableValueGuard value, tree.insert_reserve(key, PageList::encoded_len(remaining.size())));
      PageList::write(value.value_mut(), remaining);
    }
  }
  return collected;
}

std::vector<PageNumber> WriteTransaction::take_unpersisted_system_pages() {
  FreedPageList& freed = *state_->system_tables.freed_pages;
  PoisonMutex::Guard lock = freed.mutex.lock();
  std::vector<PageNumber> unpersisted;
  std::vector<PageNumber> kept;
  // The conditional selects the vector to append to, so both parts keep the order of the original
  // list.
  for (const PageNumber page : freed.pages) (state_->mem->unpersisted(page) ? unpersisted : kept).push_back(page);
  freed.pages = std::move(kept);
  return unpersisted;
}

namespace {

// Finds or creates the page-list table's definition in `directory`. Writing the entry (fresh, then the
// old one back) makes the directory's path to it this transaction's, for the in-place write at the end.
Result<StoredTableDefinition, StorageError> rewrite_page_list_definition(TableTreeWriter& directory,
                                                                         std::string_view name) {
  DirectoryTreeMut& tables = directory.tree();
  const ByteView key = types::as_bytes(name);
  // A placeholder with no root and length 0. It remains only if the table did not exist before.
  const auto fresh =
      StoredTableDefinition::create<TransactionIdWithPagination, PageList>(TableKind::Normal, std::nullopt, 0);
  std::optional<std::vector<uint8_t>> old_bytes;
  {
    TOLV_TRY_ASSIGN(const auto previous, tables.insert(key, fresh.to_bytes()));
    // The bytes are copied out because the guard must be gone before the directory is written
    // again.
    if (previous) old_bytes.emplace(previous->bytes().begin(), previous->bytes().end());
  }
  // Without putting the old record back, the table's root, and with it every list stored so far,
  // would be lost.
  if (old_bytes) {
    TOLV_TRY_ASSIGN(const auto replaced, tables.insert(key, *old_bytes));
  }
  StoredTableDefinition definition;
  {
    TOLV_TRY_ASSIGN(const auto stored, tables.get(key));
    if (!stored) fatal("a page-list table's definition vanished");
    TOLV_TRY_ASSIGN(definition, StoredTableDefinition::from_bytes(stored->bytes()));
  }
  auto checked = definition.check_match<TransactionIdWithPagination, PageList>(TableKind::Normal, name);
  if (!checked.ok()) {
    return err(std::move(checked).error().into_storage_error("Internal error. System table is corrupted"));
  }
  return definition;
}

// Moves the last pages of `freed` (at most one entry's worth) out: those `unpersisted_out` takes (when
// given) go there, the rest are returned for the entry.
std::vector<PageNumber> take_batch(FreedPageList& freed, const PageManager& mem,
                                   std::vector<PageNumber>* unpersisted_out) {
  PoisonMutex::Guard lock = freed.mutex.lock();
  // Counts the pages taken off the list, not those returned: of 5 taken with 2 unpersisted, 3 are
  // returned. If all are unpersisted, the entry is written with an empty list.
  const size_t n = std::min(PageList::SYSTEM_CAPACITY, freed.pages.size());
  std::vector<PageNumber> listed;
  for (size_t i = freed.pages.size() - n; i < freed.pages.size(); ++i) {
    const PageNumber page = freed.pages[i];
    if (unpersisted_out != nullptr && mem.unpersisted(page)) {
      unpersisted_out->push_back(page);
    } else {
      listed.push_back(page);
    }
  }
  freed.pages.resize(freed.pages.size() - n);
  return listed;
}

}  // namespace

// Writes the list into a table whose own updates add to that list, so it repeats until a check
// finds the list empty. The directory entry is prepared first, so that the pages this replaces are
// on the list before the loop starts.
Result<void, StorageError> WriteTransaction::store_freed_pages(TableTreeWriter& directory, std::string_view name,
                                                               FreedPageList& freed, uint64_t& counter,
                                                               std::vector<PageNumber>* unpersisted_out) {
  if (directory.has_staged_roots()) fatal("assertion failed: self.pending_table_updates.is_empty()");
  const std::shared_ptr<FreedPageList>& shared = directory.freed_pages();
  // The tree below puts its replaced pages on the directory's list, while the loop watches
  // `freed`. Were they different lists, those pages would go unrecorded.
  if (shared.get() != &freed) fatal("page lists stored from a list that is not the directory's");
  TOLV_TRY_ASSIGN(StoredTableDefinition definition, rewrite_page_list_definition(directory, name));

  PageListTree tree(definition.table_root, directory.transaction_guard(), directory.page_manager(), shared,
                    directory.allocated_pages());
  for (;;) {
    {
      // Held only for the check; the reservation and take_batch below need the list for
      // themselves.
      PoisonMutex::Guard lock = freed.mutex.lock();
      if (freed.pages.empty()) break;
    }
    // Reserving may replace pages of the table, which land on the same list and are stored in turn.
    TOLV_TRY_ASSIGN(WritableValueGuard value, tree.insert_reserve(page_list_key(state_->transaction_id, counter),
                                                                  PageList::encoded_len(PageList::SYSTEM_CAPACITY)));
    // The batch is taken after the reservation, so pages the reservation just replaced can go into
    // this same entry. The reserved size is fixed at full capacity, so filling it in needs no
    // further tree change.
    PageList::write(value.value_mut(), take_batch(freed, *state_->mem, unpersisted_out));
    counter = next_pagination(counter);
  }

  std::optional<TreeHeader> root = tree.get_root();
  // A root that is already committed means the loop wrote nothing, and its checksum still holds.
  // Otherwise the checksums of the changed pages are computed now, before the root goes into the
  // definition.
  if (root && state_->mem->uncommitted(root->root)) {
    TOLV_TRY_ASSIGN(root, UntypedBtreeMut(root, TypeDescription<TransactionIdWithPagination>::fixed_width,
                                          TypeDescription<PageList>::fixed_width, directory.page_manager(), shared)
                              .finalize_dirty_checksums());
  }
  definition.table_root = root;
  definition.table_length = root ? root->length : 0;
  // The entry's path is this transaction's and the record keeps its length: nothing is allocated or freed.
  return directory.tree().insert_inplace(types::as_bytes(name), definition.to_bytes());
}

}  // namespace tolv
