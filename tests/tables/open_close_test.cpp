// Opening, repairing and closing a database: the clean close saves the allocator state and the next open
// loads it; any other stop repairs, reporting its progress; the repair can be aborted; a file is opened
// once at a time.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "tests/common/temp_dir.h"
#include "tests/tables/tables_fixture.h"

namespace tables_test {
namespace {

using tolv::DatabaseError;
using tolv::RepairControl;
using tolv::testing::MemDisk;

// Follows a database through close, crash and reopen, using the disk's two images: current holds
// what was written, durable what would survive a power loss. A test copies durable while the
// database is still open to obtain a crashed file, then opens that copy and looks at the repair
// log and the content. An empty log means the saved allocator state was loaded; recorded progress
// means a repair ran. This first helper returns a disk whose database has already closed cleanly,
// since its local database is destroyed on return. The last tests repeat the main points on real
// files, where the lock matters.
std::shared_ptr<MemDisk> disk_with_content() {
  auto disk = std::make_shared<MemDisk>();
  auto db = open_mem(disk);
  write_and_commit(*db, HEADERS, {{1, value_of(1, 100)}, {2, value_of(2, 5000)}});
  write_and_commit(*db, BLOCKS, {{7, value_of(7, 300)}}, tolv::Durability::None);
  return disk;
}

TEST(OpenClose, NewFileIsEmptyAndFirstWriteGetsId4) {
  auto disk = std::make_shared<MemDisk>();
  RepairLog log;
  auto db = open_mem(disk, log.callback());
  // Checked before the log is read; the repair happens inside the open call, so the log is
  // complete once it returns.
  ASSERT_TRUE(db);
  // The fresh slots carry no system directory: the first open repairs.
  EXPECT_EQ(log.progress, (std::vector<double>{0.0, 0.6, 0.9}));
  auto read = db->begin_read();
  ASSERT_TRUE(read.ok());
  auto table = read->open_table(HEADERS);
  ASSERT_FALSE(table.ok());
  EXPECT_EQ(table.error().to_string(), "Table 'headers' does not exist");
  auto txn = db->begin_write();
  ASSERT_TRUE(txn.ok());
  // The exact number pins how many transaction ids are used up before a caller's first write.
  EXPECT_EQ(txn->transaction_id(), 4u);
}

TEST(OpenClose, CleanCloseLoadsAllocatorStateWithoutRepair) {
  auto disk = disk_with_content();
  EXPECT_TRUE(check_integrity(disk->current).empty());
  RepairLog log;
  auto db = open_mem(disk, log.callback());
  ASSERT_TRUE(db);
  EXPECT_TRUE(log.progress.empty());
  // The recovery flag is set again on disk while the file is open.
  auto reopened =
      tolv::PageManager::create(std::make_unique<tolv::testing::MemBackend>(std::make_shared<MemDisk>(disk->current)),
                                false, PAGE, std::nullopt, CACHE, CACHE, true);
  ASSERT_FALSE(reopened.ok());
  EXPECT_TRUE(reopened.error().is<DatabaseError::RepairAborted>());
  EXPECT_EQ(read_model(*db, HEADERS), (Model{{1, value_of(1, 100)}, {2, value_of(2, 5000)}}));
  // This table was committed with Durability::None; the clean close must have carried it into the
  // file.
  EXPECT_EQ(read_model(*db, BLOCKS), (Model{{7, value_of(7, 300)}}));
}

TEST(OpenClose, UncleanStopRepairsWithProgress) {
  auto disk = disk_with_content();
  Bytes crashed;
  {
    auto db = open_mem(disk);
    write_and_commit(*db, HEADERS, {{3, value_of(3, 10)}});
    // Not durable, so the image taken next must lack key 4.
    write_and_commit(*db, HEADERS, {{4, value_of(4, 10)}}, tolv::Durability::None);
    // Copied before the scope ends: the close would save the allocator state and leave nothing to
    // repair.
    crashed = disk->durable;  // a power loss now
  }
  auto crash_disk = std::make_shared<MemDisk>(crashed);
  RepairLog log;
  {
    auto db = open_mem(crash_disk, log.callback());
    ASSERT_TRUE(db);
    EXPECT_EQ(log.progress, (std::vector<double>{0.0, 0.6, 0.9}));
    // The two closed commits and the durable third one survive; key 4 is gone.
    Model want{{1, value_of(1, 100)}, {2, value_of(2, 5000)}, {3, value_of(3, 10)}};
    EXPECT_EQ(read_model(*db, HEADERS), want);
    // Writing after the repair makes the rebuilt allocator hand out pages; the integrity check
    // below would show a page given out twice.
    write_and_commit(*db, HEADERS, {{5, value_of(5, 10)}});
  }
  EXPECT_TRUE(check_integrity(crash_disk->current).empty());
}

TEST(OpenClose, RepairCallbackAborts) {
  auto disk = disk_with_content();
  Bytes crashed;
  {
    auto db = open_mem(disk);
    write_and_commit(*db, HEADERS, {{3, value_of(3, 10)}});
    crashed = disk->durable;
  }
  // These are the three progress values a full repair reports, so the abort is tried at each
  // callback. The doubles compare equal exactly because they are reported as these same values.
  for (const double stop_at : {0.0, 0.6, 0.9}) {
    // A new copy for each round, so that nothing from an earlier attempt carries over.
    auto crash_disk = std::make_shared<MemDisk>(crashed);
    // Opened directly because the test needs the error itself.
    auto db = Database::open(std::make_unique<tolv::testing::MemBackend>(crash_disk), true, PAGE, std::nullopt, CACHE,
                             CACHE, [stop_at](RepairControl& c) { c.aborted = c.progress == stop_at; });
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.error().to_string(), "Database repair aborted.");
    // Nothing was committed: the file still repairs and holds the last durable state.
    RepairLog log;
    // Reuses the disk of the aborted attempt, not a new copy; that is what proves the abort left
    // it repairable.
    auto again = open_mem(crash_disk, log.callback());
    ASSERT_TRUE(again);
    EXPECT_FALSE(log.progress.empty());
    // Key 3 comes from the last durable commit before the crash.
    EXPECT_EQ(read_model(*again, HEADERS)->count(3), 1u);
  }
}

TEST(OpenClose, StaleAllocatorStateRepairs) {
  auto disk = disk_with_content();
  // A stop right after a later durable commit: that commit removed the saved state.
  Bytes crashed;
  {
    auto db = open_mem(disk);
    // The file was closed cleanly before, so it held a saved allocator state. This commit
    // allocates pages that the saved state does not know of, and loading it afterwards would treat
    // used pages as free.
    write_and_commit(*db, HEADERS, {{9, value_of(9, 10)}});
    crashed = disk->durable;
  }
  RepairLog log;
  auto db = open_mem(std::make_shared<MemDisk>(crashed), log.callback());
  ASSERT_TRUE(db);
  EXPECT_FALSE(log.progress.empty());
}

// Unlike an empty disk, which becomes a new database, 5000 bytes of other content must be refused.
// The result is an I/O error for invalid data, not a corruption error.
TEST(OpenClose, NotADatabase) {
  auto disk = std::make_shared<MemDisk>(Bytes(5000, 0x41));
  auto db = Database::open(std::make_unique<tolv::testing::MemBackend>(disk), true, PAGE, std::nullopt, CACHE, CACHE,
                           [](RepairControl&) {});
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().to_string(), "I/O error: invalid data");
}

