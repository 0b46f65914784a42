// Write and read transactions and the typed tables opened from them.
//
// WriteTransaction: the only way to change a database; one is live per Database at a time. It starts
// from the roots of the latest commit and works copy-on-write; nothing becomes visible or durable before
// its commit. It carries two table directories: the user tables (behind `tables`) and the engine's system
// tables (behind `system_tables`). Its state lives at one address for its whole life, so moving the
// handle never leaves a Table pointing at freed memory; every Table must be released before the
// transaction is committed, aborted or destroyed (the program stops otherwise, rather than lose the
// table's writes).
//
// ReadTransaction: a snapshot of the user tables as of the latest commit (durable or not) when it began,
// registered in the tracker until the last of it and its tables and ranges is released.
//
// Lock order of a write transaction: `tables` or `system_tables` (never both), then that namespace's
// freed-page list, then its page tracker, then the page manager's state (innermost). The tracker's mutex
// may be taken inside `tables`, `system_tables` and `removed_savepoints`. `created_savepoints` comes
// before `system_tables`, which comes before `removed_savepoints`.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>
#if !defined(__clang__)
#include <source_location>
#endif

#include "tolv/src/error.h"
#include "tolv/src/poison_mutex.h"
#include "tolv/src/result.h"
#include "tolv/src/table_types.h"
#include "tolv/src/transaction_tracker.h"
#include "tolv/src/tree_store/btree.h"
#include "tolv/src/tree_store/btree_mut.h"
#include "tolv/src/tree_store/page_store/page_manager.h"
#include "tolv/src/tree_store/page_store/savepoint.h"
#include "tolv/src/tree_store/table_tree.h"
#include "tolv/src/tree_store/table_tree_base.h"
#include "tolv/src/types.h"

namespace tolv {

// How a commit is made durable.
enum class Durability : uint8_t {
  None = 0,       // visible to later transactions at once; durable with the next durable commit
  Immediate = 1,  // on stable storage when the commit returns
};

// The largest value a table takes: 3 GiB.
inline constexpr uint64_t MAX_VALUE_LENGTH = MAX_VALUE_GIB << 30;

// The system tables' names.
inline constexpr std::string_view DATA_PAGES_UNREACHABLE = "data_pages_unreachable";
inline constexpr std::string_view DATA_PAGES_ALLOCATED = "data_pages_allocated";
inline constexpr std::string_view SYSTEM_PAGES_UNREACHABLE = "system_pages_unreachable";
inline constexpr std::string_view ALLOCATOR_STATE = "allocator_state";
inline constexpr std::string_view PERSISTENT_SAVEPOINTS = "persistent_savepoints";
inline constexpr std::string_view NEXT_SAVEPOINT_ID = "next_savepoint_id";

using PageListTree = MutableBtree<TransactionIdWithPagination, PageList>;

// Set once a commit failed: the allocators may no longer match the last commit, so no later write
// transaction may begin, the close skips the clean close, and the next open repairs.
struct CommitFailureLatch {
  std::atomic<bool> failed{false};
};

// The source position of the caller of WriteTransaction::open_table, taken by default where it is
// called.
struct OpenSite {
  SourcePosition position;

#if defined(__clang__)
  OpenSite(const char* file = __builtin_FILE(), uint32_t line = __builtin_LINE(), uint32_t column = __builtin_COLUMN())
      : position{file, line, column} {}
#else
  OpenSite(std::source_location at = std::source_location::current())
      : position{at.file_name(), at.line(), at.column()} {}
#endif
};

// The user-table side of a write transaction, behind its `tables` mutex.
struct UserTableSet {
  TableTreeWriter directory;
  std::unordered_map<std::string, SourcePosition> open_tables;  // name -> where the open Table was opened
  std::shared_ptr<GuardedPageTracker> allocated_pages;
  std::shared_ptr<FreedPageList> freed_pages;
  std::optional<StorageError> tree_failure;  // the first error latched by a released table's tree

