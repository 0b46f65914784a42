// Write and read transactions and their tables: opening, staging and reopening tables, inserts and
// removals, roll-back, the one-writer rule, the guards against losing writes, and a failed table.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/tables/tables_fixture.h"

namespace tables_test {
namespace {

using tolv::Durability;
using tolv::StorageError;
using tolv::TableError;
using tolv::testing::MemDisk;

class Transactions : public ::testing::Test {
 protected:
  void SetUp() override { db_ = open_mem(disk_); }
  std::shared_ptr<MemDisk> disk_ = std::make_shared<MemDisk>();
  // Declared after disk_, so it is destroyed first. It stays empty when the open fails, which
  // open_mem reports as a test failure.
  std::optional<Database> db_;
};

TEST_F(Transactions, SecondOpenOfANameNamesTheFirstSite) {
  auto txn = db_->begin_write();
  auto first = txn->open_table(HEADERS);
  ASSERT_TRUE(first.ok());
  // Must stay exactly two lines below the first open_table call, because the error is expected to
  // carry that call's line number.
  const uint32_t line = __LINE__ - 2;
  auto second = txn->open_table(HEADERS);
  ASSERT_FALSE(second.ok());
  const auto* open = second.error().get_if<TableError::AlreadyOpen>();
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(open->table, "headers");
  EXPECT_EQ(open->opened_at.line, line);
  EXPECT_NE(open->opened_at.file.find("transactions_test.cpp"), std::string::npos);
  // The refused second open leaves the first table usable.
  EXPECT_TRUE(first->insert(key32(1), value_of(1, 5)).ok());
  EXPECT_EQ(*first->len(), 1u);
}

TEST_F(Transactions, ReopenedTableSeesItsStagedRoot) {
  auto txn = db_->begin_write();
  {
    auto t = txn->open_table(HEADERS);
    ASSERT_TRUE(t->insert(key32(1), value_of(1, 5)).ok());
  }
  {
    auto t = txn->open_table(HEADERS);
    EXPECT_EQ(*t->len(), 1u);
    ASSERT_TRUE(t->insert(key32(2), value_of(2, 5)).ok());
  }
  // Releasing a table stages its root and length in the transaction's directory, where the next
  // open finds them. Two open and release rounds leave one entry for the name, holding the latest
  // length of 2, before anything is committed.
  const auto& staged = txn->state().tables.directory.pending_table_updates();
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_EQ(staged.at("headers").length, 2u);
  {
    auto t = txn->open_table(HEADERS);
    EXPECT_EQ(*t->len(), 2u);
  }
  ASSERT_TRUE(std::move(*txn).commit().ok());
  EXPECT_EQ(read_model(*db_, HEADERS)->size(), 2u);
}

TEST_F(Transactions, TableCreatedInAnAbortedTransactionDoesNotExist) {
  for (const bool explicit_abort : {true, false}) {
    // Held in an optional so that the second round can destroy the transaction without calling
    // abort. Both ways must roll the new table back, and the second begin_write also needs the
    // first round to have freed the write slot.
    std::optional<tolv::WriteTransaction> txn(std::move(*db_->begin_write()));
    {
      auto t = txn->open_table(COINS);
      ASSERT_TRUE(t.ok());
      EXPECT_EQ(*t->len(), 0u);
      EXPECT_TRUE(*t->is_empty());
      ASSERT_TRUE(t->insert(key36(1), value_of(1, 5)).ok());
    }
    if (explicit_abort) {
      EXPECT_TRUE(std::move(*txn).abort().ok());
    } else {
      txn.reset();
    }
    auto read = db_->begin_read();
    auto t = read->open_table(COINS);
    ASSERT_FALSE(t.ok());
    EXPECT_TRUE(t.error().is<TableError::DoesNotExist>());
  }
}

TEST_F(Transactions, ValueLimit) {
  auto txn = db_->begin_write();
  auto t = txn->open_table(HEADERS);
  const uint8_t byte = 0;
  // The length is refused before any byte is read.
  const ByteView too_long(&byte, tolv::MAX_VALUE_LENGTH + 1);
  auto r = t->insert(key32(1), too_long);
  ASSERT_FALSE(r.ok());
  // 3 GiB is 3221225472 bytes, and the view is one byte longer.
  EXPECT_EQ(r.error().to_string(), "The value (length=3221225473) being inserted exceeds the maximum of 3GiB");
  EXPECT_EQ(*t->len(), 0u);
}

TEST_F(Transactions, InsertRemoveGetRetain) {
  auto txn = db_->begin_write();
  auto t = txn->open_table(META);
  EXPECT_FALSE(t->insert("tip", value_of(1, 8))->has_value());
  auto previous = t->insert("tip", value_of(2, 8));
  ASSERT_TRUE(previous.ok() && previous->has_value());
  EXPECT_EQ(std::move(**previous).value_to_vec(), value_of(1, 8));
  EXPECT_EQ(*t->len(), 1u);
  EXPECT_FALSE(t->remove("absent")->has_value());
  EXPECT_EQ(std::move(**t->get("tip")).value_to_vec(), value_of(2, 8));
  {
    auto removed = t->remove("tip");
    ASSERT_TRUE(removed->has_value());
    EXPECT_EQ(bytes_of((*removed)->bytes()), value_of(2, 8));
  }
  // Removing the last entry leaves the table with no root at all, not with an empty leaf.
  EXPECT_EQ(t->root(), std::nullopt);
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(t->insert(std::to_string(i), value_of(i, 40)).ok());
  // Called without a predicate, retain keeps nothing. The 500 values of 40 bytes come to 20000
  // bytes, more than one 4096-byte page, so a tree of several pages is emptied.
  ASSERT_TRUE(t->retain().ok());
  EXPECT_TRUE(*t->is_empty());
}

TEST_F(Transactions, EmptiedTableStagesNoRoot) {
  write_and_commit(*db_, HEADERS, {{1, value_of(1, 5)}});
  write_and_commit(*db_, HEADERS, {{1, std::nullopt}});
  // Reading the directory directly needs a guard, and an unregistered one adds no reader to the
  // tracker.
  auto guard = std::make_shared<tolv::TransactionGuard>(tolv::TransactionGuard::unregistered());
  auto tree =
      tolv::TableTree::create(db_->page_manager()->get_data_root(), tolv::PageHint::None, guard, db_->page_manager());
  auto def = tree->get_table<Key32, ByteView>("headers");
  // The table outlives its last entry: its definition stays in the directory, with no root and
  // length 0.
  ASSERT_TRUE(def.ok() && def->has_value());
  EXPECT_FALSE((*def)->table_root.has_value());
  EXPECT_EQ((*def)->table_length, 0u);
}

TEST_F(Transactions, SecondWriterWaitsAndGetsTheNextId) {
  auto txn = db_->begin_write();
  const auto first_id = txn->transaction_id();
  std::atomic<bool> begun{false};
  tolv::TransactionId second_id = 0;
  std::thread second([&] {
    auto other = db_->begin_write();
    second_id = other->transaction_id();
    begun = true;
    (void)std::move(*other).abort();
  });
  // Kept in an optional so that it can be closed before the commit, which stops the process while
  // a table is open.
  std::optional<tolv::Table<Key32, ByteView>> table(std::move(*txn->open_table(HEADERS)));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(begun.load());
  table.reset();
  ASSERT_TRUE(std::move(*txn).commit().ok());
  second.join();
  EXPECT_TRUE(begun.load());
  // second_id is a plain integer written by the other thread, and only the join above makes it
  // readable here. The ids follow each other without a gap, as only one writer waited.
  EXPECT_EQ(second_id, first_id + 1);
}

TEST_F(Transactions, BeginWriteFailsAtOnceAfterTheClose) {
  auto live = db_->begin_write();
  ASSERT_TRUE(db_->page_manager()->close().ok());
  // The first writer still holds the slot on this same thread, so a begin_write that waited for it
  // before noticing the close would never return.
  auto next = db_->begin_write();
  ASSERT_FALSE(next.ok());
  EXPECT_EQ(next.error().to_string(), "Database has been closed");
}

TEST_F(Transactions, TypeCheckErrorsOnOpen) {
  write_and_commit(*db_, HEADERS, {{1, value_of(1, 5)}});
  auto read = db_->begin_read();
  auto wrong = read->open_table(TableDefinition<Key36, ByteView>("headers"));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().to_string(), "headers is of type Table<[u8;32], &[u8]>");
  auto txn = db_->begin_write();
  auto wrong_write = txn->open_table(TableDefinition<std::string_view, ByteView>("headers"));
  ASSERT_FALSE(wrong_write.ok());
  EXPECT_TRUE(wrong_write.error().is<TableError::TypeMismatch>());
  // A failed open must not leave its name marked as open, or a later open of the table would be
  // refused as a second one.
  EXPECT_TRUE(txn->state().tables.open_tables.empty());
}

TEST_F(Transactions, ReadOnlyTables) {
  // An empty set of writes still creates the table, because opening it in a write transaction is
  // enough.
  write_and_commit(*db_, BLOCKS, {});
  auto read = db_->begin_read();
  auto a = read->open_table(BLOCKS);
  // The rule of one open per name holds for write transactions only; a read transaction may open a
  // table repeatedly.
  auto b = read->open_table(BLOCKS);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_FALSE(a->get(key32(3))->has_value());
  auto range = a->iter();
  EXPECT_FALSE(range->next()->has_value());
}

// A table whose tree failed part-way must not be committed; the release rolls the transaction back.
TEST_F(Transactions, FailedTableTreeIsNotCommitted) {
  std::map<uint64_t, std::optional<Bytes>> writes;
  // 200 values of 100 bytes are 20000 bytes, so the tree needs several 4096-byte pages and the
  // damage below hits just one leaf.
  for (uint64_t i = 0; i < 200; ++i) writes[i] = value_of(i, 100);
  write_and_commit(*db_, HEADERS, writes);
  const auto before = db_->page_manager()->get_data_root();

  auto txn = db_->begin_write();
  {
    auto t = txn->open_table(HEADERS);
    // Damage a committed leaf where the insert will read it: its pair count no longer fits the page.
    auto guard = std::make_shared<tolv::TransactionGuard>(tolv::TransactionGuard::unregistered());
    // This second tree starts at the same root and uses the same page manager as the table, so the
    // buffer changed through it is the one the insert reads. Both use key 150 in order to reach
    // the same leaf.
    auto tree = tolv::Btree<Key32, ByteView>::create(t->root(), tolv::PageHint::None, guard, db_->page_manager());
    auto leaf = tree->get(key32(150));
    ASSERT_TRUE(leaf.ok() && leaf->has_value());
    const auto& page = std::get<tolv::PageHandle>((*leaf)->page());
    (*page.buffer())[2] = 0xFF;
    (*page.buffer())[3] = 0xFF;
    auto r = t->insert(key32(150), value_of(7, 100));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is<StorageError::Corrupted>());
  }
  // The error is remembered after the table is released: commit returns it and the committed root
  // stays as it was.
  auto committed = std::move(*txn).commit();
  ASSERT_FALSE(committed.ok());
  EXPECT_TRUE(committed.error().is<StorageError::Corrupted>());
  EXPECT_EQ(db_->page_manager()->get_data_root(), before);
  // The damage is in the cached buffer, not in the stored page. Without this call the final read
  // could meet the bad pair count again; with it the leaf is loaded afresh and all 200 entries are
  // there.
  db_->page_manager()->clear_read_cache();
  // Nothing is latched: the database goes on.
  write_and_commit(*db_, BLOCKS, {{1, value_of(1, 5)}});
  EXPECT_EQ(read_model(*db_, HEADERS)->size(), 200u);
}

