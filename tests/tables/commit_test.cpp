// Commits, durable and not, and the bookkeeping of freed pages: the page-list records, their reclaim with
// and without readers, the processing of non-durable commits, the allocator state table, and what a
// failed commit leaves behind.
#include <gtest/gtest.h>

#include "tests/tables/tables_fixture.h"

namespace tables_test {
namespace {

using namespace tolv;
using tolv::testing::MemDisk;

struct PageListEntry {
  size_t length;  // bytes of the value
  std::vector<PageNumber> pages;
};
using PageLists = std::map<std::pair<TransactionId, uint64_t>, PageListEntry>;

// The entries of the system table `name` as of the latest commit.
PageLists page_lists(Database& db, std::string_view name) {
  auto guard = std::make_shared<TransactionGuard>(TransactionGuard::unregistered());
  auto system = TableTree::create(db.page_manager()->get_system_root(), PageHint::None, guard, db.page_manager());
  auto def = system->get_table<TransactionIdWithPagination, PageList>(name);
  EXPECT_TRUE(def.ok());
  PageLists out;
  if (!def.ok() || !*def) return out;
  auto table = ReadOnlyTable<TransactionIdWithPagination, PageList>::create(std::string(name), (*def)->table_root,
                                                                            guard, db.page_manager());
  auto range = table->iter();
  for (;;) {
    auto entry = range->next();
    EXPECT_TRUE(entry.ok());
    if (!entry.ok() || !*entry) return out;
    const auto key = TransactionIdWithPagination::from_bytes((*entry)->first.bytes());
    out[{key.transaction_id, key.pagination_id}] = {(*entry)->second.bytes().size(),
                                                    *PageList::decode((*entry)->second.bytes())};
  }
}

std::set<TransactionId> writers_of(const PageLists& lists) {
  std::set<TransactionId> out;
  for (const auto& [key, entry] : lists) out.insert(key.first);
  return out;
}

std::map<uint64_t, std::optional<Bytes>> updates(uint64_t from, uint64_t to, uint64_t seed, size_t len = 100) {
  std::map<uint64_t, std::optional<Bytes>> w;
  for (uint64_t k = from; k < to; ++k) w[k] = value_of(k * 1000 + seed, len);
  return w;
}

class Commits : public ::testing::Test {
 protected:
  void SetUp() override { db_ = open_mem(disk_); }
  TransactionId last_id() { return *db_->page_manager()->get_last_committed_transaction_id(); }
  std::shared_ptr<MemDisk> disk_ = std::make_shared<MemDisk>();
  std::optional<Database> db_;
};

TEST_F(Commits, PageListRecordsOf400And401Pages) {
  for (const size_t count : {400u, 401u}) {
    auto txn = db_->begin_write();
    const TransactionId id = txn->transaction_id();
    {
      // Stand-ins for replaced pages, far beyond the file: they are only recorded here.
      PoisonMutex::Guard lock = txn->state().tables.freed_pages->mutex.lock();
      for (size_t i = 0; i < count; ++i) txn->state().tables.freed_pages->pages.push_back(PageNumber(900, i, 0));
    }
    auto reader = db_->begin_read();  // keeps the entries from being reclaimed by the next commit
    ASSERT_TRUE(std::move(*txn).commit().ok());
    const PageLists lists = page_lists(*db_, DATA_PAGES_UNREACHABLE);
    ASSERT_EQ(lists.size(), count == 400 ? 1u : 2u);
    const PageListEntry& first = lists.at({id, 0});
    EXPECT_EQ(first.length, 3202u);
    ASSERT_EQ(first.pages.size(), 400u);
    EXPECT_EQ(first.pages.front(), PageNumber(900, count - 400, 0));
    EXPECT_EQ(first.pages.back(), PageNumber(900, count - 1, 0));
    if (count == 401) {
      const PageListEntry& second = lists.at({id, 1});
      EXPECT_EQ(second.length, 3202u);
      EXPECT_EQ(second.pages, (std::vector<PageNumber>{PageNumber(900, 0, 0)}));
    }
    // Take the stand-ins out again before a commit would free them.
    auto cleanup = db_->begin_write();
    {
      PoisonMutex::Guard lock = cleanup->lock_system_tables();
      auto table = cleanup->open_system_table<TransactionIdWithPagination, PageList>(DATA_PAGES_UNREACHABLE);
      for (uint64_t p = 0; p < 2; ++p) (void)table->tree().remove(TransactionIdWithPagination{id, p}.to_bytes());
    }
    reader = db_->begin_read();
    ASSERT_TRUE(std::move(*cleanup).commit().ok());
  }
}

TEST_F(Commits, DurableReclaimWithoutReaders) {
  write_and_commit(*db_, HEADERS, updates(0, 300, 1));
  for (uint64_t round = 2; round < 6; ++round) {
    write_and_commit(*db_, HEADERS, updates(0, 300, round));
    // Only the entries just written remain: their pages may still be in use until the next commit.
    EXPECT_EQ(writers_of(page_lists(*db_, DATA_PAGES_UNREACHABLE)), (std::set<TransactionId>{last_id()}));
    EXPECT_TRUE(page_lists(*db_, DATA_PAGES_ALLOCATED).empty());
  }
}

TEST_F(Commits, DurableReclaimKeepsWhatAReaderCanReach) {
  write_and_commit(*db_, HEADERS, updates(0, 300, 1));
  std::vector<TransactionId> ids;
  std::optional<ReadTransaction> reader;
  for (uint64_t round = 2; round < 7; ++round) {
    write_and_commit(*db_, HEADERS, updates(0, 300, round));
    ids.push_back(last_id());
    if (round == 3) reader.emplace(std::move(*db_->begin_read()));  // registered under ids[1]
  }
  // Entries of the reader's snapshot and older are gone, the newer ones stay.
  EXPECT_EQ(writers_of(page_lists(*db_, DATA_PAGES_UNREACHABLE)), (std::set<TransactionId>{ids[2], ids[3], ids[4]}));
  EXPECT_EQ(read_model(*reader, HEADERS), read_model(*reader, HEADERS));
  EXPECT_EQ((*read_model(*reader, HEADERS))[7], value_of(7 * 1000 + 3, 100));
  reader.reset();
  write_and_commit(*db_, HEADERS, updates(0, 1, 9));
  EXPECT_EQ(writers_of(page_lists(*db_, DATA_PAGES_UNREACHABLE)), (std::set<TransactionId>{last_id()}));
}

TEST_F(Commits, ReclaimBounds) {
  // Registrations: 5 (a savepoint), 7 (the hold of non-durable commit 9), 9 (a reader of 9).
  const auto& tracker = db_->tracker();
  tracker->add_persistent_savepoint(SavepointId{1}, 5);
  tracker->record_non_durable_commit(9, 7);
  tracker->add_persistent_savepoint(SavepointId{2}, 9);
  auto txn = db_->begin_write();
  EXPECT_EQ(txn->durable_reclaim_bound(), 6u);
  EXPECT_EQ(txn->non_durable_reclaim_bound(), 5u);
  (void)std::move(*txn).abort();
  tracker->release_savepoint(SavepointId{1}, 5);
  tracker->release_savepoint(SavepointId{2}, 9);
  tracker->release_non_durable_holds();
  auto plain = db_->begin_write();
  EXPECT_EQ(plain->durable_reclaim_bound(), plain->transaction_id());
  EXPECT_EQ(plain->non_durable_reclaim_bound(), plain->transaction_id());
}

TEST_F(Commits, NonDurableCommitsFreeOnlyUnpersistedPages) {
  write_and_commit(*db_, HEADERS, updates(0, 300, 1));
  const TransactionId durable = last_id();
  std::map<TransactionId, PageLists> seen;
  std::vector<TransactionId> non_durable;
  bool rewritten = false;
  bool removed = false;
  for (uint64_t round = 2; round < 12; ++round) {
    const uint64_t k = round % 3 == 0 ? 0 : (round % 3 == 1 ? 150 : 299);
    write_and_commit(*db_, HEADERS, updates(k, k + 1, round), Durability::None);
    non_durable.push_back(last_id());
    const PageLists lists = page_lists(*db_, DATA_PAGES_UNREACHABLE);
    for (const auto& [key, entry] : lists) {
      EXPECT_NE(key.first, durable);
      if (key.first == last_id()) continue;
      // Processed: what remains of an earlier non-durable commit was written durably.
      for (const PageNumber p : entry.pages) EXPECT_FALSE(db_->page_manager()->unpersisted(p)) << p.to_string();
      if (entry.length != 3202) {
        EXPECT_EQ(entry.length, 2 + 8 * entry.pages.size());
        rewritten = true;
      }
    }
    for (const TransactionId id : non_durable) {
      if (id != last_id() && !writers_of(lists).count(id)) removed = true;
    }
  }
  EXPECT_TRUE(rewritten);
  EXPECT_TRUE(removed);
  // Every processed commit left the tracker's set; only the last one waits.
  EXPECT_EQ(db_->tracker()->state().unprocessed_non_durable_commits, (std::set<TransactionId>{last_id()}));
}

TEST_F(Commits, UnprocessedNonDurableCommitsDoNotPileUp) {
  write_and_commit(*db_, HEADERS, updates(0, 50, 1));
  for (uint64_t round = 2; round < 100; ++round) {
    // A non-durable commit followed by two durable ones: the second reclaims its entries before any
    // non-durable commit processed them. An empty non-durable commit writes no entry at all.
    write_and_commit(*db_, HEADERS, updates(round % 50, round % 50 + 1, round), Durability::None);
    write_and_commit(*db_, HEADERS, {}, round % 3 == 0 ? Durability::None : Durability::Immediate);
    write_and_commit(*db_, HEADERS, updates(round % 50, round % 50 + 1, round + 1));
    ASSERT_LE(db_->tracker()->state().unprocessed_non_durable_commits.size(), 2u) << "round " << round;
  }
}

TEST_F(Commits, NonDurableCommitIsVisibleAndLostInACrash) {
  write_and_commit(*db_, HEADERS, {{1, value_of(1, 10)}});
  const TransactionId durable = last_id();
  write_and_commit(*db_, HEADERS, {{2, value_of(2, 10)}}, Durability::None);
  EXPECT_EQ(read_model(*db_, HEADERS)->size(), 2u);
  EXPECT_EQ(db_->tracker()->state().live_reads, (std::map<TransactionId, uint64_t>{{durable, 1}}));
  const Bytes crashed = disk_->durable;
  write_and_commit(*db_, HEADERS, {{3, value_of(3, 10)}});
  EXPECT_TRUE(db_->tracker()->state().live_reads.empty());
  EXPECT_TRUE(db_->tracker()->state().non_durable_holds.empty());

  auto after_crash = open_mem(std::make_shared<MemDisk>(crashed));
  EXPECT_EQ(read_model(*after_crash, HEADERS), (Model{{1, value_of(1, 10)}}));
}

TEST_F(Commits, EmptyCommitStillWritesTheHeader) {
  auto txn = db_->begin_write();
  const TransactionId id = txn->transaction_id();
  const uint64_t syncs = disk_->syncs;
  ASSERT_TRUE(std::move(*txn).commit().ok());
  EXPECT_EQ(last_id(), id);
  EXPECT_GT(disk_->syncs, syncs);
}

TEST_F(Commits, FinalCommitSavesTheAllocatorStateAndOthersRemoveIt) {
  auto has_allocator_state = [](const std::shared_ptr<PageManager>& mem) {
    auto guard = std::make_shared<TransactionGuard>(TransactionGuard::unregistered());
    auto system = TableTree::create(mem->get_system_root(), PageHint::None, guard, mem);
    auto def = system->get_table<AllocatorStateKey, ByteView>(ALLOCATOR_STATE);
    return def.ok() && def->has_value();
  };
  write_and_commit(*db_, HEADERS, updates(0, 100, 1));
  EXPECT_FALSE(has_allocator_state(db_->page_manager()));
  db_.reset();
  {
    auto mem =
        PageManager::create(std::make_unique<tolv::testing::MemBackend>(std::make_shared<MemDisk>(disk_->current)),
                            false, PAGE, std::nullopt, CACHE, CACHE, true);
    ASSERT_TRUE(mem.ok());
    EXPECT_TRUE((*mem)->primary_is_two_phase());
    EXPECT_TRUE(has_allocator_state(std::shared_ptr<PageManager>(std::move(*mem))));
  }
  db_ = open_mem(disk_);
  write_and_commit(*db_, HEADERS, updates(0, 1, 2));
  EXPECT_FALSE(has_allocator_state(db_->page_manager()));
  EXPECT_FALSE(db_->page_manager()->primary_is_two_phase());
}

TEST(AllocatorState, EntriesAndTheirOrder) {
  auto disk = std::make_shared<MemDisk>();
  {
    auto db = open_mem(disk);
    write_and_commit(*db, HEADERS, updates(0, 10, 1));
  }
  auto db = open_mem(disk);
  auto guard = std::make_shared<TransactionGuard>(TransactionGuard::unregistered());
  auto system = TableTree::create(db->page_manager()->get_system_root(), PageHint::None, guard, db->page_manager());
  auto def = system->get_table<AllocatorStateKey, ByteView>(ALLOCATOR_STATE);
  ASSERT_TRUE(def.ok() && def->has_value());
  // One region: region 0, the region tracker, the transaction id.
  EXPECT_EQ((*def)->table_length, 3u);
  auto table = AllocatorStateTree::create((*def)->table_root, PageHint::None, guard, db->page_manager());
  auto range = table->range();
  std::vector<Bytes> keys;
  Bytes id;
  for (;;) {
    auto entry = range->next();
    if (!*entry) break;
    keys.push_back(bytes_of((*entry)->key()));
    id = bytes_of((*entry)->value());
  }
  EXPECT_EQ(keys, (std::vector<Bytes>{{3, 0, 0, 0, 0}, {4, 0, 0, 0, 0}, {5, 0, 0, 0, 0}}));
  Bytes want(8);
  write_u64_le(want, 0, *db->page_manager()->get_last_committed_transaction_id());
  EXPECT_EQ(id, want);
}

// The allocators are written over their reservation only while the file keeps the layout they were
// measured for; when it grew meanwhile, the save starts again.
TEST(AllocatorState, GrowthDuringTheSaveIsNoticed) {
  auto disk = std::make_shared<MemDisk>();
  auto db = open_mem(
      disk, [](RepairControl&) {}, CACHE, CACHE, 16 * PAGE);
  for (const bool grow : {false, true}) {
    auto txn = db->begin_write();
    SystemTableSet& system = txn->state().system_tables;
    AllocatorStateTreeMut tree(std::nullopt, txn->state().guard, db->page_manager(), system.freed_pages,
                               std::make_shared<GuardedPageTracker>());
    auto regions = db->page_manager()->reserve_allocator_entries(tree, txn->transaction_id());
    ASSERT_TRUE(regions.ok());
    EXPECT_EQ(*regions, db->page_manager()->layout().num_regions());
    if (grow) {
      auto table = txn->open_table(HEADERS);
      for (uint64_t k = 0; k < 3 * (*regions) * 16; ++k) ASSERT_TRUE(table->insert(key32(k), value_of(k, 3000)).ok());
    }
    auto written = db->page_manager()->write_allocator_entries(tree, *regions);
    ASSERT_TRUE(written.ok());
    EXPECT_EQ(*written, !grow);
    ASSERT_TRUE(std::move(*txn).abort().ok());
  }
  // A close after growth keeps an entry for every region.
  {
    std::map<uint64_t, std::optional<Bytes>> many;
    for (uint64_t k = 0; k < 300; ++k) many[k] = value_of(k, 3000);
    write_and_commit(*db, HEADERS, many);
  }
  db.reset();
  EXPECT_TRUE(check_integrity(disk->current).empty());
}

TEST_F(Commits, FailedHeaderWriteLatchesTheDatabase) {
  write_and_commit(*db_, HEADERS, {{1, value_of(1, 10)}});
  auto txn = db_->begin_write();
  {
    auto t = txn->open_table(HEADERS);
    ASSERT_TRUE(t->insert(key32(2), value_of(2, 10)).ok());
  }
  {
    std::lock_guard<std::mutex> lock(disk_->mutex);
    disk_->fail_at = disk_->calls + 3;  // somewhere in the commit's writes
    disk_->fail_from_then_on = true;
  }
  auto committed = std::move(*txn).commit();
  ASSERT_FALSE(committed.ok());
  auto next = db_->begin_write();
  ASSERT_FALSE(next.ok());
  EXPECT_EQ(next.error().to_string(), "Previous I/O error occurred. Please close and re-open the database.");
}

// A commit that fails for a reason other than I/O leaves the allocators out of step with the last commit
// just the same: the database refuses further writers, skips the clean close, and the next open repairs.
TEST_F(Commits, FailedCommitOfAnyKindLatchesTheDatabase) {
  write_and_commit(*db_, HEADERS, updates(0, 100, 1));
  auto txn = db_->begin_write();
  {
    auto t = txn->open_table(HEADERS);
    ASSERT_TRUE(t->insert(key32(5), value_of(5, 10)).ok());
  }
  {
    // A damaged page list: it names a page that is free, so reclaiming it fails.
    PoisonMutex::Guard lock = txn->lock_system_tables();
    auto table = txn->open_system_table<TransactionIdWithPagination, PageList>(DATA_PAGES_UNREACHABLE);
    auto value = table->tree().insert_reserve(TransactionIdWithPagination{1, 0}.to_bytes(), PageList::encoded_len(1));
    ASSERT_TRUE(value.ok());
    const PageNumber free_page(0, 250, 0);
    PageList::write(value->value_mut(), std::vector<PageNumber>{free_page});
  }
  auto committed = std::move(*txn).commit();
  ASSERT_FALSE(committed.ok());
  EXPECT_TRUE(committed.error().is<StorageError::Corrupted>()) << committed.error().to_string();
  auto next = db_->begin_write();
  ASSERT_FALSE(next.ok());
  EXPECT_TRUE(next.error().storage()->is<StorageError::PreviousIo>());
  db_.reset();
  RepairLog log;
  auto reopened = open_mem(disk_, log.callback());
  ASSERT_TRUE(reopened);
  EXPECT_FALSE(log.progress.empty());
  EXPECT_EQ(read_model(*reopened, HEADERS)->size(), 100u);
}

}  // namespace
}  // namespace tables_test