  // Without a registered savepoint the transaction keeps no record of the pages it allocates.
  void stop_page_tracking(const TransactionTracker& tracker);
};

// The system-table side, behind `system_tables`.
struct SystemTableSet {
  TableTreeWriter directory;
  std::shared_ptr<FreedPageList> freed_pages;  // the same list as the directory's
  std::shared_ptr<TransactionGuard> guard;
  std::optional<StorageError> tree_failure;  // the first error latched by a released system table's tree
};

// Everything a write transaction holds; stays at one address while the transaction lives.
struct WriteTransactionState {
  WriteTransactionState(TransactionId id, std::shared_ptr<TransactionTracker> tracker, std::shared_ptr<PageManager> mem,
                        std::shared_ptr<CommitFailureLatch> latch);

  PoisonMutex tables_mutex;
  UserTableSet tables;  // guarded by tables_mutex
  PoisonMutex system_tables_mutex;
  SystemTableSet system_tables;  // guarded by system_tables_mutex
  const TransactionId transaction_id;
  PoisonMutex removed_savepoints_mutex;
  std::vector<std::pair<SavepointId, TransactionId>> removed_savepoints;  // guarded by its mutex
  PoisonMutex created_savepoints_mutex;
  std::set<SavepointId> created_savepoints;  // guarded by its mutex; nothing in this engine adds to it
  std::shared_ptr<TransactionTracker> tracker;
  std::shared_ptr<PageManager> mem;
  std::shared_ptr<TransactionGuard> guard;
  std::shared_ptr<CommitFailureLatch> latch;

  // Commit flags.
  TrimPolicy trim_policy = TrimPolicy::HalfFree;
  bool completed = false;  // set by commit and abort before they run; a release while clear aborts
  Durability durability = Durability::Immediate;
  bool two_phase = false;
  bool shutdown = false;  // only the Database's final transaction
};

template <KeyType K, StoredType V>
class Table;
template <KeyType K, StoredType V>
class SystemTable;

class WriteTransaction {
 public:
  // The transaction `id` over the latest commit's roots; used by Database::begin_write once the id is
  // claimed. Cannot fail.
  static WriteTransaction begin(TransactionId id, std::shared_ptr<TransactionTracker> tracker,
                                std::shared_ptr<PageManager> mem, std::shared_ptr<CommitFailureLatch> latch);

  WriteTransaction(WriteTransaction&&) noexcept = default;
  WriteTransaction& operator=(WriteTransaction&&) = delete;
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;
  // A transaction neither committed nor aborted is rolled back. Stops the program while one of its
  // tables is open.
  ~WriteTransaction();

  // Opens the user table named by `definition`, creating it empty when the name is new. Errors:
  // TableError::AlreadyOpen while a Table of the name is open (with the site of that open), the type
  // checks' errors unchanged, TableError::NameNotUtf8 for a name that is not UTF-8 (nothing is written),
  // and TableError::Storage. The Table must be released before the transaction ends.
  template <KeyType K, StoredType V>
  Result<Table<K, V>, TableError> open_table(const TableDefinition<K, V>& definition, OpenSite site = OpenSite());

  // Durability None is refused once the transaction removed or created a persistent savepoint.
  Result<void, DurabilityError> set_durability(Durability durability);
  // Commits with the transaction's durability and releases it. A table tree that failed part-way makes
  // the commit return that error and change nothing (the release then rolls back). Any other failure
  // latches the database: later write transactions fail with StorageError::PreviousIo.
  Result<void, StorageError> commit() &&;
  // Rolls back and releases the transaction.
  Result<void, StorageError> abort() &&;
  // The commit sequence on a transaction its caller keeps (the Database's final transaction sets the
  // flags itself). A failure latches the database as commit() says.
  Result<void, StorageError> commit_inner();
  // The flags of the Database's final transaction: trim everything, completed, shutdown (two-phase,
  // saves the allocator state).
  void prepare_shutdown_commit();

  TransactionId transaction_id() const { return state_->transaction_id; }
  Durability durability() const { return state_->durability; }

  // --- persistent savepoints ---------------------------------------------------------------------------
  // SavepointError::Invalid when no savepoint has the id.
  Result<Savepoint, SavepointError> load_persistent_savepoint(SavepointId id);
  // The stored savepoint ids, ascending.
  Result<std::vector<SavepointId>, StorageError> persistent_savepoint_ids();
  // Removes a stored savepoint (its registration ends at commit); false when there is none.
  // SavepointError::Invalid while the durability is None.
  Result<bool, SavepointError> remove_persistent_savepoint(SavepointId id);
  // The stored "next_savepoint_id", if any.
  Result<std::optional<SavepointId>, StorageError> stored_next_savepoint_id();

