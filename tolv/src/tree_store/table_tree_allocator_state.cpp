// Saving the allocators into the system table "allocator_state" at the Database's final commit, so that
// the next open can load them instead of walking every page. The state must describe the file after this
// very commit, including the pages that writing the table allocates: every entry is reserved first, the
// pages freed so far are moved into "system_pages_unreachable", and only then are the allocators written
// into the reserved space, in place. When they no longer fit (the file grew meanwhile) the table is
// emptied and the save starts again.
#include <string>
#include <vector>

#include "tolv/src/fatal.h"
#include "tolv/src/transactions.h"
#include "tolv/src/tree_store/page_store/page_manager.h"
#include "tolv/src/tree_store/table_tree.h"

namespace tolv {

namespace {

StoredTableDefinition allocator_state_definition(std::optional<TreeHeader> root) {
  return StoredTableDefinition::create<AllocatorStateKey, ByteView>(TableKind::Normal, root, root ? root->length : 0);
}

// Removes every entry, last first; each page the deletions give up was written by this transaction and
// is freed at once, ready for the next reservation.
Result<void, StorageError> empty_tree(AllocatorStateTreeMut& tree) {
  for (;;) {
    std::vector<uint8_t> key;
    {
      Result<AllocatorStateTree, StorageError> view =
          AllocatorStateTree::create(tree.get_root(), PageHint::None, tree.transaction_guard(), tree.page_manager());
      if (!view.ok()) return err(std::move(view).error());
      TOLV_TRY_ASSIGN(const auto last, view->last());
      if (!last) return {};
      key.assign(last->first.bytes().begin(), last->first.bytes().end());
    }
    TOLV_TRY_ASSIGN(const auto removed, tree.remove(key));
  }
}

}  // namespace

Result<uint32_t, StorageError> PageManager::reserve_allocator_entries(AllocatorStateTreeMut& tree, TransactionId id) {
  uint32_t regions = 0;
  size_t tracker_len = 0;
  std::vector<size_t> lengths;
  {
    auto guard = state_mutex_.lock();
    regions = state_.header.layout().num_regions();
    tracker_len = state_.allocators.region_tracker.encoded_len();
    lengths = page_manager::allocator_state_lengths(state_.allocators.region_allocators);
  }
  for (uint32_t r = 0; r < regions; ++r) {
    if (r >= lengths.size()) fatal("region " + std::to_string(r) + " has no allocator to measure");
    TOLV_TRY_ASSIGN(const auto previous,
                    tree.insert(AllocatorStateKey::region_key(r).to_bytes(), std::vector<uint8_t>(lengths[r], 0)));
  }
  TOLV_TRY_ASSIGN(const auto previous_tracker,
                  tree.insert(AllocatorStateKey::region_tracker().to_bytes(), std::vector<uint8_t>(tracker_len, 0)));
  std::array<uint8_t, sizeof(TransactionId)> id_bytes{};
  write_u64_le(id_bytes, 0, id);
  TOLV_TRY_ASSIGN(const auto previous_id, tree.insert(AllocatorStateKey::transaction_id().to_bytes(), id_bytes));
  return regions;
}

namespace {

// Writes `bytes` over the reserved value of `key`; false when the reservation is too small.
Result<bool, StorageError> write_over(AllocatorStateTreeMut& tree, const AllocatorStateKey& key,
                                      const std::vector<uint8_t>& bytes) {
  const auto encoded = key.to_bytes();
  {
    TOLV_TRY_ASSIGN(const auto reserved, tree.get(encoded));
    if (!reserved) fatal("a reserved allocator state entry is missing");
    if (reserved->bytes().size() < bytes.size()) return false;
  }
  TOLV_TRY(tree.insert_inplace(encoded, bytes));
  return true;
}

}  // namespace

Result<bool, StorageError> PageManager::write_allocator_entries(AllocatorStateTreeMut& tree, uint32_t regions) {
  // Held throughout, so that no allocation can change the state between its serialization and the commit.
  auto guard = state_mutex_.lock();
  if (state_.header.layout().num_regions() != regions) return false;
  for (uint32_t r = 0; r < regions; ++r) {
    TOLV_TRY_ASSIGN(const bool written, write_over(tree, AllocatorStateKey::region_key(r),
                                                   state_.allocators.region_allocators[r].to_bytes()));
    if (!written) return false;
  }
  return write_over(tree, AllocatorStateKey::region_tracker(), state_.allocators.region_tracker.to_bytes());
}

Result<void, StorageError> PageManager::save_allocator_state(TableTreeWriter& system_tables,
                                                             WriteTransaction& transaction,
                                                             FreedPageList& system_freed_pages) {
  if (system_tables.page_manager().get() != this) fatal("allocator state saved through another page manager");
  if (system_tables.has_staged_roots()) fatal("assertion failed: self.pending_table_updates.is_empty()");
  DirectoryTreeMut& directory = system_tables.tree();
  const ByteView name = types::as_bytes(ALLOCATOR_STATE);
  {
    TOLV_TRY_ASSIGN(const auto existing, directory.get(name));
    if (existing) fatal("assertion failed: the allocator state table was not deleted before it is saved");
  }
  { TOLV_TRY_ASSIGN(const auto previous, directory.insert(name, allocator_state_definition(std::nullopt).to_bytes())); }

  AllocatorStateTreeMut tree(std::nullopt, system_tables.transaction_guard(), system_tables.page_manager(),
                             system_tables.freed_pages(), system_tables.allocated_pages());
  uint64_t pagination = 0;
  for (;;) {
    TOLV_TRY_ASSIGN(const uint32_t regions, reserve_allocator_entries(tree, transaction.transaction_id()));
    TOLV_TRY(transaction.store_freed_pages(system_tables, SYSTEM_PAGES_UNREACHABLE, system_freed_pages, pagination,
                                           nullptr));
    TOLV_TRY_ASSIGN(const bool saved, write_allocator_entries(tree, regions));
    if (saved) break;
    TOLV_TRY(empty_tree(tree));
  }

  std::optional<TreeHeader> root = tree.get_root();
  if (root && uncommitted(root->root)) {
    TOLV_TRY_ASSIGN(root, UntypedBtreeMut(root, TypeDescription<AllocatorStateKey>::fixed_width,
                                          TypeDescription<ByteView>::fixed_width, system_tables.page_manager(),
                                          system_tables.freed_pages())
                              .finalize_dirty_checksums());
  }
  return directory.insert_inplace(name, allocator_state_definition(root).to_bytes());
}

}  // namespace tolv
