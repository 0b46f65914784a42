// The table directories: staging and flushing roots, deleting tables, the page walk and the checksum
// check over every table, and closing a directory for commit.
#include <gtest/gtest.h>

#include "tests/tables/tables_fixture.h"

namespace tables_test {
namespace {

using namespace tolv;
using tolv::testing::MemDisk;

// Exercises the writer and reader sides of a table directory against an in-memory disk. Tables are
// filled and committed through the fixture's database; a test then either takes the directory from
// a write transaction, or opens a read-only tree at the committed data root. Page lists serve as
// the measure: pages_of walks a single tree on its own, and its result is compared with what a
// deletion frees or a whole-directory walk visits. The freed-page list is shared by everything in
// a transaction, so tests clear it or note its size before the step they measure.
std::shared_ptr<TransactionGuard> unregistered() {
  return std::make_shared<TransactionGuard>(TransactionGuard::unregistered());
}

// Returns the pages in the order the walk visits them, which lets callers compare sequences and
// not just sets. The widths must match those the tree was written with; nullopt stands for
// variable width.
std::vector<PageNumber> pages_of(Database& db, const std::optional<TreeHeader>& root, FixedWidth key,
                                 FixedWidth value) {
  std::vector<PageNumber> out;
  auto walked = UntypedBtree(root, key, value, db.page_manager()).visit_pages([&](const PagePath& p) {
    out.push_back(p.page_number());
    return Result<void, StorageError>();
  });
  // EXPECT is used because the ASSERT macros return without a value and so do not compile in a
  // function that returns one.
  EXPECT_TRUE(walked.ok());
  return out;
}

// Members are destroyed in reverse order, so the database closes while disk_ is still held.
class Directory : public ::testing::Test {
 protected:
  void SetUp() override { db_ = open_mem(disk_); }
  std::shared_ptr<MemDisk> disk_ = std::make_shared<MemDisk>();
  std::optional<Database> db_;
};

TEST_F(Directory, UnchangedTableWritesNothing) {
  write_and_commit(*db_, HEADERS, {{1, value_of(1, 10)}});
  const auto before = db_->page_manager()->get_data_root();
  write_and_commit(*db_, HEADERS, {});
  // The root header includes the page number and checksum, so equality means the directory itself
  // was not rewritten either.
  EXPECT_EQ(db_->page_manager()->get_data_root(), before);
}

TEST_F(Directory, DeleteTable) {
  std::map<uint64_t, std::optional<Bytes>> many;
  for (uint64_t k = 0; k < 100; ++k) many[k] = value_of(k, 200);
  write_and_commit(*db_, HEADERS, many);
  write_and_commit(*db_, BLOCKS, {{1, value_of(1, 10)}});
  auto txn = db_->begin_write();
  TableTreeWriter& directory = txn->state().tables.directory;
  auto missing = directory.delete_table("undo", TableKind::Normal);
  ASSERT_TRUE(missing.ok());
  // A missing table is a successful call with the answer false, not an error, and it must free
  // nothing.
  EXPECT_FALSE(*missing);
  EXPECT_TRUE(txn->state().tables.freed_pages->pages.empty());
  // Creating a table rewrites the directory's pages in this transaction, so that the deletions below
  // replace only directory pages they free at once.
  { auto created = txn->open_table(TableDefinition<Key32, ByteView>("undo")); }
  // Drops what creating the table put on the list, so the count after the next deletion starts
  // from zero.
  txn->state().tables.freed_pages->pages.clear();

  // A one-leaf table gives exactly its one page.
  auto deleted = directory.delete_table("blocks", TableKind::Normal);
  ASSERT_TRUE(deleted.ok() && *deleted);
  EXPECT_EQ(txn->state().tables.freed_pages->pages.size(), 1u);
  txn->state().tables.freed_pages->pages.clear();

  // A table with a staged root gives the staged tree's pages, none freed at once.
  std::optional<TreeHeader> staged;
  {
    auto table = txn->open_table(HEADERS);
    ASSERT_TRUE(table->insert(key32(500), value_of(500, 200)).ok());
    staged = table->root();
  }
  // Collected before the deletion, while the tree still belongs to the table.
  const std::vector<PageNumber> staged_pages = pages_of(*db_, staged, 32, std::nullopt);
  std::vector<PageNumber>& freed = txn->state().tables.freed_pages->pages;
  // The insert replaced committed pages of the table and those are already on the list. Only
  // entries after this point come from the deletion.
  const size_t replaced_by_insert = freed.size();
  deleted = directory.delete_table("headers", TableKind::Normal);
  ASSERT_TRUE(deleted.ok() && *deleted);
  // The iterators are taken after the deletion because appending may reallocate the vector; freed
  // is a reference to it and stays valid.
  EXPECT_EQ(std::vector<PageNumber>(freed.begin() + replaced_by_insert, freed.end()), staged_pages);
  // The staged root has to go with the table, otherwise a later flush would still hold a root for
  // a name that no longer exists.
  EXPECT_EQ(directory.pending_table_updates().count("headers"), 0u);
  txn->state().tables.freed_pages->pages.clear();
  ASSERT_TRUE(std::move(*txn).abort().ok());
}

// "b" is committed before "a", so a walk in creation order would fail. The expected list is the
// directory's own pages followed by those of "a" and then "b".
TEST_F(Directory, WalkVisitsTheDirectoryThenEachTableInNameOrder) {
  std::map<uint64_t, std::optional<Bytes>> many;
  for (uint64_t k = 0; k < 100; ++k) many[k] = value_of(k, 300);
  write_and_commit(*db_, TableDefinition<Key32, ByteView>("b"), many);
  write_and_commit(*db_, TableDefinition<Key32, ByteView>("a"), many);
  auto tree =
      TableTree::create(db_->page_manager()->get_data_root(), PageHint::None, unregistered(), db_->page_manager());
  std::vector<PageNumber> walked;
  ASSERT_TRUE(tree->walk_all_pages([&](const PagePath& p) -> Result<void, StorageError> {
                    walked.push_back(p.page_number());
                    return {};
                  })
                  .ok());
  std::vector<PageNumber> want = pages_of(*db_, tree->root(), std::nullopt, std::nullopt);
  for (const char* name : {"a", "b"}) {
    auto def = tree->get_table<Key32, ByteView>(name);
    const auto pages = pages_of(*db_, (*def)->table_root, 32, std::nullopt);
    // With more than one page per table the comparison covers whole trees; a walk that stopped at
    // the roots would not match.
    EXPECT_GT(pages.size(), 1u);
    want.insert(want.end(), pages.begin(), pages.end());
  }
  EXPECT_EQ(walked, want);
}

TEST_F(Directory, ChecksumCheck) {
  // A directory without a root has nothing to verify and counts as valid.
  auto empty = TableTree::create(std::nullopt, PageHint::None, unregistered(), db_->page_manager());
  EXPECT_TRUE(*empty->check_all_checksums());
  write_and_commit(*db_, HEADERS, {{1, value_of(1, 100)}, {2, value_of(2, 100)}});
  auto tree =
      TableTree::create(db_->page_manager()->get_data_root(), PageHint::None, unregistered(), db_->page_manager());
  EXPECT_TRUE(*tree->check_all_checksums());
  // One changed byte inside a stored value.
  auto read = db_->begin_read();
  auto table = read->open_table(HEADERS);
  auto value = table->get(key32(2));
  const auto& page = std::get<PageHandle>((*value)->page());
  // Turns the value's address into an offset within its page. Ten bytes further on is still inside
  // the 100-byte value, so the change hits content and not the page's structure.
  const size_t at = static_cast<size_t>((*value)->bytes().data() - page.memory().data()) + 10;
  (*page.buffer())[at] ^= 1;
  EXPECT_FALSE(*tree->check_all_checksums());
  (*page.buffer())[at] ^= 1;
}

// The writer starts without a root and gets one table that has no pages yet, so the only page
// allocated is the directory's single leaf, which is also the new root.
TEST_F(Directory, FinishForCommitHandsOverWhatTheTrackerRecorded) {
  auto txn = db_->begin_write();
  for (const bool tracking : {false, true}) {
    auto tracker = std::make_shared<GuardedPageTracker>();
    if (tracking) tracker->tracker = PageTracker::tracking();
    auto freed = std::make_shared<FreedPageList>();
    TableTreeWriter writer(std::nullopt, txn->state().guard, db_->page_manager(), freed, tracker);
    ASSERT_TRUE((writer.open_or_create_definition<Key32, ByteView>("x", TableKind::Normal).ok()));
    auto done = writer.finish_for_commit();
    ASSERT_TRUE(done.ok());
    if (tracking) {
      EXPECT_EQ(done->allocated, (std::vector<PageNumber>{done->root->root}));
    } else {
      EXPECT_TRUE(done->allocated.empty());
    }
    // Finishing closes the tracker whether or not it was recording.
    EXPECT_EQ(tracker->tracker.state(), PageTracker::State::Closed);
  }
  // The transaction only lent its guard to the writers; their roots are never committed, so it is
  // aborted.
  ASSERT_TRUE(std::move(*txn).abort().ok());
}

}  // namespace
}  // namespace tables_test