  // --- system tables (the engine's own use) ---------------------------------------------------------
  // Holds `system_tables` until released.
  PoisonMutex::Guard lock_system_tables() { return state_->system_tables_mutex.lock(); }
  // Opens (creating when missing) the system table `name` of K -> V. Requires: the caller holds
  // lock_system_tables() for the table's whole life. A definition of other types is
  // StorageError::Corrupted ("Internal error. System table is corrupted: ...").
  template <KeyType K, StoredType V>
  Result<SystemTable<K, V>, StorageError> open_system_table(std::string_view name);
  // Writes the pages of `freed` (the system side's freed-page list) into the page-list table `name` of
  // `directory` under (this transaction, counter), 200 per entry, until the list stays empty; pages that
  // `unpersisted_out` (when given) should receive go there instead. Requires: system_tables held, no
  // staged roots in the directory.
  Result<void, StorageError> store_freed_pages(TableTreeWriter& directory, std::string_view name, FreedPageList& freed,
                                               uint64_t& counter, std::vector<PageNumber>* unpersisted_out);

  // The reclaim bounds a commit computes: a freed-page entry of a transaction below the bound is freed.
  // Durable: one past the oldest registered snapshot, else this transaction's id. Non-durable: one past
  // the oldest reader of a non-durable snapshot (else this id), at most the oldest savepoint's snapshot.
  TransactionId durable_reclaim_bound() const;
  TransactionId non_durable_reclaim_bound() const;

  WriteTransactionState& state() { return *state_; }

 private:
  explicit WriteTransaction(std::unique_ptr<WriteTransactionState> state) : state_(std::move(state)) {}

  // Stops the program while a user table is open (its writes would be lost).
  void require_no_open_tables(const char* action) const;
  // The first error latched by a tree of the transaction, which must then not be committed.
  std::optional<StorageError> tree_failure();
  Result<void, StorageError> abort_inner();
  Result<void, StorageError> commit_steps();
  Result<void, StorageError> durable_commit(const std::optional<TreeHeader>& data_root);
  Result<void, StorageError> non_durable_commit(const std::optional<TreeHeader>& data_root);
  void release_removed_savepoints();
  void check_freed_lists_empty();

  // Freed-page bookkeeping.
  Result<void, StorageError> record_data_freed_pages(std::vector<PageNumber>& freed);
  Result<void, StorageError> record_allocated_pages(std::vector<PageNumber> pages);
  Result<void, StorageError> free_unreachable_pages(TransactionId bound);
  Result<std::vector<TransactionId>, StorageError> process_freed_pages(TransactionId bound, std::string_view name);
  std::vector<PageNumber> take_unpersisted_system_pages();
  Result<void, StorageError> write_page_lists(PageListTree& tree, std::vector<PageNumber>& pages);
  Result<void, StorageError> free_pages(const std::vector<PageNumber>& pages);

  std::unique_ptr<WriteTransactionState> state_;  // null once committed, aborted or moved from
};

// A user table open in a write transaction. Releasing it stages its new root in the transaction. Keys
// and values are given as their types (arrays, text, byte strings). Move-only.
template <KeyType K, StoredType V>
class Table {
 public:
  Table(Table&& other) noexcept
      : tree_(std::move(other.tree_)), name_(std::move(other.name_)), transaction_(other.transaction_) {
    other.transaction_ = nullptr;
  }
  Table& operator=(Table&&) = delete;
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;
  ~Table() { release(); }

  // Inserts or replaces; returns the previous value (none for a new key). A value longer than 3 GiB is
  // StorageError::ValueTooLarge and changes nothing.
  Result<std::optional<AccessGuard<V>>, StorageError> insert(const K& key, const V& value) {
    const ByteView bytes = encoded_bytes(value);
    if (bytes.size() > MAX_VALUE_LENGTH) return err(StorageError(StorageError::ValueTooLarge{bytes.size()}));
    return tree_.insert(encoded_bytes(key), bytes);
  }
  // Removes the key; returns its value (release the guard before using the table again), or none.
  Result<std::optional<RemovalGuard<V>>, StorageError> remove(const K& key) { return tree_.remove(encoded_bytes(key)); }
  // The value of the key, seeing this transaction's writes; release the guard before changing the table.
  Result<std::optional<AccessGuard<V>>, StorageError> get(const K& key) { return tree_.get(encoded_bytes(key)); }
  // The number of entries.
  Result<uint64_t, StorageError> len() { return tree_.len(); }
  Result<bool, StorageError> is_empty() { return tree_.is_empty(); }
  // Removes every entry.
  Result<void, StorageError> retain() { return tree_.retain(); }