// Databases in these tests are locals of the test body, so they have closed their files before
// TearDown removes the folder. On Windows an open file could not be deleted.
class OpenFile : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_.emplace("tolv-open");
    dir_ = temp_->path();
  }
  void TearDown() override { temp_.reset(); }
  std::optional<test_temp::TempDir> temp_;
  std::filesystem::path dir_;
};

TEST_F(OpenFile, SecondOpenIsRefusedAndFirstStaysUsable) {
  tolv::DatabaseOptions options;
  options.read_cache_size = CACHE;
  options.write_cache_size = CACHE;
  auto first = options.create(dir_ / "chain.db");
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  // Both opens come from the same process, so the lock has to refuse a second handle there too.
  auto second = options.create(dir_ / "chain.db");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().to_string(), "Database already open. Cannot acquire lock.");
  // The refused attempt must neither release the first one's lock nor leave it unable to write.
  write_and_commit(*first, HEADERS, {{1, value_of(1, 10)}});
  EXPECT_EQ(read_model(*first, HEADERS)->size(), 1u);
}

TEST_F(OpenFile, CloseAndReopenKeepsData) {
  tolv::DatabaseOptions options;
  bool repaired = false;
  // The callback sets the flag by reference, so repaired has to outlive every database opened with
  // these options.
  options.repair_callback = [&](RepairControl&) { repaired = true; };
  {
    auto db = options.create(dir_ / "chain.db");
    ASSERT_TRUE(db.ok());
    write_and_commit(*db, HEADERS, {{1, value_of(1, 10)}});
  }
  // Opening a newly created file runs a repair and sets the flag, so it is cleared before the open
  // that matters.
  repaired = false;
  auto db = options.create(dir_ / "chain.db");
  ASSERT_TRUE(db.ok());
  EXPECT_FALSE(repaired);
  EXPECT_EQ(read_model(*db, HEADERS), (Model{{1, value_of(1, 10)}}));
}

}  // namespace
}  // namespace tables_test
