/*
 * Reads and writes a table directory, whose entries lead to the root of each table's own tree. The
 * read side decodes entries and follows those roots for listings, page walks and checksum checks.
 * The write side collects new table roots in a map and writes them into the directory in one
 * flush. A commit flushes first, then finalizes the directory's own checksums, then closes the
 * page tracker and takes the freed-page list. The destructor requires an empty tracker, which
 * finish_for_commit and discard_for_abort provide by closing it.
 */
#include "tolv/src/tree_store/table_tree.h"

#include <string>

#include "tolv/src/fatal.h"
#include "tolv/src/multimap_table.h"
#include "tolv/src/poison_mutex.h"
#include "tolv/src/type_name.h"

namespace tolv {

namespace {

// The directory's keys are text and its values variable-width.
constexpr FixedWidth NAME_WIDTH = std::nullopt;
constexpr FixedWidth DEFINITION_WIDTH = std::nullopt;

StorageError internal_corruption(TableError e) {
  return std::move(e).into_storage_error(INTERNAL_CORRUPTION);
}

}  // namespace

Result<void, TableError> check_table_name(std::string_view name) {
  if (!types::is_valid_utf8(types::as_bytes(name))) return err(TableError(TableError::NameNotUtf8{std::string(name)}));
  return {};
}

// --- TableNameCursor ---------------------------------------------------------------------------------------

Result<std::optional<std::string>, StorageError> TableNameCursor::next() {
  for (;;) {
    TOLV_TRY_ASSIGN(std::optional<EntryGuard> entry, entries_.next());
    if (!entry) return std::optional<std::string>();
    // An entry is decoded before its kind is known, so a damaged definition ends the listing with
    // an error even when it belongs to a table of the other kind.
    TOLV_TRY_ASSIGN(const StoredTableDefinition definition, StoredTableDefinition::from_bytes(entry->value()));
    if (definition.table_kind != kind_) continue;
    const ByteView name = entry->key();
    if (!types::is_valid_utf8(name)) return err(StorageError::corrupted("Table name is not UTF-8"));
    return std::optional<std::string>(std::string(name.begin(), name.end()));
  }
}

// --- TableTree ---------------------------------------------------------------------------------------------

Result<TableTree, StorageError> TableTree::create(std::optional<TreeHeader> root, PageHint hint,
                                                  std::shared_ptr<TransactionGuard> guard,
                                                  std::shared_ptr<PageManager> mem) {
  Result<DirectoryTree, StorageError> tree = DirectoryTree::create(root, hint, std::move(guard), mem);
  if (!tree.ok()) return err(std::move(tree).error());
  return TableTree(std::move(tree).value(), std::move(mem));
}

Result<std::optional<StoredTableDefinition>, TableError> TableTree::find_definition(std::string_view name,
                                                                                    TableKind kind) const {
  if (!tree_.get_root()) return std::optional<StoredTableDefinition>();
  std::optional<StoredTableDefinition> definition;
  {
    TOLV_TRY_ASSIGN(const auto guard, tree_.get(types::as_bytes(name)));
    if (!guard) return std::optional<StoredTableDefinition>();
    TOLV_TRY_ASSIGN(definition, StoredTableDefinition::from_bytes(guard->bytes()));
  }
  // A mismatch is returned as an error, so an empty result means that no entry has this name.
  TOLV_TRY(definition->check_kind_and_alignment(kind, name));
  return definition;
}

Result<std::vector<std::string>, StorageError> TableTree::table_names(TableKind kind) const {
  TOLV_TRY_ASSIGN(BtreeRangeIter entries, tree_.range());
  TableNameCursor cursor(std::move(entries), kind);
  std::vector<std::string> names;
  for (;;) {
    TOLV_TRY_ASSIGN(std::optional<std::string> name, cursor.next());
    if (!name) return names;
    names.push_back(std::move(*name));
  }
}

Result<void, StorageError> TableTree::walk_all_pages(const PageVisitor& visitor) const {
  if (tree_.get_root()) {
    TOLV_TRY(UntypedBtree(tree_.get_root(), NAME_WIDTH, DEFINITION_WIDTH, mem_).visit_pages(visitor));
  }
  // One pass over the directory per kind, with the names collected first and each then looked up
  // again by key. The visitor may already have seen many pages when an error ends the walk, so its
  // calls cover everything only if the result is ok.
  for (const TableKind kind : {TableKind::Normal, TableKind::Multimap}) {
    TOLV_TRY_ASSIGN(const std::vector<std::string> names, table_names(kind));
    for (const std::string& name : names) {
      auto found = find_definition(name, kind);
      if (!found.ok()) return err(internal_corruption(std::move(found).error()));
      if (!*found) {
        // Listed but not found by its key: only a directory whose keys are out of order does that.
        return err(StorageError::corrupted(std::string(INTERNAL_CORRUPTION) + ": table '" + name +
                                           "' is listed but not found"));
      }
      TOLV_TRY((*found)->walk_pages(mem_, visitor));
    }
  }
  return {};
}

Result<bool, StorageError> TableTree::check_all_checksums() const {
  if (tree_.get_root()) {
    // The directory is verified before its entries are followed, so the table roots used below
    // come from pages that matched their checksums.
    TOLV_TRY_ASSIGN(const bool ok,
                    UntypedBtree(tree_.get_root(), NAME_WIDTH, DEFINITION_WIDTH, mem_).verify_checksum());
    if (!ok) return false;
  }
  TOLV_TRY_ASSIGN(BtreeRangeIter entries, tree_.range());
  for (;;) {
    auto entry = entries.next();
    if (!entry.ok()) {
      // Corruption met while iterating answers the question this check asks, so it becomes false;
      // other errors say nothing about the stored data and are passed on.
      if (entry.error().is<StorageError::Corrupted>()) return false;
      return err(std::move(entry).error());
    }
    if (!*entry) return true;
    const auto definition = StoredTableDefinition::from_bytes((*entry)->value());
    if (!definition.ok()) return false;
    // A table without a root has no pages of its own, and its entry was covered by the directory's
    // check above.
    if (!definition->table_root) continue;
    bool ok = false;
    if (definition->table_kind == TableKind::Multimap) {
      TOLV_TRY_ASSIGN(ok, multimap_table::check_subtree_checksums(definition->table_root, definition->fixed_key_size,
                                                                  definition->fixed_value_size, mem_));
    } else {
      TOLV_TRY_ASSIGN(
          ok, UntypedBtree(definition->table_root, definition->fixed_key_size, definition->fixed_value_size, mem_)
                  .verify_checksum());
    }
    if (!ok) return false;
  }
}

// --- TableTreeWriter ---------------------------------------------------------------------------------------

TableTreeWriter::TableTreeWriter(std::optional<TreeHeader> root, std::shared_ptr<TransactionGuard> guard,
                                 std::shared_ptr<PageManager> mem, std::shared_ptr<FreedPageList> freed_pages,
                                 std::shared_ptr<GuardedPageTracker> allocated_pages)
    : tree_(root, guard, mem, freed_pages, allocated_pages),
      guard_(std::move(guard)),
      mem_(std::move(mem)),
      freed_pages_(std::move(freed_pages)),
      allocated_pages_(std::move(allocated_pages)) {}

TableTreeWriter::~TableTreeWriter() {
  // A moved-from writer has lost its tracker pointer and has nothing to check. During unwinding
  // the transaction may have been cut short before it could close the tracker, so the check is
  // skipped then too.
  if (!allocated_pages_ || thread_is_unwinding()) return;
  PoisonMutex::Guard lock = allocated_pages_->mutex.lock();
  if (!allocated_pages_->tracker.is_empty()) {
    fatal("assertion failed: a table directory was released while its page tracker still tracks pages");
  }
}

// Built from the tree's present root, so entries inserted or removed in this transaction are
// visible. Staged roots are not part of it, so a caller that needs a table's current root must
// also call apply_staged.
Result<TableTree, StorageError> TableTreeWriter::current_view() const {
  return TableTree::create(tree_.get_root(), PageHint::None, guard_, mem_);
}

void TableTreeWriter::apply_staged(std::string_view name, StoredTableDefinition& definition) const {
  const auto staged = pending_table_updates_.find(std::string(name));
  if (staged == pending_table_updates_.end()) return;
  definition.table_root = staged->second.root;
  definition.table_length = staged->second.length;
}

void TableTreeWriter::stage_root(std::string name, std::optional<TreeHeader> root, uint64_t length) {
  pending_table_updates_.insert_or_assign(std::move(name), StagedRoot{root, length});
}

Result<bool, TableError> TableTreeWriter::delete_table(std::string_view name, TableKind kind) {
  std::optional<StoredTableDefinition> definition;
  {
    // The view keeps the directory's root page, so it is confined to this block and gone before
    // tree_.remove writes to the directory.
    TOLV_TRY_ASSIGN(const TableTree view, current_view());
    TOLV_TRY_ASSIGN(definition, view.find_definition(name, kind));
  }
  if (!definition) return false;
  // If the table was changed earlier in this transaction, its current pages hang from the staged
  // root; walking the stored root would list the pages of the old tree instead.
  apply_staged(name, *definition);
  {
    // The directory tree was built with this same list, so the lock ends with the block, before
    // tree_.remove runs.
    PoisonMutex::Guard lock = freed_pages_->mutex.lock();
    std::vector<PageNumber>& freed = freed_pages_->pages;
    TOLV_TRY(definition->walk_pages(mem_, [&freed](const PagePath& path) -> Result<void, StorageError> {
      freed.push_back(path.page_number());
      return {};
    }));
  }
  // A staged root left behind would make the next flush look for the removed entry and stop the
  // program.
  pending_table_updates_.erase(std::string(name));
  TOLV_TRY_ASSIGN(const auto removed, tree_.remove(types::as_bytes(name)));
  return removed.has_value();
}

Result<std::optional<TreeHeader>, StorageError> TableTreeWriter::finalized_table_root(
    const StoredTableDefinition& definition, const std::optional<TreeHeader>& root) {
  if (definition.table_kind == TableKind::Multimap) {
    return multimap_table::finalize_dirty_checksums(root, definition.fixed_key_size, definition.fixed_value_size, mem_);
  }
  // A root page that is already committed was not written by this transaction, so its checksum is
  // final and the root is returned as it is. Multimap tables are handed on above without this
  // shortcut.
  if (!root || !mem_->uncommitted(root->root)) return root;
  return UntypedBtreeMut(root, definition.fixed_key_size, definition.fixed_value_size, mem_, freed_pages_)
      .finalize_dirty_checksums();
}

Result<DirectoryTreeMut*, StorageError> TableTreeWriter::flush_table_root_updates() {
  // The staged roots are copied out so that the map can be emptied before the first write that may
  // fail. They are processed in the map's hash order, not in name order.
  std::vector<std::pair<std::string, StagedRoot>> updates(pending_table_updates_.begin(), pending_table_updates_.end());
  pending_table_updates_.clear();
  for (auto& [name, staged] : updates) {
    std::optional<StoredTableDefinition> definition;
    {
      TOLV_TRY_ASSIGN(const auto guard, tree_.get(types::as_bytes(name)));
      // stage_root accepts a name without looking it up, so a missing entry is noticed only here.
      // open_or_create_definition inserts the entry, and delete_table drops the staged root
      // together with it.
      if (!guard) fatal("the staged table '" + name + "' has no directory entry");
      TOLV_TRY_ASSIGN(definition, StoredTableDefinition::from_bytes(guard->bytes()));
    }
    // An unchanged root needs no directory write. For example, a new table released while still
    // empty has no root both in its entry and in the map, and is skipped.
    if (definition->table_root == staged.root) continue;
    // Finalizing comes before encoding because the entry stores the root together with its
    // checksum.
    TOLV_TRY_ASSIGN(definition->table_root, finalized_table_root(*definition, staged.root));
    definition->table_length = staged.length;
    TOLV_TRY_ASSIGN(const auto previous, tree_.insert(types::as_bytes(name), definition->to_bytes()));
  }
  return &tree_;
}

// Must follow flush_table_root_updates, whose inserts change the directory pages that are
// checksummed here.
Result<std::optional<TreeHeader>, StorageError> TableTreeWriter::finalize_root_checksum() {
  const std::optional<TreeHeader>& root = tree_.get_root();
  if (!root || !mem_->uncommitted(root->root)) return root;
  return UntypedBtreeMut(root, NAME_WIDTH, DEFINITION_WIDTH, mem_, freed_pages_).finalize_dirty_checksums();
}

Result<DirectoryCommit, StorageError> TableTreeWriter::finish_for_commit() {
  // A flush error is carried in `root` instead of being returned at once, so that the tracker is
  // still closed below; otherwise the destructor could find tracked pages and stop the program.
  auto flushed = flush_table_root_updates();
  Result<std::optional<TreeHeader>, StorageError> root =
      flushed.ok() ? finalize_root_checksum() : Result<std::optional<TreeHeader>, StorageError>(err(flushed.error()));
  DirectoryCommit out;
  {
    TOLV_TRY_ASSIGN(PoisonMutex::Guard lock, allocated_pages_->mutex.lock_or_poisoned());
    out.allocated = allocated_pages_->tracker.close();
  }
  // Returning here leaves the freed-page list in place, since it is taken only once the root is
  // known to be good.
  if (!root.ok()) return err(std::move(root).error());
  out.root = *root;
  {
    TOLV_TRY_ASSIGN(PoisonMutex::Guard lock, freed_pages_->mutex.lock_or_poisoned());
    out.freed = std::move(freed_pages_->pages);
    // The standard leaves a moved-from vector's contents unspecified, so clear() makes sure the
    // shared list is empty.
    freed_pages_->pages.clear();
  }
  return out;
}

void TableTreeWriter::discard_for_abort() {
  pending_table_updates_.clear();
  PoisonMutex::Guard lock = allocated_pages_->mutex.lock();
  // The page list that close() returns is dropped, and the freed-page list is left untouched.
  allocated_pages_->tracker.close();
}

}  // namespace tolv
