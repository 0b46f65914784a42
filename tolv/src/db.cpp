/*
 * Opens, creates, repairs and closes a database. DatabaseOptions turns a path into a file backend
 * and hands it to Database::open, which builds the page manager and then needs allocators that
 * match the committed trees: it loads the saved state or, failing that, has repair rebuild them
 * from the pages in use. Only then are the transaction tracker made and the persistent savepoints
 * registered, through an ordinary write transaction. Transactions share the page manager with the
 * Database, and a latch set after a failed commit stops further writes and the clean close.
 * Releasing the Database tries a last shutdown commit before it closes the page manager.
 */
#include "tolv/src/db.h"

#include <limits>
#include <string>

#include "tolv/src/fatal.h"
#include "tolv/src/tree_store/table_tree.h"

namespace tolv {

namespace {

// The trees below are read before the Database has a tracker, so their guard belongs to no
// registered transaction.
std::shared_ptr<TransactionGuard> unregistered_guard() {
  return std::make_shared<TransactionGuard>(TransactionGuard::unregistered());
}

// Ids must keep rising from commit to commit, so running out stops the program instead of starting
// over.
TransactionId next_id(TransactionId id) {
  if (id == std::numeric_limits<TransactionId>::max()) fatal("transaction ids exhausted");
  return id + 1;
}

// Calls the callback at `progress`; false when it asked to stop.
bool report(const RepairCallback& callback, double progress) {
  // Starts as not aborted, so a callback that merely shows the progress lets the repair go on.
  RepairControl control{progress, false};
  callback(control);
  return !control.aborted;
}

// Claims in the allocators each page the walk over this directory reports. It only adds marks, so
// repair empties the allocators first and calls this once for the data root and once for the
// system root.
Result<void, StorageError> mark_reachable(const std::optional<TreeHeader>& root,
                                          const std::shared_ptr<PageManager>& mem) {
  TOLV_TRY_ASSIGN(const TableTree directory, TableTree::create(root, PageHint::None, unregistered_guard(), mem));
  return directory.walk_all_pages([&mem](const PagePath& path) -> Result<void, StorageError> {
    return mem->mark_page_allocated(path.page_number());
  });
}

}  // namespace

Result<Database, DatabaseError> DatabaseOptions::open_file(const std::filesystem::path& path, bool fresh) const {
  Result<FileHandle, IoError> file = FileHandle::open_read_write(path, fresh);
  if (!file.ok()) return err(DatabaseError(StorageError::io(std::move(file).error())));
  TOLV_TRY_ASSIGN(std::unique_ptr<FileBackend> backend, FileBackend::create(std::move(file).value(), false));
  // Whatever a killed creation left under the temporary name is discarded.
  if (fresh) {
    // Comes after FileBackend::create, so a failure there leaves the old bytes alone, and before
    // Database::open, which would otherwise read the leftovers as a database.
    if (auto emptied = backend->set_len(0); !emptied.ok()) return err(DatabaseError(StorageError::io(emptied.error())));
  }
  return Database::open(std::move(backend), true, page_size, region_size, read_cache_size, write_cache_size,
                        repair_callback);
}

// Opens the file at `path` if there is one, otherwise creates it. Losing a race against another
// creation is not an error: the winner's file is opened instead.
Result<Database, DatabaseError> DatabaseOptions::create(const std::filesystem::path& path) const {
  auto io = [](IoError e) { return DatabaseError(StorageError::io(std::move(e))); };
  // With an error code the lookup does not throw, and a failed lookup counts as no file. That
  // cannot overwrite anything, because the rename below refuses to replace an existing file.
  std::error_code exists_error;
  if (std::filesystem::exists(path, exists_error)) return open_file(path, false);
  // A new file is laid out, committed and synced under a temporary name in the same folder, locked as the
  // database itself would be, and only then given its name: a creation killed half-way never leaves a
  // file at `path` that does not open.
  std::filesystem::path temporary = path;
  // Appends to the name itself: "data/my.db" becomes "data/my.db.creating". Staying in the same
  // folder keeps the rename within one file system.
  temporary += ".creating";
  TOLV_TRY_ASSIGN(Database created, open_file(temporary, true));
  // Held in an optional so that it can be released before the temporary file is removed.
  std::optional<Database> db(std::move(created));
  Result<bool, IoError> renamed = rename_no_replace(temporary, path);
  if (!renamed.ok() || !*renamed) {
    // The release still writes to the temporary file and closes it, so it has to come before the
    // removal; Windows may also refuse to remove a file that is open.
    db.reset();
    (void)remove_file(temporary);
    if (!renamed.ok()) return err(io(std::move(renamed).error()));
    return open_file(path, false);  // another creation named its file first
  }
  // Makes the new name itself durable. If this fails the caller gets an error, but the finished
  // file stays at `path` and the next call opens it.
  if (auto synced = sync_folder(path.parent_path()); !synced.ok()) return err(io(std::move(synced).error()));
  return std::move(*db);
}

// The order matters: the allocators must be right before anything is written, and the tracker's
// first id depends on the last commit, which a repair moves on.
Result<Database, DatabaseError> Database::open(std::unique_ptr<StorageBackend> backend, bool allow_initialize,
                                               uint64_t page_size, std::optional<uint64_t> region_size,
                                               uint64_t read_cache_size, uint64_t write_cache_size,
                                               const RepairCallback& repair_callback) {
  TOLV_TRY_ASSIGN(std::unique_ptr<PageManager> opened,
                  PageManager::create(std::move(backend), allow_initialize, page_size, region_size, read_cache_size,
                                      write_cache_size, false));
  std::shared_ptr<PageManager> mem = std::move(opened);
  // The same manager is passed twice: by reference for direct calls, and shared because the trees
  // keep a share of it.
  TOLV_TRY_ASSIGN(const bool loaded, load_allocator_state(*mem, mem));
  if (!loaded) {
    mem->clear_read_cache();
    // The repair reads every reachable page, twice, and the cache is emptied after it: copies kept in it
    // would cost more (fresh memory for each, then freeing it all) than reading the pages again.
    mem->set_read_cache_fill(false);
    // The result is kept rather than returned at once, so that cache filling is switched on again
    // after a failed repair too.
    Result<void, DatabaseError> repaired = repair(mem, repair_callback);
    mem->set_read_cache_fill(true);
    TOLV_TRY(std::move(repaired));
  }
  // Set before the first write transaction, which register_persistent_savepoints begins below.
  TOLV_TRY(mem->mark_recovery_required());
  // Read after any repair, since a repair commits too. If the last commit was 41, the tracker
  // starts at 42; after a repair, which commits as 42, it starts at 43.
  TOLV_TRY_ASSIGN(const TransactionId last, mem->get_last_committed_transaction_id());

  // From here on a failure releases the Database the normal way.
  Database db(mem, std::make_shared<TransactionTracker>(next_id(last)));
  TOLV_TRY(db.register_persistent_savepoints());
  return db;
}

// True when the allocators were loaded, false when the caller has to repair, and an error when
// opening must fail.
Result<bool, StorageError> Database::load_allocator_state(PageManager& mem,
                                                          const std::shared_ptr<PageManager>& shared) {
  // A primary commit not made in two phases goes straight to the repair, which checks its
  // checksums before using its roots.
  if (!mem.primary_is_two_phase()) return false;
  // A saved state whose pages (or the system tree's above them) fail their checksums, or that does not
  // fit the file, is not trusted: the repair rebuilds the allocators from the pages the committed trees
  // reach instead, or refuses a damaged primary commit.
  auto untrusted = [](StorageError e) -> Result<bool, StorageError> {
    // Only damage can be answered by rebuilding. Other errors, such as a failed read, go to the
    // caller.
    if (e.is<StorageError::Corrupted>()) return false;
    return err(std::move(e));
  };
  std::optional<TreeHeader> root;
  {
    Result<TableTree, StorageError> system =
        TableTree::create(mem.get_system_root(), PageHint::None, unregistered_guard(), shared);
    if (!system.ok()) return untrusted(std::move(system).error());
    auto found = system->get_table<AllocatorStateKey, ByteView>(ALLOCATOR_STATE);
    if (!found.ok()) {
      // A storage error may still mean damage and so lead to a repair. Any other table error, such
      // as a table of another type, fails the open.
      if (auto* storage = std::get_if<TableError::Storage>(&found.error().value())) {
        return untrusted(std::move(storage->error));
      }
      return err(std::move(found).error().into_storage_error("Unexpected TableError"));
    }
    // No state was saved, which is no error but leaves the allocators to be rebuilt.
    if (!*found) return false;
    // Only the root is carried out of this block; the system tree is released before the state's
    // own tree is opened.
    root = (*found)->table_root;
  }
  Result<AllocatorStateTree, StorageError> table =
      AllocatorStateTree::create(root, PageHint::None, unregistered_guard(), shared);
  if (!table.ok()) return untrusted(std::move(table).error());
  Result<bool, StorageError> valid = mem.is_valid_allocator_state(*table);
  if (!valid.ok()) return untrusted(std::move(valid).error());
  if (!*valid) return false;
  // A load that finds damage part way also ends in a repair, which resets the allocators and so
  // drops whatever was loaded.
  Result<void, StorageError> loaded = mem.load_allocator_state(*table);
  if (!loaded.ok()) return untrusted(std::move(loaded).error());
  return true;
}

Result<bool, StorageError> Database::check_primary_checksums(const std::shared_ptr<PageManager>& mem) {
  // A damaged page, the directory's root included, is a failed check, not an error.
  for (const std::optional<TreeHeader>& root : {mem->get_data_root(), mem->get_system_root()}) {
    Result<TableTree, StorageError> directory = TableTree::create(root, PageHint::None, unregistered_guard(), mem);
    // A directory that cannot be opened and a check that fails become one result, so the lines
    // below treat damage in either the same way.
    Result<bool, StorageError> ok = directory.ok() ? directory->check_all_checksums()
                                                   : Result<bool, StorageError>(err(std::move(directory).error()));
    if (!ok.ok() && ok.error().is<StorageError::Corrupted>()) return false;
    TOLV_TRY_ASSIGN(const bool matched, std::move(ok));
    if (!matched) return false;
  }
  return true;
}

// Checks the committed trees, falls back to the other commit where that is allowed, then rebuilds
// the allocators and commits the same roots again. The callback is asked before each stage, at
// 0.0, 0.3 (only on a fallback), 0.6 and 0.9, and can stop the repair there.
Result<void, DatabaseError> Database::repair(const std::shared_ptr<PageManager>& mem, const RepairCallback& callback) {
  const DatabaseError aborted(DatabaseError::RepairAborted{});
  if (!report(callback, 0.0)) return err(aborted);
  TOLV_TRY_ASSIGN(bool verified, check_primary_checksums(mem));
  if (!verified) {
    if (mem->primary_is_two_phase()) {
      return err(DatabaseError(StorageError::corrupted("Primary is corrupted despite 2-phase commit")));
    }
    if (!report(callback, 0.3)) return err(aborted);
    mem->repair_primary_corrupted();
    // The pages read so far belong to the rejected primary. The second check must read the file
    // again, and if it fails too there is nothing left to fall back to.
    mem->clear_read_cache();
    TOLV_TRY_ASSIGN(verified, check_primary_checksums(mem));
    if (!verified) {
      return err(DatabaseError(StorageError::corrupted("Failed to repair database. All roots are corrupted")));
    }
  }
  if (!report(callback, 0.6)) return err(aborted);
  // From here the allocators hold only what the next four calls mark. A page in use that none of
  // them reached would count as free and could be overwritten.
  TOLV_TRY(mem->reset_allocators());
  const std::optional<TreeHeader> data_root = mem->get_data_root();
  TOLV_TRY(mark_reachable(data_root, mem));
  if (!report(callback, 0.9)) return err(aborted);
  const std::optional<TreeHeader> system_root = mem->get_system_root();
  TOLV_TRY(mark_reachable(system_root, mem));
  // The pages in these two lists are claimed as well; otherwise the allocators would count them as
  // free while the tables still name them.
  TOLV_TRY(mark_unreachable_pages(system_root, DATA_PAGES_UNREACHABLE, mem));
  TOLV_TRY(mark_unreachable_pages(system_root, SYSTEM_PAGES_UNREACHABLE, mem));
  TOLV_TRY(mem->end_repair());
  mem->clear_read_cache();
  TOLV_TRY_ASSIGN(const TransactionId last, mem->get_last_committed_transaction_id());
  // Commits the roots unchanged under the next id, so the repair alters no table contents. Nothing
  // is trimmed.
  TOLV_TRY(mem->commit(data_root, system_root, next_id(last), true, TrimPolicy::Never));
  return {};
}

// Marks as allocated each page named in one of the system tree's page lists. A missing table means
// there is nothing to mark, while one that cannot be opened as this type is reported as damage.
Result<void, StorageError> Database::mark_unreachable_pages(const std::optional<TreeHeader>& system_root,
                                                            std::string_view table,
                                                            const std::shared_ptr<PageManager>& mem) {
  std::optional<TreeHeader> root;
  {
    TOLV_TRY_ASSIGN(const TableTree system, TableTree::create(system_root, PageHint::None, unregistered_guard(), mem));
    auto found = system.get_table<TransactionIdWithPagination, PageList>(table);
    if (!found.ok()) {
      if (const auto* storage = std::get_if<TableError::Storage>(&found.error().value())) return err(storage->error);
      return err(StorageError::corrupted("Unable to open " + std::string(table)));
    }
    if (!*found) return {};
    root = (*found)->table_root;
  }
  Result<ReadOnlyTable<TransactionIdWithPagination, PageList>, StorageError> lists =
      ReadOnlyTable<TransactionIdWithPagination, PageList>::create(std::string(table), root, unregistered_guard(), mem);
  if (!lists.ok()) return err(std::move(lists).error());
  TOLV_TRY_ASSIGN(auto entries, lists->iter());
  for (;;) {
    TOLV_TRY_ASSIGN(const auto entry, entries.next());
    // The end of the table is the loop's only successful way out.
    if (!entry) return {};
    TOLV_TRY_ASSIGN(const std::vector<PageNumber> pages, PageList::decode(entry->second.bytes()));
    // The key is ignored: whichever transaction listed the page, it has to be claimed.
    for (const PageNumber page : pages) TOLV_TRY(mem->mark_page_allocated(page));
  }
}

// Brings the savepoints stored in the file back into the new tracker. It runs before open returns,
// so no caller's transaction can begin ahead of it.
Result<void, DatabaseError> Database::register_persistent_savepoints() {
  auto begun = begin_write();
  if (!begun.ok()) return err(DatabaseError::from_transaction_error(std::move(begun).error()));
  WriteTransaction txn = std::move(begun).value();
  TOLV_TRY_ASSIGN(const std::optional<SavepointId> next, txn.stored_next_savepoint_id());
  // Continues the stored numbering, so that a new savepoint does not take the id of an existing
  // one.
  if (next) tracker_->set_next_savepoint_id(*next);
  TOLV_TRY_ASSIGN(const std::vector<SavepointId> ids, txn.persistent_savepoint_ids());
  for (const SavepointId id : ids) {
    Result<Savepoint, SavepointError> loaded = txn.load_persistent_savepoint(id);
    if (!loaded.ok()) {
      if (const StorageError* e = loaded.error().storage()) return err(DatabaseError(*e));
      // Listed by the table's own walk but not found by its key: only a damaged tree does that.
      return err(DatabaseError(StorageError::corrupted("Persistent savepoint " + std::to_string(id.value) +
                                                       " is listed but cannot be found")));
    }
    tracker_->add_persistent_savepoint(loaded->savepoint_id(), loaded->transaction_id());
  }
  // The transaction only read, so nothing is committed. It must also be over before the Database
  // is released, which stops the program if a write begun on this thread is still live.
  TOLV_TRY(std::move(txn).abort());
  return {};
}

Result<WriteTransaction, TransactionError> Database::begin_write() {
  // Both refusals come before an id is claimed, so a refused call leaves no claimed write
  // transaction behind.
  TOLV_TRY(mem_->check_io_errors());
  if (latch_->failed.load()) return err(TransactionError(StorageError(StorageError::PreviousIo{})));
  const TransactionId id = tracker_->claim_write_transaction();
  return WriteTransaction::begin(id, tracker_, mem_, latch_);
}

// The id and the data root come from one snapshot, so the guard covers the very commit being read.
// Unlike begin_write, this does not look at the latch.
Result<ReadTransaction, TransactionError> Database::begin_read() {
  TOLV_TRY_ASSIGN(const ReadSnapshot snapshot, tracker_->register_read_snapshot(*mem_));
  auto guard = std::make_shared<TransactionGuard>(tracker_, snapshot.transaction_id, false);
  return ReadTransaction::create(mem_, std::move(guard), snapshot.data_root);
}

Database& Database::operator=(Database&& other) noexcept {
  // Without this test, assigning a Database to itself would release it. Otherwise the old database
  // is closed first, and the moved-from one is left without a manager, so its own release does
  // nothing.
  if (this != &other) {
    release();
    mem_ = std::move(other.mem_);
    tracker_ = std::move(other.tracker_);
    latch_ = std::move(other.latch_);
  }
  return *this;
}

Database::~Database() {
  release();
}

void Database::release() {
  if (!mem_) return;
  // While an exception unwinds the stack, neither the stop nor the shutdown commit below is
  // attempted; the close further down still is.
  if (!thread_is_unwinding()) {
    if (tracker_->live_write_on_this_thread()) {
      fatal(
          "Database released while a write transaction begun on this thread is live; commit or abort it (and "
          "release its tables) before the Database");
    }
    if (!latch_->failed.load()) {
      // Best effort, as a destructor can return no error: if no transaction can begin, the commit
      // is skipped. The block ends the transaction before the manager is closed, and the latch is
      // read again afterwards because this commit can fail too.
      auto begun = begin_write();
      if (begun.ok()) {
        WriteTransaction txn = std::move(begun).value();
        txn.prepare_shutdown_commit();
        (void)txn.commit_inner();
      }
    }
  }
  // After a failed commit the allocators may not match the file: no clean close, so the next open repairs.
  if (!latch_->failed.load()) (void)mem_->close();
  // Clearing the manager turns any later release into a no-op.
  mem_.reset();
  tracker_.reset();
}

}  // namespace tolv