using TransactionsDeathTest = Transactions;

// Each statement runs in a child process, so the transactions begun there do not hold the write
// slot of the parent's db_, and the three cases can follow one another.
TEST_F(TransactionsDeathTest, EndingATransactionWithAnOpenTableStops) {
  EXPECT_DEATH(
      {
        auto txn = db_->begin_write();
        auto t = txn->open_table(HEADERS);
        (void)std::move(*txn).commit();
      },
      "write transaction committed while table 'headers' .* is still open");
  EXPECT_DEATH(
      {
        auto txn = db_->begin_write();
        auto t = txn->open_table(HEADERS);
        (void)std::move(*txn).abort();
      },
      "write transaction aborted while table 'headers'");
  // Locals are destroyed in reverse order, so at a plain scope end the table would go before its
  // transaction. The unique_ptr lets the transaction be released first, while the table is still
  // open.
  EXPECT_DEATH(
      {
        auto txn = std::make_unique<tolv::WriteTransaction>(std::move(*db_->begin_write()));
        auto t = txn->open_table(HEADERS);
        txn.reset();
      },
      "write transaction released while table 'headers'");
}

TEST_F(TransactionsDeathTest, ReleasingTheDatabaseUnderItsOwnWriterStops) {
  // Only the child's copy of db_ is reset; the fixture in the parent still has its own to tear
  // down.
  EXPECT_DEATH(
      {
        auto txn = db_->begin_write();
        db_.reset();
      },
      "Database released while a write transaction begun on this thread is live");
}

}  // namespace
}  // namespace tables_test
