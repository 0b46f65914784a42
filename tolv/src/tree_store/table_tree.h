// The table directories. Every database holds two: the user directory (the data root of a commit) and the
// system directory (its system root). A directory is a B-tree from table name ("&str" order) to the
// table's encoded StoredTableDefinition.
//
// TableTree is the read-only form over a committed root: lookups by name with the type checks, the
// listing of the tables of one kind, the walk over every page of every table and the check of every
// stored checksum. TableTreeWriter is the writable form, one per directory in every write transaction: it
// finds or creates definitions, deletes tables, and keeps `pending_table_updates`, the new roots of the
// tables released in the transaction, which lookups in the same transaction see and the commit writes
// into the directory once, after each table's checksums are final.
//
// Lock order inside a writer: the namespace's freed-page list mutex, then its page-tracker mutex, then the
// page manager's locks. A writer is used only under its transaction's namespace mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tolv/src/error.h"
#include "tolv/src/result.h"
#include "tolv/src/table_types.h"
#include "tolv/src/transaction_tracker.h"
#include "tolv/src/tree_store/btree.h"
#include "tolv/src/tree_store/btree_mut.h"
#include "tolv/src/tree_store/page_store/page_manager.h"
#include "tolv/src/tree_store/table_tree_base.h"

namespace tolv {

using DirectoryTree = Btree<std::string_view, StoredTableDefinition>;
using DirectoryTreeMut = MutableBtree<std::string_view, StoredTableDefinition>;

// The context text of a directory lookup that fails inside the engine's own walks.
inline constexpr std::string_view INTERNAL_CORRUPTION = "Internal corruption";

// Refuses a table name that is not UTF-8 with TableError::NameNotUtf8 ("Table name is not UTF-8"): the
// directory's walks decode every name they meet, so such a name would make the file unreadable.
Result<void, TableError> check_table_name(std::string_view name);

// The names of the tables of one kind in a directory, in directory order. Move-only.
class TableNameCursor {
 public:
  TableNameCursor(BtreeRangeIter entries, TableKind kind) : entries_(std::move(entries)), kind_(kind) {}

  // The next name, none at the end, or a read error. A definition that cannot be decoded, or a name that
  // is not UTF-8, is StorageError::Corrupted.
  Result<std::optional<std::string>, StorageError> next();

 private:
  BtreeRangeIter entries_;
  TableKind kind_;
};

class TableTree {
 public:
  // Reads the root page with `hint` (none without a root); its error is returned.
  static Result<TableTree, StorageError> create(std::optional<TreeHeader> root, PageHint hint,
                                                std::shared_ptr<TransactionGuard> guard,
                                                std::shared_ptr<PageManager> mem);

  // The definition stored under `name` after the kind and alignment checks, or none. A read error or an
  // undecodable record is TableError::Storage.
  Result<std::optional<StoredTableDefinition>, TableError> find_definition(std::string_view name, TableKind kind) const;
  // The typed lookup of a normal table of K -> V: find_definition, then the type checks.
  template <KeyType K, StoredType V>
  Result<std::optional<StoredTableDefinition>, TableError> get_table(std::string_view name) const {
    TOLV_TRY_ASSIGN(std::optional<StoredTableDefinition> definition, find_definition(name, TableKind::Normal));
    if (definition) TOLV_TRY((definition->template check_match<K, V>(TableKind::Normal, name)));
    return definition;
  }
  // The names of the tables of `kind`, in directory order. The first error discards the list.
  Result<std::vector<std::string>, StorageError> table_names(TableKind kind) const;
  // Every page of the directory, then of its normal tables, then of its multimap tables, in name order.
  // A table listed but not found, or refused by the lookup, is StorageError::Corrupted ("Internal
  // corruption: ...").
  Result<void, StorageError> walk_all_pages(const PageVisitor& visitor) const;
  // True when the directory and every table match their recorded checksums; false at the first mismatch
  // or damaged page; only a failed read is an error.
  Result<bool, StorageError> check_all_checksums() const;

  const std::optional<TreeHeader>& root() const { return tree_.get_root(); }
  const std::shared_ptr<TransactionGuard>& transaction_guard() const { return tree_.transaction_guard(); }
  const std::shared_ptr<PageManager>& page_manager() const { return mem_; }

 private:
  TableTree(DirectoryTree tree, std::shared_ptr<PageManager> mem) : tree_(std::move(tree)), mem_(std::move(mem)) {}