  std::string_view name() const { return name_; }
  // The table's current root; valid until the next change.
  const std::optional<TreeHeader>& root() const { return tree_.get_root(); }

 private:
  friend class WriteTransaction;
  Table(MutableBtree<K, V> tree, std::string name, WriteTransactionState* transaction)
      : tree_(std::move(tree)), name_(std::move(name)), transaction_(transaction) {}
  void release();

  MutableBtree<K, V> tree_;
  std::string name_;
  WriteTransactionState* transaction_;  // not owned; null once moved from
};

// A system table open in a write transaction, under the transaction's `system_tables` mutex. Releasing
// it stages its root in the system directory. Move-only.
template <KeyType K, StoredType V>
class SystemTable {
 public:
  SystemTable(SystemTable&& other) noexcept
      : tree_(std::move(other.tree_)), name_(std::move(other.name_)), system_(other.system_) {
    other.system_ = nullptr;
  }
  SystemTable& operator=(SystemTable&&) = delete;
  ~SystemTable() {
    if (system_ == nullptr) return;
    const std::optional<TreeHeader> root = tree_.get_root();
    if (tree_.failure() && !system_->tree_failure) system_->tree_failure = tree_.failure();
    system_->directory.stage_root(std::move(name_), root, root ? root->length : 0);
  }

  MutableBtree<K, V>& tree() { return tree_; }

 private:
  friend class WriteTransaction;
  SystemTable(MutableBtree<K, V> tree, std::string name, SystemTableSet* system)
      : tree_(std::move(tree)), name_(std::move(name)), system_(system) {}

  MutableBtree<K, V> tree_;
  std::string name_;
  SystemTableSet* system_;  // not owned; null once moved from
};

// A user table of a read transaction: lookups and iteration over the transaction's snapshot. It keeps
// the snapshot registered and may outlive its transaction. Move-only.
template <KeyType K, StoredType V>
class ReadOnlyTable {
 public:
  // Reads the root page (none without a root); its error is returned.
  static Result<ReadOnlyTable, StorageError> create(std::string name, std::optional<TreeHeader> root,
                                                    std::shared_ptr<TransactionGuard> guard,
                                                    std::shared_ptr<PageManager> mem) {
    Result<Btree<K, V>, StorageError> tree = Btree<K, V>::create(root, PageHint::Clean, guard, std::move(mem));
    if (!tree.ok()) return err(std::move(tree).error());
    return ReadOnlyTable(std::move(tree).value(), std::move(name), std::move(guard));
  }

  ReadOnlyTable(ReadOnlyTable&&) noexcept = default;
  ReadOnlyTable& operator=(ReadOnlyTable&&) noexcept = default;

  // The value of the key in the snapshot, or none.
  Result<std::optional<AccessGuard<V>>, StorageError> get(const K& key) const { return tree_.get(encoded_bytes(key)); }
  // Every entry in ascending key order; the range keeps the snapshot registered.
  Result<TableRange<K, V>, StorageError> iter() const {
    Result<BtreeRangeIter, StorageError> range = tree_.range();
    if (!range.ok()) return err(std::move(range).error());
    return TableRange<K, V>(std::move(range).value(), guard_);
  }
  std::string_view name() const { return name_; }

 private:
  ReadOnlyTable(Btree<K, V> tree, std::string name, std::shared_ptr<TransactionGuard> guard)
      : tree_(std::move(tree)), name_(std::move(name)), guard_(std::move(guard)) {}

  Btree<K, V> tree_;
  std::string name_;
  std::shared_ptr<TransactionGuard> guard_;
};

class ReadTransaction {
 public:
  // A transaction over `data_root`, the root of the commit `guard` is registered under. Reads the
  // directory's root page; its error is returned (and the guard released).
  static Result<ReadTransaction, TransactionError> create(std::shared_ptr<PageManager> mem,
                                                          std::shared_ptr<TransactionGuard> guard,
                                                          std::optional<TreeHeader> data_root);

