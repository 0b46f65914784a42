// Multimap table values: the subtree value, the subtree headers of a page, the page walk over a table
// with its subtrees, the finalizing of subtree checksums at commit, and their check.
#include <gtest/gtest.h>

#include "tests/tables/tables_fixture.h"
#include "tolv/src/multimap_table.h"
#include "tolv/src/tree_store/btree_mutator.h"

namespace tables_test {
namespace {

using namespace tolv;
using tolv::testing::MemDisk;

constexpr FixedWidth TABLE_KEY = 8;
constexpr FixedWidth TABLE_VALUE = 4;  // the subtrees' key width
const TreeTypes TABLE_TYPES{TABLE_KEY, std::nullopt, &types::compare_bytes};
const TreeTypes SUBTREE_TYPES{TABLE_VALUE, 0, &types::compare_bytes};

Bytes be64(uint64_t n) {
  Bytes b(8);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(n >> (56 - 8 * i));
  return b;
}

// Inserts pairs into a tree of the write transaction's user namespace.
std::optional<TreeHeader> build(WriteTransaction& txn, const TreeTypes& types,
                                const std::vector<std::pair<Bytes, Bytes>>& pairs,
                                std::optional<TreeHeader> root = std::nullopt) {
  UserTableSet& tables = txn.state().tables;
  PoisonMutex::Guard lock = tables.freed_pages->mutex.lock();
  BtreeMutator mutator(root, txn.state().mem, tables.freed_pages->pages, tables.allocated_pages, true, types);
  for (const auto& [k, v] : pairs) {
    auto inserted = mutator.insert(k, v);
    EXPECT_TRUE(inserted.ok());
  }
  return root;
}

Bytes subtree_value(const std::optional<TreeHeader>& header) {
  const auto v = multimap_table::encode_subtree_value(*header);
  return Bytes(v.begin(), v.end());
}

StoredTableDefinition multimap_definition() {
  StoredTableDefinition d;
  d.table_kind = TableKind::Multimap;
  d.fixed_key_size = TABLE_KEY;
  d.fixed_value_size = TABLE_VALUE;
  d.key_type = TypeName::internal("u64");
  d.value_type = TypeName::internal("u32");
  return d;
}

TEST(Multimap, SubtreeValueByteForByte) {
  const TreeHeader header(PageNumber(0, 5, 0), Checksum(0, 0), 2);
  Bytes want = {3, 5, 0, 0, 0, 0, 0, 0, 0};
  want.insert(want.end(), 16, 0);
  const Bytes count = {2, 0, 0, 0, 0, 0, 0, 0};
  want.insert(want.end(), count.begin(), count.end());
  EXPECT_EQ(subtree_value(header), want);
}

class MultimapTable : public ::testing::Test {
 protected:
  void SetUp() override { db_ = open_mem(disk_); }
  std::shared_ptr<MemDisk> disk_ = std::make_shared<MemDisk>();
  std::optional<Database> db_;
};

TEST_F(MultimapTable, SubtreeHeadersOfAPage) {
  auto txn = db_->begin_write();
  const auto sub1 = build(*txn, SUBTREE_TYPES, {{Bytes{0, 0, 0, 1}, {}}, {Bytes{0, 0, 0, 2}, {}}});
  const auto sub2 = build(*txn, SUBTREE_TYPES, {{Bytes{0, 0, 0, 9}, {}}});
  Bytes long_value = subtree_value(sub2);
  long_value.resize(40, 0xEE);  // read from its first 33 bytes
  const auto table =
      build(*txn, TABLE_TYPES, {{be64(1), subtree_value(sub1)}, {be64(2), Bytes{1, 7, 7}}, {be64(3), long_value}});
  auto page = txn->state().mem->get_page(table->root, PageHint::None);
  auto headers = multimap_table::collect_subtree_headers(*page, TABLE_KEY, TABLE_VALUE);
  ASSERT_TRUE(headers.ok());
  EXPECT_EQ(*headers, (std::vector<TreeHeader>{*sub1, *sub2}));

  const auto inline_only = build(*txn, TABLE_TYPES, {{be64(1), Bytes{1}}, {be64(2), Bytes{1, 2}}});
  auto inline_page = txn->state().mem->get_page(inline_only->root, PageHint::None);
  EXPECT_TRUE(multimap_table::collect_subtree_headers(*inline_page, TABLE_KEY, TABLE_VALUE)->empty());

  for (const Bytes& bad : {Bytes{2}, Bytes{3, 1, 2}, Bytes{}}) {
    const auto damaged = build(*txn, TABLE_TYPES, {{be64(1), bad}});
    auto damaged_page = txn->state().mem->get_page(damaged->root, PageHint::None);
    auto refused = multimap_table::collect_subtree_headers(*damaged_page, TABLE_KEY, TABLE_VALUE);
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().is<StorageError::Corrupted>());
  }
  ASSERT_TRUE(std::move(*txn).abort().ok());
}

TEST_F(MultimapTable, WithoutRoot) {
  StoredTableDefinition d = multimap_definition();
  int calls = 0;
  ASSERT_TRUE(d.walk_pages(db_->page_manager(), [&](const PagePath&) -> Result<void, StorageError> {
                 ++calls;
                 return {};
               }).ok());
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(*multimap_table::finalize_dirty_checksums(std::nullopt, TABLE_KEY, TABLE_VALUE, db_->page_manager()),
            std::nullopt);
  EXPECT_TRUE(*multimap_table::check_subtree_checksums(std::nullopt, TABLE_KEY, TABLE_VALUE, db_->page_manager()));
}

// A multimap table in the user directory, as another engine would leave it: its subtrees are finalized
// at commit, walked and checked like every table, and survive a repair.
TEST_F(MultimapTable, CommitWalkCheckAndRepair) {
  std::optional<TreeHeader> table;
  std::optional<TreeHeader> subtree;
  {
    auto txn = db_->begin_write();
    subtree = build(*txn, SUBTREE_TYPES, {{Bytes{0, 0, 0, 1}, {}}});
    table = build(*txn, TABLE_TYPES, {{be64(1), subtree_value(subtree)}, {be64(2), Bytes{1, 5}}});
    TableTreeWriter& directory = txn->state().tables.directory;
    ASSERT_TRUE(directory.tree().insert(types::as_bytes("mm"), multimap_definition().to_bytes()).ok());
    directory.stage_root("mm", table, table->length);
    ASSERT_TRUE(std::move(*txn).commit().ok());
  }
  auto guard = std::make_shared<TransactionGuard>(TransactionGuard::unregistered());
  auto tree = TableTree::create(db_->page_manager()->get_data_root(), PageHint::None, guard, db_->page_manager());
  EXPECT_TRUE(*tree->check_all_checksums());
  auto def = tree->find_definition("mm", TableKind::Multimap);
  ASSERT_TRUE(def.ok() && def->has_value());
  // The subtree's final checksum was written into the table's leaf.
  auto page = db_->page_manager()->get_page((*def)->table_root->root, PageHint::None);
  auto headers = multimap_table::collect_subtree_headers(*page, TABLE_KEY, TABLE_VALUE);
  ASSERT_EQ(headers->size(), 1u);
  EXPECT_NE(headers->front().checksum, PLACEHOLDER_CHECKSUM);
  std::vector<PagePath> paths;
  ASSERT_TRUE((*def)
                  ->walk_pages(db_->page_manager(),
                               [&](const PagePath& p) -> Result<void, StorageError> {
                                 paths.push_back(p);
                                 return {};
                               })
                  .ok());
  EXPECT_EQ(paths, (std::vector<PagePath>{PagePath((*def)->table_root->root), PagePath(headers->front().root)}));

  // A damaged subtree page fails the check.
  auto sub_page = db_->page_manager()->get_page(headers->front().root, PageHint::None);
  (*sub_page->buffer())[4] ^= 1;
  EXPECT_FALSE(*tree->check_all_checksums());
  (*sub_page->buffer())[4] ^= 1;

  // An unclean stop: the repair marks the subtree's pages too, and later commits never reuse them.
  const Bytes crashed = disk_->durable;
  db_.reset();
  {
    // Without a read cache the repair's page walk reads every page from the file, checked again there.
    auto uncached = open_mem(std::make_shared<MemDisk>(crashed), [](tolv::RepairControl&) {}, 0);
    ASSERT_TRUE(uncached);
  }
  auto disk = std::make_shared<MemDisk>(crashed);
  auto reopened = open_mem(disk);
  std::map<uint64_t, std::optional<Bytes>> many;
  for (uint64_t k = 0; k < 200; ++k) many[k] = value_of(k, 300);
  write_and_commit(*reopened, HEADERS, many);
  reopened.reset();
  EXPECT_TRUE(check_integrity(disk->current).empty());
}

}  // namespace
}  // namespace tables_test
