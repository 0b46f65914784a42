// Persistent savepoints: the stored record, the write transaction's savepoint operations, their
// registration when a database opens, and what commit, abort and durability do with them.
#include <gtest/gtest.h>

#include <functional>

#include "tests/tables/tables_fixture.h"

namespace tables_test {
namespace {

using namespace tolv;
using tolv::testing::MemDisk;

// A record with a root and one without must both decode, and malformed bytes must come back as a
// Corrupted error. The fields use distinct values, id 9 and transaction 40, so a swap between them
// would show.
TEST(SavepointRecords, Decoding) {
  auto tracker = std::make_shared<TransactionTracker>(1);
  const TreeHeader root(PageNumber(0, 5, 0), Checksum(7, 8), 2);
  auto bytes = SerializedSavepoint::encode(SavepointId{9}, 40, root);
  auto with_root = Savepoint::from_bytes(bytes, tracker);
  ASSERT_TRUE(with_root.ok());
  EXPECT_EQ(with_root->savepoint_id(), SavepointId{9});
  EXPECT_EQ(with_root->transaction_id(), 40u);
  EXPECT_EQ(with_root->root(), root);
  bytes[17] = 0;  // no root, whatever the bytes after it hold
  auto without = Savepoint::from_bytes(bytes, tracker);
  ASSERT_TRUE(without.ok());
  EXPECT_FALSE(without->root().has_value());

  // Taken after byte 17 was cleared, so the variants below start from a valid record without a
  // root.
  const Bytes good(bytes.begin(), bytes.end());
  // Works on a fresh copy each time, so every variant differs from the valid record in one byte
  // only.
  auto changed = [&](size_t at, uint8_t b) {
    Bytes v = good;
    v[at] = b;
    return v;
  };
  Bytes longer = good;
  longer.push_back(0);
  // One byte short, one byte long, two refused values of byte 0, a root flag that is neither 0 nor
  // 1, and no bytes at all.
  for (const Bytes& bad :
       {Bytes(good.begin(), good.end() - 1), longer, changed(0, 2), changed(0, 4), changed(17, 2), Bytes{}}) {
    auto decoded = Savepoint::from_bytes(bad, tracker);
    ASSERT_FALSE(decoded.ok());
    EXPECT_TRUE(decoded.error().is<StorageError::Corrupted>());
  }
  EXPECT_EQ(Savepoint::from_bytes(changed(17, 2), tracker).error().to_string(),
            "DB corrupted: Persistent savepoint: assertion failed: not_null == 0 || not_null == 1");
}

// Stores savepoint records (and the next id) as an engine that creates savepoints would.
void store_savepoints(Database& db, const std::vector<std::pair<uint64_t, TransactionId>>& savepoints,
                      std::optional<uint64_t> next_id) {
  // The records go straight into the system tables, so callers reopen the database to have them
  // registered from what is stored.
  auto txn = db.begin_write();
  {
    // The table is declared after the guard, so it is destroyed while the lock is still held. The
    // block releases both before the lock is taken again below and before the commit.
    PoisonMutex::Guard lock = txn->lock_system_tables();
    auto table = txn->open_system_table<SavepointId, SerializedSavepoint>(PERSISTENT_SAVEPOINTS);
    ASSERT_TRUE(table.ok());
    for (const auto& [id, snapshot] : savepoints) {
      ASSERT_TRUE(
          table->tree()
              .insert(SavepointId{id}.to_bytes(), SerializedSavepoint::encode(SavepointId{id}, snapshot, std::nullopt))
              .ok());
    }
  }
  // Without a next id, the table that holds it is not even opened here.
  if (next_id) {
    PoisonMutex::Guard lock = txn->lock_system_tables();
    auto table = txn->open_system_table<Unit, SavepointId>(NEXT_SAVEPOINT_ID);
    // The key type is Unit, so the single record is stored under an empty key.
    ASSERT_TRUE(table->tree().insert(ByteView(), SavepointId{*next_id}.to_bytes()).ok());
  }
  ASSERT_TRUE(std::move(*txn).commit().ok());
}

// Lists the tables from the page manager's system root and not through a write transaction,
// because opening a table there can create its definition and so change the answer.
bool system_has(Database& db, std::string_view name) {
  auto guard = std::make_shared<TransactionGuard>(TransactionGuard::unregistered());
  auto system = TableTree::create(db.page_manager()->get_system_root(), PageHint::None, guard, db.page_manager());
  auto names = system->table_names(TableKind::Normal);
  return std::find(names->begin(), names->end(), name) != names->end();
}

// Each test gets its own in-memory disk, which outlives the database on it: `disk_` is declared
// first, so `db_` is destroyed before it, and a reopen finds the earlier commits.
class Savepoints : public ::testing::Test {
 protected:
  void SetUp() override { db_ = open_mem(disk_); }
  void reopen() {
    // The old database must be gone first; a plain assignment would open the second one while the
    // first still used the disk.
    db_.reset();
    db_ = open_mem(disk_);
  }
  std::shared_ptr<MemDisk> disk_ = std::make_shared<MemDisk>();
  std::optional<Database> db_;
};

TEST_F(Savepoints, NoneStored) {
  write_and_commit(*db_, HEADERS, {{1, value_of(1, 5)}});
  reopen();
  // The opener's listing made the table's definition on the way; its abort took it away again.
  EXPECT_FALSE(system_has(*db_, PERSISTENT_SAVEPOINTS));
  EXPECT_FALSE(system_has(*db_, NEXT_SAVEPOINT_ID));
  auto txn = db_->begin_write();
  EXPECT_TRUE(txn->persistent_savepoint_ids()->empty());
  EXPECT_FALSE(txn->stored_next_savepoint_id()->has_value());
  auto loaded = txn->load_persistent_savepoint(SavepointId{3});
  ASSERT_FALSE(loaded.ok());
  EXPECT_TRUE(loaded.error().is<SavepointError::Invalid>());
  // An unknown id is an error when loading, but removal succeeds and answers false.
  EXPECT_FALSE(*txn->remove_persistent_savepoint(SavepointId{3}));
  EXPECT_TRUE(db_->tracker()->state().valid_savepoints.empty());
}

TEST_F(Savepoints, RegisteredAtOpenAndReleasedByTheCommitThatRemovesThem) {
  write_and_commit(*db_, HEADERS, {{1, value_of(1, 5)}});
  // Read before the savepoints are stored, since storing them is a commit of its own and would
  // move this id on.
  const TransactionId snapshot = *db_->page_manager()->get_last_committed_transaction_id();
  store_savepoints(*db_, {{5, snapshot}, {7, snapshot}}, 8);
  reopen();
  auto state = db_->tracker()->state();
  EXPECT_EQ(state.valid_savepoints,
            (std::map<SavepointId, TransactionId>{{SavepointId{5}, snapshot}, {SavepointId{7}, snapshot}}));
  // Both savepoints hold the same snapshot, so it is counted once for each: one entry with count
  // 2, which falls to 1 when savepoint 5 goes.
  EXPECT_EQ(state.live_reads, (std::map<TransactionId, uint64_t>{{snapshot, 2}}));
  EXPECT_EQ(state.next_savepoint_id, SavepointId{8});

  auto txn = db_->begin_write();
  EXPECT_EQ(*txn->persistent_savepoint_ids(), (std::vector<SavepointId>{SavepointId{5}, SavepointId{7}}));
  EXPECT_EQ(txn->load_persistent_savepoint(SavepointId{7})->transaction_id(), snapshot);
  EXPECT_TRUE(*txn->remove_persistent_savepoint(SavepointId{5}));
  // A transaction that removed a savepoint stays durable.
  auto lowered = txn->set_durability(Durability::None);
  ASSERT_FALSE(lowered.ok());
  EXPECT_EQ(lowered.error().to_string(), "Persistent savepoint modified. Cannot reduce transaction durability");
  EXPECT_EQ(txn->durability(), Durability::Immediate);
  EXPECT_TRUE(txn->set_durability(Durability::Immediate).ok());
  // The tracker lets go of savepoint 5 with this commit; the state is fetched again because the
  // earlier one is a copy.
  ASSERT_TRUE(std::move(*txn).commit().ok());
  state = db_->tracker()->state();
  EXPECT_EQ(state.valid_savepoints, (std::map<SavepointId, TransactionId>{{SavepointId{7}, snapshot}}));
  EXPECT_EQ(state.live_reads, (std::map<TransactionId, uint64_t>{{snapshot, 1}}));
  // Registration now starts from the stored records alone, so a single savepoint shows that the
  // removal reached the disk.
  reopen();
  EXPECT_EQ(db_->tracker()->state().valid_savepoints.size(), 1u);
}

TEST_F(Savepoints, RemovalInAnAbortedTransactionChangesNothing) {
  store_savepoints(*db_, {{5, 3}}, std::nullopt);
  reopen();
  {
    auto txn = db_->begin_write();
    EXPECT_TRUE(*txn->remove_persistent_savepoint(SavepointId{5}));
    ASSERT_TRUE(std::move(*txn).abort().ok());
  }
  // The removal had already answered true inside the transaction, yet the abort leaves both the
  // tracker and the stored record as they were.
  EXPECT_EQ(db_->tracker()->state().valid_savepoints.size(), 1u);
  auto txn = db_->begin_write();
  EXPECT_EQ(txn->persistent_savepoint_ids()->size(), 1u);
  // With durability None, a removal is refused before anything changes.
  ASSERT_TRUE(txn->set_durability(Durability::None).ok());
  // The reverse order of the previous test: there a removal blocks the lower durability, here the
  // lower durability blocks the removal.
  auto removed = txn->remove_persistent_savepoint(SavepointId{5});
  ASSERT_FALSE(removed.ok());
  EXPECT_TRUE(removed.error().is<SavepointError::Invalid>());
}

TEST_F(Savepoints, ARegisteredSavepointKeepsItsPagesAndTheAllocationRecords) {
  write_and_commit(*db_, HEADERS, {{1, value_of(1, 500)}, {2, value_of(2, 500)}});
  const TransactionId snapshot = *db_->page_manager()->get_last_committed_transaction_id();
  store_savepoints(*db_, {{1, snapshot}}, std::nullopt);
  reopen();
  // Each round rewrites key 1 in a commit of its own, replacing pages that the savepoint's
  // snapshot or a later commit used.
  for (int i = 0; i < 5; ++i) write_and_commit(*db_, HEADERS, {{1, value_of(10 + i, 500)}});
  auto txn = db_->begin_write();
  // Five commits later, both bounds still follow the savepoint's snapshot and not the latest
  // commit.
  EXPECT_EQ(txn->durable_reclaim_bound(), snapshot + 1);
  EXPECT_EQ(txn->non_durable_reclaim_bound(), snapshot);
  // Pages allocated since the savepoint are recorded, and what it can reach is not reclaimed.
  auto guard = std::make_shared<TransactionGuard>(TransactionGuard::unregistered());
  auto system = TableTree::create(db_->page_manager()->get_system_root(), PageHint::None, guard, db_->page_manager());
  auto allocated = system->get_table<TransactionIdWithPagination, PageList>(DATA_PAGES_ALLOCATED);
  ASSERT_TRUE(allocated.ok() && allocated->has_value());
  EXPECT_GT((*allocated)->table_length, 0u);
  auto unreachable = system->get_table<TransactionIdWithPagination, PageList>(DATA_PAGES_UNREACHABLE);
  // At least one record for each of the five rewrites is still waiting; reclaiming them would have
  // shrunk the table.
  EXPECT_GE((*unreachable)->table_length, 5u);
}

// Bytes from the file decide nothing about the process: damaged savepoint tables fail the open as
// corruption.
TEST_F(Savepoints, DamagedSavepointTablesFailTheOpen) {
  struct Case {
    const char* what;
    std::function<void(WriteTransaction&)> damage;
    std::string want;
  };
  // The first case creates the table under other types, which works because the database is new
  // and has no such table yet. The second stores a record cut short under a valid key.
  const std::vector<Case> cases = {
      {"other types",
       [](WriteTransaction& txn) {
         (void)txn.open_system_table<TransactionIdWithPagination, PageList>(PERSISTENT_SAVEPOINTS);
       },
       "DB corrupted: Internal error. System table is corrupted: persistent_savepoints is of type "
       "Table<tolv::TransactionIdWithPagination, tolv::PageList>"},
      {"short record",
       [](WriteTransaction& txn) {
         auto table = txn.open_system_table<SavepointId, SerializedSavepoint>(PERSISTENT_SAVEPOINTS);
         // Kept in a named variable because the view passed to the insert points into it. Taking
         // 49 of the 50 bytes drops the last one.
         const auto record = SerializedSavepoint::encode(SavepointId{2}, 3, std::nullopt);
         (void)table->tree().insert(SavepointId{2}.to_bytes(), ByteView(record).first(49));
       },
       "DB corrupted: Persistent savepoint of 49 bytes, expected 50"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto disk = std::make_shared<MemDisk>();
    {
      // This database lives only in the inner block, so it is closed, with the damage committed,
      // before the open under test.
      auto db = open_mem(disk);
      auto txn = db->begin_write();
      {
        PoisonMutex::Guard lock = txn->lock_system_tables();
        c.damage(*txn);
      }
      ASSERT_TRUE(std::move(*txn).commit().ok());
    }
    // Opened directly, so that the failure can be examined as a value.
    auto db = Database::open(std::make_unique<tolv::testing::MemBackend>(disk), true, PAGE, std::nullopt, CACHE, CACHE,
                             [](RepairControl&) {});
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.error().to_string(), c.want);
  }
}

}  // namespace
}  // namespace tables_test