  ReadTransaction(ReadTransaction&&) noexcept = default;
  ReadTransaction& operator=(ReadTransaction&&) noexcept = default;

  // Opens a table of the snapshot. TableError::DoesNotExist for a name the snapshot lacks,
  // TableError::NameNotUtf8 for a name that is not UTF-8, the type checks' errors unchanged,
  // TableError::Storage for a failed read.
  template <KeyType K, StoredType V>
  Result<ReadOnlyTable<K, V>, TableError> open_table(const TableDefinition<K, V>& definition) const {
    TOLV_TRY(check_table_name(definition.name()));
    TOLV_TRY_ASSIGN(std::optional<StoredTableDefinition> found,
                    (directory_.template get_table<K, V>(definition.name())));
    if (!found) return err(TableError(TableError::DoesNotExist{std::string(definition.name())}));
    if (found->table_kind != TableKind::Normal) fatal("a normal table's lookup found a multimap table");
    Result<ReadOnlyTable<K, V>, StorageError> table = ReadOnlyTable<K, V>::create(
        std::string(definition.name()), found->table_root, directory_.transaction_guard(), mem_);
    if (!table.ok()) return err(TableError(std::move(table).error()));
    return std::move(table).value();
  }

  // The id of the commit this transaction reads.
  TransactionId transaction_id() const { return *directory_.transaction_guard()->transaction_id(); }

 private:
  ReadTransaction(TableTree directory, std::shared_ptr<PageManager> mem)
      : directory_(std::move(directory)), mem_(std::move(mem)) {}

  TableTree directory_;
  std::shared_ptr<PageManager> mem_;
};

// --- templates ---------------------------------------------------------------------------------------------

template <KeyType K, StoredType V>
Result<Table<K, V>, TableError> WriteTransaction::open_table(const TableDefinition<K, V>& definition, OpenSite site) {
  TOLV_TRY(check_table_name(definition.name()));
  WriteTransactionState& s = *state_;
  PoisonMutex::Guard lock = s.tables_mutex.lock();
  std::string name(definition.name());
  if (const auto open = s.tables.open_tables.find(name); open != s.tables.open_tables.end()) {
    return err(TableError(TableError::AlreadyOpen{name, open->second}));
  }
  TOLV_TRY_ASSIGN(const StagedRoot staged,
                  (s.tables.directory.template open_or_create_definition<K, V>(name, TableKind::Normal)));
  s.tables.open_tables.emplace(name, std::move(site.position));
  s.tables.stop_page_tracking(*s.tracker);
  MutableBtree<K, V> tree(staged.root, s.guard, s.mem, s.tables.freed_pages, s.tables.allocated_pages);
  return Table<K, V>(std::move(tree), std::move(name), &s);
}

template <KeyType K, StoredType V>
void Table<K, V>::release() {
  if (transaction_ == nullptr) return;
  const std::optional<TreeHeader> root = tree_.get_root();
  UserTableSet& tables = transaction_->tables;
  PoisonMutex::Guard lock = transaction_->tables_mutex.lock();
  if (tables.open_tables.erase(name_) == 0) fatal("released table '" + name_ + "' is not open");
  if (tree_.failure() && !tables.tree_failure) tables.tree_failure = tree_.failure();
  tables.directory.stage_root(std::move(name_), root, root ? root->length : 0);
  transaction_ = nullptr;
}

template <KeyType K, StoredType V>
Result<SystemTable<K, V>, StorageError> WriteTransaction::open_system_table(std::string_view name) {
  WriteTransactionState& s = *state_;
  auto staged = s.system_tables.directory.template open_or_create_definition<K, V>(name, TableKind::Normal);
  if (!staged.ok())
    return err(std::move(staged).error().into_storage_error("Internal error. System table is corrupted"));
  MutableBtree<K, V> tree(staged->root, s.guard, s.mem, s.system_tables.freed_pages,
                          std::make_shared<GuardedPageTracker>());
  return SystemTable<K, V>(std::move(tree), std::string(name), &s.system_tables);
}

}  // namespace tolv
