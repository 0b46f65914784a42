// The page manager's operations on the stored "allocator_state" table that take a B-tree read handle:
// whether the table describes the latest commit, and loading the allocators from it.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "tolv/src/fatal.h"
#include "tolv/src/tree_store/btree.h"
#include "tolv/src/tree_store/page_store/page_manager.h"

namespace tolv {

namespace {

StorageError bad_allocator_state(const std::string& detail) {
  return StorageError::corrupted("Allocator state table " + detail);
}

// The region entries, from region 0 up, each the allocator of the region its position names.
Result<std::vector<BuddyAllocator>, StorageError> read_region_allocators(const AllocatorStateTree& table) {
  const auto lower = AllocatorStateKey::region_key(0).to_bytes();
  const auto upper = AllocatorStateKey::region_key(std::numeric_limits<uint32_t>::max()).to_bytes();
  TOLV_TRY_ASSIGN(BtreeRangeIter entries, table.range(KeyRange{ByteView(lower), UpperBound{ByteView(upper), true}}));
  std::vector<BuddyAllocator> allocators;
  for (;;) {
    TOLV_TRY_ASSIGN(std::optional<EntryGuard> entry, entries.next());
    if (!entry) return allocators;
    const std::optional<AllocatorStateKey> key = AllocatorStateKey::from_bytes(entry->key());
    if (!key || key->kind != AllocatorStateKey::Kind::Region || key->region != allocators.size()) {
      return err(bad_allocator_state("has no entry for region " + std::to_string(allocators.size())));
    }
    TOLV_TRY_ASSIGN(BuddyAllocator allocator, BuddyAllocator::from_bytes(entry->value()));
    allocators.push_back(std::move(allocator));
  }
}

}  // namespace

Result<bool, StorageError> PageManager::is_valid_allocator_state(const AllocatorStateTree& table) const {
  if (!table.get_root()) return false;
  const auto key = AllocatorStateKey::transaction_id().to_bytes();
  TOLV_TRY_ASSIGN(const std::optional<AccessGuard<ByteView>> value, table.get(key));
  if (!value) return false;
  // A value that is not a transaction id cannot describe the latest commit; the file is repaired instead.
  if (value->bytes().size() != sizeof(TransactionId)) return false;
  const TransactionId saved_by = read_u64_le(value->bytes(), 0);
  TOLV_TRY_ASSIGN(const TransactionId last_committed, get_last_committed_transaction_id());
  return saved_by == last_committed;
}

Result<void, StorageError> PageManager::load_allocator_state(const AllocatorStateTree& table) {
  TOLV_TRY_ASSIGN(const bool valid, is_valid_allocator_state(table));
  if (!valid) fatal("assertion failed: self.is_valid_allocator_state(tree)?");

  TOLV_TRY_ASSIGN(std::vector<BuddyAllocator> region_allocators, read_region_allocators(table));
  const auto tracker_key = AllocatorStateKey::region_tracker().to_bytes();
  TOLV_TRY_ASSIGN(const std::optional<AccessGuard<ByteView>> tracker_bytes, table.get(tracker_key));
  if (!tracker_bytes) return err(bad_allocator_state("has no region tracker entry"));
  TOLV_TRY_ASSIGN(RegionTracker tracker, RegionTracker::from_bytes(tracker_bytes->bytes()));

  {
    auto guard = state_mutex_.lock();
    TOLV_TRY_ASSIGN(Allocators loaded,
                    Allocators::from_stored(std::move(tracker), std::move(region_allocators), state_.header.layout()));
    state_.allocators = std::move(loaded);
  }
  {
    auto guard = state_mutex_.lock();
    state_.header.recovery_required = false;
  }
  needs_recovery_.store(false, std::memory_order_release);
  return {};
}

}  // namespace tolv
