/*
 * Carries a write transaction from construction to commit, abort or release, reads and edits the
 * stored savepoint tables, and starts snapshot reads. The methods of a write transaction share one
 * heap-allocated state: released tables stage their roots in it, and commit or abort then deals
 * with them. A commit runs in a fixed order: refuse open tables, look for latched tree errors, set
 * `completed`, run the steps, drop the state. The destructor reads `completed` and the shared
 * failure latch to decide whether a rollback is still owed and whether pages may be freed.
 */
#include "tolv/src/transactions.h"

#include <string>

#include "tolv/src/fatal.h"

namespace tolv {

// --- state -------------------------------------------------------------------------------------------------

namespace {

TableTreeWriter make_writer(std::optional<TreeHeader> root, const std::shared_ptr<TransactionGuard>& guard,
                            const std::shared_ptr<PageManager>& mem, const std::shared_ptr<FreedPageList>& freed,
                            const std::shared_ptr<GuardedPageTracker>& tracker) {
  return TableTreeWriter(root, guard, mem, freed, tracker);
}

std::shared_ptr<GuardedPageTracker> tracking_tracker() {
  auto tracker = std::make_shared<GuardedPageTracker>();
  tracker->tracker = PageTracker::tracking();
  return tracker;
}

}  // namespace

// Members are initialized in the header's declaration order, so `tables` and `system_tables` use
// `tracker_` and `mem_` before those parameters are moved from; declaring `tracker` or `mem` ahead
// of them would pass on null pointers. `system_tables` takes its guard from `tables`, so both
// directories share one. The user side starts with a recording page tracker, the system side with
// a default one.
WriteTransactionState::WriteTransactionState(TransactionId id, std::shared_ptr<TransactionTracker> tracker_,
                                             std::shared_ptr<PageManager> mem_,
                                             std::shared_ptr<CommitFailureLatch> latch_)
    : tables{make_writer(mem_->get_data_root(), std::make_shared<TransactionGuard>(tracker_, id, true), mem_,
                         std::make_shared<FreedPageList>(), tracking_tracker()),
             {},
             nullptr,
             nullptr,
             std::nullopt},
      system_tables{make_writer(mem_->get_system_root(), tables.directory.transaction_guard(), mem_,
                                std::make_shared<FreedPageList>(), std::make_shared<GuardedPageTracker>()),
                    nullptr, nullptr, std::nullopt},
      transaction_id(id),
      tracker(std::move(tracker_)),
      mem(std::move(mem_)),
      latch(std::move(latch_)) {
  guard = tables.directory.transaction_guard();
  // Tables opened later receive these same pointers, so the pages they allocate or free land in
  // the lists the directory itself uses. The null placeholders above are filled here because the
  // directories must exist first.
  tables.allocated_pages = tables.directory.allocated_pages();
  tables.freed_pages = tables.directory.freed_pages();
  system_tables.freed_pages = system_tables.directory.freed_pages();
  system_tables.guard = guard;
}

// Called on each successful user table open, with `tables` held. A registered savepoint keeps the
// recording going.
void UserTableSet::stop_page_tracking(const TransactionTracker& tracker) {
  if (tracker.has_savepoints()) return;
  PoisonMutex::Guard lock = allocated_pages->mutex.lock();
  // The tracker is replaced inside the shared object, so the directory and the tables already open
  // see the change too. Pages recorded so far are dropped, and a tracker in another state is left
  // alone.
  if (allocated_pages->tracker.state() == PageTracker::State::Tracking) allocated_pages->tracker = PageTracker();
}

// --- begin, abort and release ---------------------------------------------------------------------------

WriteTransaction WriteTransaction::begin(TransactionId id, std::shared_ptr<TransactionTracker> tracker,
                                         std::shared_ptr<PageManager> mem, std::shared_ptr<CommitFailureLatch> latch) {
  return WriteTransaction(
      std::make_unique<WriteTransactionState>(id, std::move(tracker), std::move(mem), std::move(latch)));
}

// Locks `tables` itself, so the caller must not hold it. With several tables open, the unordered
// map decides which one the message names.
void WriteTransaction::require_no_open_tables(const char* action) const {
  PoisonMutex::Guard lock = state_->tables_mutex.lock();
  if (state_->tables.open_tables.empty()) return;
  const auto& [name, site] = *state_->tables.open_tables.begin();
  fatal(std::string("write transaction ") + action + " while table '" + name + "' (opened at " + site.file + ":" +
        std::to_string(site.line) + ":" + std::to_string(site.column) +
        ") is still open; release every Table before the transaction ends");
}

// Returns a copy, which outlives the state. Errors of released tables come before the directory's
// own, and user tables before system tables. The inner scope ends the first lock before the second
// is taken, since the two are never held together.
std::optional<StorageError> WriteTransaction::tree_failure() {
  {
    PoisonMutex::Guard lock = state_->tables_mutex.lock();
    if (state_->tables.tree_failure) return state_->tables.tree_failure;
    if (state_->tables.directory.tree().failure()) return state_->tables.directory.tree().failure();
  }
  PoisonMutex::Guard lock = state_->system_tables_mutex.lock();
  if (state_->system_tables.tree_failure) return state_->system_tables.tree_failure;
  return state_->system_tables.directory.tree().failure();
}

WriteTransaction::~WriteTransaction() {
  // A moved-from, committed or aborted handle has no state left. During unwinding an open table
  // may be a consequence of the exception, so neither the check nor a rollback runs.
  if (!state_ || thread_is_unwinding()) return;
  require_no_open_tables("released");
  if (state_->completed) return;
  if (state_->mem->needs_recovery() || state_->latch->failed.load()) {
    // The allocators may not match the file: drop what is staged, free nothing.
    PoisonMutex::Guard lock = state_->tables_mutex.lock();
    state_->tables.directory.discard_for_abort();
    return;
  }
  (void)abort_inner();
}

Result<void, StorageError> WriteTransaction::abort() && {
  require_no_open_tables("aborted");
  // Set before the rollback, so that a release while the state still exists would not start a
  // second one.
  state_->completed = true;
  Result<void, StorageError> result = abort_inner();
  state_.reset();
  return result;
}

Result<void, StorageError> WriteTransaction::abort_inner() {
  {
    PoisonMutex::Guard lock = state_->tables_mutex.lock();
    // Staged roots go first, before the rollback below gives up the uncommitted writes behind
    // them.
    state_->tables.directory.discard_for_abort();
  }
  {
    PoisonMutex::Guard lock = state_->created_savepoints_mutex.lock();
    // Iterates over a copy. Each removal locks `system_tables` and then `removed_savepoints` while
    // this mutex is held, which is the permitted order.
    const std::set<SavepointId> created = state_->created_savepoints;
    for (const SavepointId id : created) {
      Result<bool, SavepointError> removed = remove_persistent_savepoint(id);
      if (removed.ok()) continue;
      if (const StorageError* e = removed.error().storage()) return err(*e);
      fatal("a savepoint created in this transaction cannot be removed");
    }
  }
  return state_->mem->rollback_uncommitted_writes();
}

Result<void, StorageError> WriteTransaction::commit() && {
  require_no_open_tables("committed");
  // `completed` is still false here, so the destructor of `released` performs the rollback as the
  // scope closes.
  if (std::optional<StorageError> failure = tree_failure()) {
    // Nothing is changed; the release rolls the transaction back.
    WriteTransaction released(std::move(*this));
    return err(std::move(*failure));
  }
  state_->completed = true;
  Result<void, StorageError> result = commit_inner();
  state_.reset();
  return result;
}

Result<void, StorageError> WriteTransaction::commit_inner() {
  // Repeated because callers may come here without going through commit(). This early return
  // leaves the latch clear, as no commit step has run yet.
  if (std::optional<StorageError> failure = tree_failure()) return err(std::move(*failure));
  Result<void, StorageError> result = commit_steps();
  if (!result.ok()) state_->latch->failed.store(true);
  return result;
}

void WriteTransaction::prepare_shutdown_commit() {
  state_->trim_policy = TrimPolicy::Always;
  // The caller keeps the transaction after commit_inner(), and its later release must not roll
  // back.
  state_->completed = true;
  state_->shutdown = true;
}

Result<void, DurabilityError> WriteTransaction::set_durability(Durability durability) {
  size_t created = 0;
  size_t removed = 0;
  {
    PoisonMutex::Guard lock = state_->created_savepoints_mutex.lock();
    created = state_->created_savepoints.size();
  }
  {
    PoisonMutex::Guard lock = state_->removed_savepoints_mutex.lock();
    removed = state_->removed_savepoints.size();
  }
  // Immediate is accepted in every case. With 0 created and 1 removed savepoint, None is refused
  // and the earlier durability stays; with 0 and 0 it is stored. Together with the check in
  // remove_persistent_savepoint(), this stops a removal from being combined with None in either
  // order.
  if (durability == Durability::Immediate || (created == 0 && removed == 0)) {
    state_->durability = durability;
    return {};
  }
  return err(DurabilityError(DurabilityError::SavepointModified{}));
}

// --- persistent savepoints -------------------------------------------------------------------------------

using SavepointTable = SystemTable<SavepointId, SerializedSavepoint>;

Result<Savepoint, SavepointError> WriteTransaction::load_persistent_savepoint(SavepointId id) {
  // Declared before the table so that it is destroyed after it: the table's destructor stages its
  // root and needs this mutex held. The other savepoint methods rely on the same order.
  PoisonMutex::Guard lock = lock_system_tables();
  TOLV_TRY_ASSIGN(SavepointTable table, (open_system_table<SavepointId, SerializedSavepoint>(PERSISTENT_SAVEPOINTS)));
  TOLV_TRY_ASSIGN(const auto value, table.tree().get(id.to_bytes()));
  if (!value) return err(SavepointError(SavepointError::Invalid{}));
  TOLV_TRY_ASSIGN(Savepoint savepoint, Savepoint::from_bytes(value->bytes(), state_->tracker));
  return savepoint;
}

Result<std::vector<SavepointId>, StorageError> WriteTransaction::persistent_savepoint_ids() {
  PoisonMutex::Guard lock = lock_system_tables();
  TOLV_TRY_ASSIGN(SavepointTable table, (open_system_table<SavepointId, SerializedSavepoint>(PERSISTENT_SAVEPOINTS)));
  // A read view over the mutable table's current root, so the ids include this transaction's own
  // uncommitted removals. The table must not change while the view is iterated.
  Result<Btree<SavepointId, SerializedSavepoint>, StorageError> view = Btree<SavepointId, SerializedSavepoint>::create(
      table.tree().get_root(), PageHint::None, state_->guard, state_->mem);
  if (!view.ok()) return err(std::move(view).error());
  TOLV_TRY_ASSIGN(BtreeRangeIter entries, view->range());
  std::vector<SavepointId> ids;
  for (;;) {
    TOLV_TRY_ASSIGN(const std::optional<EntryGuard> entry, entries.next());
    if (!entry) return ids;
    // Checked before decoding, so a key of the wrong length becomes a corruption error instead of
    // being read as an id.
    if (entry->key().size() != SavepointId::SERIALIZED_SIZE) {
      return err(
          StorageError::corrupted("Persistent savepoint key of " + std::to_string(entry->key().size()) + " bytes"));
    }
    ids.push_back(SavepointId::from_bytes(entry->key()));
  }
}

Result<bool, SavepointError> WriteTransaction::remove_persistent_savepoint(SavepointId id) {
  if (state_->durability != Durability::Immediate) return err(SavepointError(SavepointError::Invalid{}));
  PoisonMutex::Guard lock = lock_system_tables();
  TOLV_TRY_ASSIGN(SavepointTable table, (open_system_table<SavepointId, SerializedSavepoint>(PERSISTENT_SAVEPOINTS)));
  TOLV_TRY_ASSIGN(std::optional<RemovalGuard<SerializedSavepoint>> removed, table.tree().remove(id.to_bytes()));
  if (!removed) return false;
  TOLV_TRY_ASSIGN(const Savepoint savepoint, Savepoint::from_bytes(removed->bytes(), state_->tracker));
  {
    PoisonMutex::Guard removed_lock = state_->removed_savepoints_mutex.lock();
    // Recorded only after the entry was found and decoded; an id that is not stored returns false
    // above and leaves no record, so set_durability() does not count it.
    state_->removed_savepoints.emplace_back(savepoint.savepoint_id(), savepoint.transaction_id());
  }
  return true;
}

Result<std::optional<SavepointId>, StorageError> WriteTransaction::stored_next_savepoint_id() {
  PoisonMutex::Guard lock = lock_system_tables();
  TOLV_TRY_ASSIGN(auto table, (open_system_table<Unit, SavepointId>(NEXT_SAVEPOINT_ID)));
  TOLV_TRY_ASSIGN(const auto value, table.tree().get(ByteView()));
  // An absent entry is a normal result, an empty optional, while an entry of the wrong size is
  // reported as corruption.
  if (!value) return std::optional<SavepointId>();
  if (value->bytes().size() != SavepointId::SERIALIZED_SIZE) {
    return err(StorageError::corrupted("Next savepoint id of " + std::to_string(value->bytes().size()) + " bytes"));
  }
  return std::optional<SavepointId>(SavepointId::from_bytes(value->bytes()));
}

// --- read transactions -----------------------------------------------------------------------------------

Result<ReadTransaction, TransactionError> ReadTransaction::create(std::shared_ptr<PageManager> mem,
                                                                  std::shared_ptr<TransactionGuard> guard,
                                                                  std::optional<TreeHeader> data_root) {
  // The guard moves into the directory, from which open_table() and transaction_id() later fetch
  // it. `mem` is copied here because the transaction also keeps it for opening tables.
  Result<TableTree, StorageError> directory = TableTree::create(data_root, PageHint::Clean, std::move(guard), mem);
  if (!directory.ok()) return err(TransactionError(std::move(directory).error()));
  return ReadTransaction(std::move(directory).value(), std::move(mem));
}

}  // namespace tolv