  DirectoryTree tree_;
  std::shared_ptr<PageManager> mem_;
};

// A root and entry count staged for a table name.
struct StagedRoot {
  std::optional<TreeHeader> root;
  uint64_t length = 0;
};

// What closing a directory for commit hands over.
struct DirectoryCommit {
  std::optional<TreeHeader> root;     // the directory's root with its final checksum
  std::vector<PageNumber> allocated;  // the pages the namespace's tracker recorded, in no particular order
  std::vector<PageNumber> freed;      // the namespace's freed-page list, taken out
};

class TableTreeWriter {
 public:
  // A writer over `root` with no staged root. `freed_pages` and `allocated_pages` are the namespace's,
  // shared with every table opened through it. Reads nothing.
  TableTreeWriter(std::optional<TreeHeader> root, std::shared_ptr<TransactionGuard> guard,
                  std::shared_ptr<PageManager> mem, std::shared_ptr<FreedPageList> freed_pages,
                  std::shared_ptr<GuardedPageTracker> allocated_pages);
  TableTreeWriter(TableTreeWriter&&) noexcept = default;
  TableTreeWriter& operator=(TableTreeWriter&&) = delete;
  TableTreeWriter(const TableTreeWriter&) = delete;
  TableTreeWriter& operator=(const TableTreeWriter&) = delete;
  // Stops the program when the namespace's tracker still tracks pages (a transaction left unfinished).
  ~TableTreeWriter();

  // The root and entry count of the table `name` of K -> V (a root staged in this transaction taking the
  // stored one's place); a new name gets a definition of `kind` with no root and length 0. The type
  // checks' errors are returned and change nothing; storage errors are TableError::Storage.
  template <KeyType K, StoredType V>
  Result<StagedRoot, TableError> open_or_create_definition(std::string_view name, TableKind kind);
  // Sets the staged root of `name`, replacing an earlier one.
  void stage_root(std::string name, std::optional<TreeHeader> root, uint64_t length);
  // Deletes the table: every page of its current tree goes onto the freed-page list (none is freed at
  // once), its staged root is dropped and its entry removed. False when there is no such table.
  Result<bool, TableError> delete_table(std::string_view name, TableKind kind);
  // Writes every staged root whose table changed into the directory, each table's checksums finalized
  // first. The staged roots are gone afterwards, also after an error. Returns the directory's tree.
  Result<DirectoryTreeMut*, StorageError> flush_table_root_updates();
  // The directory's root with its final checksum (unchanged when this transaction did not write it).
  Result<std::optional<TreeHeader>, StorageError> finalize_root_checksum();
  // The commit of the user directory: flush, finalize, close the tracker (also after an error) and take
  // the freed-page list. A poisoned tracker or list mutex is StorageError::LockPoisoned.
  Result<DirectoryCommit, StorageError> finish_for_commit();
  // Drops the staged roots and closes the tracker.
  void discard_for_abort();

  bool has_staged_roots() const { return !pending_table_updates_.empty(); }
  const std::unordered_map<std::string, StagedRoot>& pending_table_updates() const { return pending_table_updates_; }
  DirectoryTreeMut& tree() { return tree_; }
  const std::shared_ptr<TransactionGuard>& transaction_guard() const { return guard_; }
  const std::shared_ptr<PageManager>& page_manager() const { return mem_; }
  const std::shared_ptr<FreedPageList>& freed_pages() const { return freed_pages_; }
  const std::shared_ptr<GuardedPageTracker>& allocated_pages() const { return allocated_pages_; }

 private:
  // A read view over the directory as this transaction has changed it so far.
  Result<TableTree, StorageError> current_view() const;
  // The staged root of `name` replaces the definition's.
  void apply_staged(std::string_view name, StoredTableDefinition& definition) const;
  Result<std::optional<TreeHeader>, StorageError> finalized_table_root(const StoredTableDefinition& definition,
                                                                       const std::optional<TreeHeader>& root);

  DirectoryTreeMut tree_;
  std::shared_ptr<TransactionGuard> guard_;
  std::shared_ptr<PageManager> mem_;
  std::unordered_map<std::string, StagedRoot> pending_table_updates_;
  std::shared_ptr<FreedPageList> freed_pages_;
  std::shared_ptr<GuardedPageTracker> allocated_pages_;
};

// --- templates ---------------------------------------------------------------------------------------------

template <KeyType K, StoredType V>
Result<StagedRoot, TableError> TableTreeWriter::open_or_create_definition(std::string_view name, TableKind kind) {
  std::optional<StoredTableDefinition> found;
  {
    // The view holds the directory's root page; it must be gone before the directory is written in place.
    TOLV_TRY_ASSIGN(const TableTree view, current_view());
    TOLV_TRY_ASSIGN(found, view.find_definition(name, kind));
    if (found) TOLV_TRY((found->template check_match<K, V>(kind, name)));
  }
  if (found) {
    apply_staged(name, *found);
    return StagedRoot{found->table_root, found->table_length};
  }
  const StoredTableDefinition created = StoredTableDefinition::create<K, V>(kind, std::nullopt, 0);
  TOLV_TRY_ASSIGN(auto previous, tree_.insert(types::as_bytes(name), created.to_bytes()));
  return StagedRoot{};
}

}  // namespace tolv
