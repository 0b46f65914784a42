/*
 * Tests the cache between the page store and its backend, with an in-memory disk that counts calls
 * and can fail a chosen one. Written pages wait in a write buffer until a flush or the budget
 * sends them to the file, while pages read from the file may stay in a sharded read cache with its
 * own budget. Most tests open the fixture with two budgets, then infer hits and misses from the
 * backend's call count. A page obtained from write is on loan until its handle is destroyed, so
 * the tests close a scope before they flush or read it back.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>

#include "tests/common/io_errors.h"
#include "tests/pagestore/pagestore_mem_backend.h"
#include "tolv/src/tree_store/page_store/cached_file.h"
#include "tolv/src/tree_store/page_store/lru_cache.h"

namespace tolv {
namespace {

using testing::MemBackend;
using testing::MemDisk;

constexpr uint64_t P = 4096;

TEST(LruCacheTest, SecondChanceEviction) {
  LruCache<int> c;
  EXPECT_FALSE(c.insert(1, 10));
  EXPECT_FALSE(c.insert(2, 20));
  EXPECT_FALSE(c.insert(3, 30));
  EXPECT_EQ(c.insert(2, 21), 20);  // replaced in place, keeps its queue position
  EXPECT_EQ(c.queue_len(), 3u);
  // The hit only marks key 1. The first pop finds it at the front, clears the mark and moves it to
  // the back, so the keys leave in the order 2, 3, 1.
  ASSERT_NE(c.get(1), nullptr);  // 1 gets a second chance
  auto first = c.pop_lowest_priority();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, 2u);
  EXPECT_EQ(first->second, 21);
  auto second = c.pop_lowest_priority();
  EXPECT_EQ(second->first, 3u);
  auto third = c.pop_lowest_priority();
  EXPECT_EQ(third->first, 1u);
  EXPECT_FALSE(c.pop_lowest_priority());
  EXPECT_EQ(c.queue_len(), 0u);
}

TEST(LruCacheTest, RemoveCompactsStaleQueueKeys) {
  LruCache<int> c;
  for (uint64_t k = 0; k < 8; ++k) (void)c.insert(k, static_cast<int>(k));
  for (uint64_t k = 0; k < 7; ++k) EXPECT_EQ(c.remove(k), static_cast<int>(k));
  EXPECT_FALSE(c.remove(100));
  // Without compaction all eight keys would still be queued, seven of them stale.
  EXPECT_LE(c.queue_len(), 8u - 2u);  // every remove past half walks the queue forward
  auto last = c.pop_lowest_priority();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->first, 7u);
  EXPECT_TRUE(c.empty());
}

struct CachedFileFixture : ::testing::Test {
  std::shared_ptr<MemDisk> disk = std::make_shared<MemDisk>(std::vector<uint8_t>(P * 700, 0));
  std::unique_ptr<CachedFile> file;

  void open(uint64_t read_budget, uint64_t write_budget) {
    // Page k of the file holds the byte k & 0xFF throughout.
    for (size_t i = 0; i < disk->current.size(); ++i) disk->current[i] = static_cast<uint8_t>(i / P);
    // Both images start equal, so a later difference in durable shows what a sync has made
    // permanent.
    disk->durable = disk->current;
    file = std::make_unique<CachedFile>(std::make_unique<MemBackend>(disk), P, read_budget, write_budget);
  }
  uint64_t calls() const {
    std::lock_guard<std::mutex> g(disk->mutex);
    return disk->calls;
  }
  // Whether reading page k needs the backend.
  bool misses(uint64_t k) {
    const uint64_t before = calls();
    auto r = file->read(k * P, P, PageHint::Clean);
    EXPECT_TRUE(r.ok());
    return calls() != before;
  }
};

TEST_F(CachedFileFixture, WrittenPageIsSeenWithoutHintOnly) {
  open(P * 100, P * 100);
  {
    // The false argument makes the buffer start with the file's bytes. The enclosing block ends
    // the loan; with the handle still alive, the read below would stop the program.
    auto page = file->write(5 * P, P, false, PageNumber());
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(page->memory()[0], 5);  // read from the file
    page->memory_mut()[0] = 0xEE;
  }
  auto dirty = file->read(5 * P, P, PageHint::None);
  ASSERT_TRUE(dirty.ok());
  EXPECT_EQ((**dirty)[0], 0xEE);
  // The Clean hint passes by the write buffer, so it gives the file's old byte even while a newer
  // copy is pending.
  auto clean = file->read(5 * P, P, PageHint::Clean);
  ASSERT_TRUE(clean.ok());
  EXPECT_EQ((**clean)[0], 5);
  ASSERT_TRUE(file->flush().ok());
  EXPECT_EQ(disk->durable[5 * P], 0xEE);
  EXPECT_EQ(file->write_buffer_bytes(), 0u);
}

// Bytes from the file must pass the read's check before they are handed out or cached; cached bytes are
// not checked again.
TEST_F(CachedFileFixture, ReadCheckGuardsWhatEntersTheReadCache) {
  struct CountingCheck final : ReadCheck {
    // Mutable because check is const, yet the test must count how often it runs.
    mutable int calls = 0;
    bool pass = false;
    Result<void, StorageError> check(std::span<const uint8_t>) const override {
      ++calls;
      if (pass) return {};
      return err(StorageError::corrupted("check failed"));
    }
  };
  open(P * 64, P * 64);
  CountingCheck check;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto refused = file->read(5 * P, P, PageHint::Clean, &check);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().to_string(), "DB corrupted: check failed");
    EXPECT_EQ(check.calls, attempt) << "the refused bytes were cached";
  }
  EXPECT_EQ(file->read_cache_bytes(), 0u);
  // The next read goes to the file and is the third check; the one after it is a hit and must
  // leave the count at 3.
  check.pass = true;
  ASSERT_TRUE(file->read(5 * P, P, PageHint::Clean, &check).ok());
  auto hit = file->read(5 * P, P, PageHint::Clean, &check);
  ASSERT_TRUE(hit.ok());
  EXPECT_EQ((**hit)[0], 5);
  EXPECT_EQ(check.calls, 3) << "a cached page was checked again";
}

// With filling switched off (the repair's walks), a read gives the bytes a filling read gives, from the
// same places (write buffer, a copy cached before, the file), with the same check, and keeps nothing.
TEST_F(CachedFileFixture, ReadsWithoutFillingTheCacheGiveTheSameBytes) {
  struct RefuseOne final : ReadCheck {
    uint8_t refused = 0;
    Result<void, StorageError> check(std::span<const uint8_t> bytes) const override {
      // Each page starts with its own number, so a refused value of 7 rejects page 7 alone. Page 9
      // still passes, since only its second byte is changed.
      if (bytes[0] == refused) return err(StorageError::corrupted("check failed"));
      return {};
    }
  };
  open(P * 64, P * 64);
  {
    auto page = file->write(9 * P, P, false, PageNumber());
    ASSERT_TRUE(page.ok());
    page->memory_mut()[1] = 0xEE;  // pending, not in the file
  }
  ASSERT_TRUE(file->read(3 * P, P, PageHint::Clean).ok());  // cached before the switch
  const uint64_t cached = file->read_cache_bytes();
  RefuseOne check;
  check.refused = 7;
  std::vector<std::pair<uint64_t, Result<PageBuffer, StorageError>>> filled;
  // The four pages cover the four cases: 2 comes from the file, 3 from the read cache, 7 fails its
  // check and 9 comes from the write buffer. The None hint is needed for page 9's pending bytes to
  // be seen.
  for (uint64_t k : {2, 3, 7, 9}) filled.emplace_back(k, file->read(k * P, P, PageHint::None, &check));
  // Drops what the reads above cached but leaves the pending write to page 9. Page 3 is then
  // cached again by itself, which brings the size back to the recorded one.
  file->invalidate_cache_all();
  ASSERT_TRUE(file->read(3 * P, P, PageHint::Clean).ok());
  file->set_read_cache_fill(false);
  // The second round would turn misses into hits if the first had kept anything.
  for (int round = 0; round < 2; ++round) {
    for (const auto& [k, want] : filled) {
      SCOPED_TRACE("page " + std::to_string(k) + ", round " + std::to_string(round));
      // Page 9 counts as a miss too, because misses reads with the Clean hint and so goes to the
      // file instead of the write buffer. Page 7 reads without error here, as no check is passed.
      EXPECT_EQ(misses(k), k != 3);  // only the copy cached before the switch is a hit
      auto got = file->read(k * P, P, PageHint::None, &check);
      ASSERT_EQ(got.ok(), want.ok());
      if (!got.ok()) {
        EXPECT_EQ(got.error().to_string(), want.error().to_string());
        continue;
      }
      EXPECT_TRUE(std::equal((*got)->begin(), (*got)->end(), (*want)->begin(), (*want)->end()));
    }
    EXPECT_EQ(file->read_cache_bytes(), cached) << "a read entered the cache while filling was off";
  }
  file->set_read_cache_fill(true);
  EXPECT_TRUE(misses(2));
  EXPECT_FALSE(misses(2));
}

TEST_F(CachedFileFixture, ReadCacheEvictsOnlyFromTheReadersShard) {
  // The budget of one page is shared by the whole cache, but a reader that exceeds it evicts only
  // from the shard of the page it has just read. Page numbers 131 apart fall in the same shard.
  open(P, P * 100);
  EXPECT_TRUE(misses(1));
  EXPECT_TRUE(misses(1 + 131));  // same shard as page 1: page 1 goes
  EXPECT_TRUE(misses(1));
  EXPECT_TRUE(misses(2));   // another shard: the new page itself is evicted at once
  EXPECT_FALSE(misses(1));  // and the first stays
  EXPECT_TRUE(misses(2));
}

TEST_F(CachedFileFixture, RepeatedlyHitPageSurvivesEviction) {
  open(2 * P, P * 100);
  EXPECT_TRUE(misses(0));
  // The second read is what protects page 0: it marks the page as used, which gives it a second
  // chance at the next eviction.
  EXPECT_FALSE(misses(0));  // used
  for (uint64_t k = 1; k <= 4; ++k) {
    // Multiples of 131 all share page 0's shard. Pages 0 and 131 fill the budget of two, so from
    // round 2 on each new page forces one out. The hit on page 0 in each round renews its mark,
    // and a page not hit since it came in goes instead.
    EXPECT_TRUE(misses(k * 131));
    EXPECT_FALSE(misses(0)) << "round " << k;
  }
}

TEST_F(CachedFileFixture, FlushWritesEverythingSyncsOnceAndRespectsReadBudget) {
  // With no read budget, flushed pages cannot move into the read cache and are dropped, which is
  // why the last read has to go to the file.
  open(0, P * 100);
  const uint64_t syncs_before = disk->syncs;
  // Written out of order on purpose: the flush must still find that 3, 4 and 5 are neighbours.
  // Pages 9 and 20 stand alone, which makes three writes in all.
  for (uint64_t k : {9, 3, 4, 5, 20}) {
    auto page = file->write(k * P, P, true, PageNumber());
    ASSERT_TRUE(page.ok());
    std::memset(page->memory_mut().data(), 0x40 + static_cast<int>(k), P);
  }
  EXPECT_EQ(file->write_buffer_bytes(), 5 * P);
  ASSERT_TRUE(file->flush().ok());
  EXPECT_EQ(disk->syncs, syncs_before + 1);
  EXPECT_EQ(disk->writes, 3u);  // pages 3 to 5 coalesced into one write
  for (uint64_t k : {9, 3, 4, 5, 20}) EXPECT_EQ(disk->durable[k * P + 7], 0x40 + k);
  EXPECT_EQ(file->write_buffer_bytes(), 0u);
  EXPECT_EQ(file->read_cache_bytes(), 0u);
  EXPECT_TRUE(misses(3));
}

TEST_F(CachedFileFixture, FlushedPagesMoveIntoTheReadCache) {
  open(P * 100, P * 100);
  { auto page = file->write(7 * P, P, true, PageNumber()); }
  // The page changes sides here: its bytes leave the write buffer's count and enter the read
  // cache's, so a Clean read finds it without the backend.
  ASSERT_TRUE(file->flush_write_buffer().ok());
  EXPECT_EQ(file->read_cache_bytes(), P);
  EXPECT_FALSE(misses(7));
}

TEST_F(CachedFileFixture, WriteBufferBudgetEvictsToTheFile) {
  // The write buffer has room for a single page, so a second one forces the first out.
  open(P * 100, P);
  {
    auto first = file->write(1 * P, P, true, PageNumber());
    ASSERT_TRUE(first.ok());
    first->memory_mut()[0] = 0xAB;
  }
  EXPECT_EQ(disk->writes, 0u);
  // Page 1 is back from its loan and can be evicted, so it is written to the file to make room.
  // This handle stays alive to the end of the test, which keeps page 2 on loan.
  auto second = file->write(2 * P, P, true, PageNumber());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(disk->writes, 1u);
  EXPECT_EQ(disk->current[1 * P], 0xAB);
  // A lent-out page is never evicted.
  auto third = file->write(3 * P, P, true, PageNumber());
  // With page 2 on loan there is nothing to evict, so the buffer goes over its budget rather than
  // refuse the write.
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(disk->writes, 1u);
}

TEST_F(CachedFileFixture, FailedEvictionOrFlushKeepsTheDirtyPages) {
  open(P * 100, P);
  {
    auto first = file->write(1 * P, P, true, PageNumber());
    ASSERT_TRUE(first.ok());
    first->memory_mut()[0] = 0xAB;
  }
  // Makes the very next backend call fail, which is the write that evicts page 1.
  disk->fail_at = calls() + 1;
  auto second = file->write(2 * P, P, true, PageNumber());  // evicting the first page fails
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().is<StorageError::Io>());
  // Only page 1 is counted: the refused write leaves no trace of page 2, and page 1 stays buffered
  // because its bytes never reached the file.
  EXPECT_EQ(file->write_buffer_bytes(), P);
  EXPECT_NE(disk->current[1 * P], 0xAB);
  auto kept = file->read(1 * P, P, PageHint::None);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ((**kept)[0], 0xAB);
  // The earlier failure is latched, so the flush reports that instead of the device's error. The
  // dirty page must outlive this failure as well, as the next read shows.
  EXPECT_EQ(file->flush().error().to_string(), "Previous I/O error occurred. Please close and re-open the database.");
  kept = file->read(1 * P, P, PageHint::None);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ((**kept)[0], 0xAB);
}

TEST_F(CachedFileFixture, LatchedFailuresLeaveCacheHitsWorking) {
  open(P * 100, P * 100);
  EXPECT_TRUE(misses(1));
  // One backend call fails, and it is reported with the device's own text. Later calls that need
  // the file get the latched text, while page 1 is served from the cache and still reads.
  disk->fail_at = calls() + 1;
  auto failed = file->read(2 * P, P, PageHint::Clean);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().is<StorageError::Io>());
  EXPECT_EQ(failed.error().to_string(), "I/O error: " + test_io::device_error().text);
  EXPECT_TRUE(file->read(P, P, PageHint::Clean).ok());
  auto miss = file->read(3 * P, P, PageHint::Clean);
  ASSERT_FALSE(miss.ok());
  EXPECT_EQ(miss.error().to_string(), "Previous I/O error occurred. Please close and re-open the database.");
  EXPECT_TRUE(file->close().ok());
  // Once the file is closed, the closed error takes precedence over the latched one.
  auto closed = file->read(3 * P, P, PageHint::Clean);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().to_string(), "Database has been closed");
  EXPECT_EQ(file->flush().error().to_string(), "Database has been closed");
}

TEST_F(CachedFileFixture, CancelAndInvalidate) {
  open(P * 100, P * 100);
  file->cancel_pending_write(50 * P);  // not pending: nothing happens
  { auto page = file->write(6 * P, P, true, PageNumber()); }
  EXPECT_EQ(file->write_buffer_bytes(), P);
  // Drops the dirty bytes instead of writing them, so the flush below leaves page 6 with its old
  // content.
  file->cancel_pending_write(6 * P);
  EXPECT_EQ(file->write_buffer_bytes(), 0u);
  ASSERT_TRUE(file->flush().ok());
  EXPECT_EQ(disk->durable[6 * P], 6);  // the cancelled page never reached the file
  EXPECT_TRUE(misses(8));
  file->invalidate_cache(8 * P, P);
  EXPECT_EQ(file->read_cache_bytes(), 0u);
  EXPECT_TRUE(misses(8));
  file->invalidate_cache_all();
  EXPECT_EQ(file->read_cache_bytes(), 0u);
}

TEST_F(CachedFileFixture, CachedCopyOfAnotherLengthIsCorruption) {
  open(P * 100, P * 100);
  EXPECT_TRUE(misses(4));
  // The cache is looked up by offset, so a request of another length finds the same entry. The
  // message gives the wanted length first, 8192, then the cached one, 4096; the offset is 4 *
  // 4096.
  auto longer = file->read(4 * P, 2 * P, PageHint::Clean);
  ASSERT_FALSE(longer.ok());
  EXPECT_EQ(longer.error().to_string(), "DB corrupted: cache inconsistency 8192 != 4096 for offset 16384");
  { auto page = file->write(10 * P, P, true, PageNumber()); }
  // The pending page is 4096 bytes long, so asking for 8192 at its offset is refused for writers
  // and, below, for readers that look in the write buffer.
  auto pending = file->write(10 * P, 2 * P, false, PageNumber());
  ASSERT_FALSE(pending.ok());
  EXPECT_TRUE(pending.error().is<StorageError::Corrupted>());
  auto through_reader = file->read(10 * P, 2 * P, PageHint::None);
  ASSERT_FALSE(through_reader.ok());
  EXPECT_TRUE(through_reader.error().is<StorageError::Corrupted>());
}

TEST_F(CachedFileFixture, ResizeDropsTheReadCache) {
  open(P * 100, P * 100);
  EXPECT_TRUE(misses(2));
  // Page 2 still lies inside the three remaining pages, yet its copy goes too: a resize empties
  // the whole read cache. Page 3 would start at byte 12288, exactly the new end.
  ASSERT_TRUE(file->resize(P * 3).ok());
  EXPECT_EQ(file->read_cache_bytes(), 0u);
  EXPECT_EQ(*file->raw_file_len(), P * 3);
  EXPECT_FALSE(file->read(3 * P, P, PageHint::Clean).ok());  // beyond the end
}

TEST_F(CachedFileFixture, ConcurrentReadersShareBuffers) {
  open(P * 1000, P * 100);
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // 7 and 300 share no factor, so each thread visits all 300 pages, and different threads
        // reach the same page at about the same time.
        const uint64_t k = static_cast<uint64_t>((i * 7 + t) % 300);
        auto r = file->read(k * P, P, PageHint::Clean);
        // The cast matters from page 256 on, where the fill byte wraps: page 299 holds 43.
        // Failures are counted in an atomic and checked once the threads have joined.
        if (!r.ok() || (**r)[100] != static_cast<uint8_t>(k)) ++bad;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  // The budget of 1000 pages is never reached, so a size above 300 pages would mean that threads
  // missing on the same page had counted it twice.
  EXPECT_LE(file->read_cache_bytes(), 300 * P);
}

TEST(CachedFileDeathTest, LentOutPagesCannotBeReadOrFlushed) {
  auto disk = std::make_shared<MemDisk>(std::vector<uint8_t>(P * 4, 0));
  CachedFile file(std::make_unique<MemBackend>(disk), P, P * 4, P * 4);
  // The handle lives to the end of the test, so page 1 stays on loan throughout. Each death check
  // runs in a child process, which leaves this state intact for the next one.
  auto page = file.write(P, P, true, PageNumber());
  ASSERT_TRUE(page.ok());
  EXPECT_DEATH((void)file.read(P, P, PageHint::None), "lent out");
  EXPECT_DEATH((void)file.flush(), "lent out");
  EXPECT_DEATH((void)file.write(P, P, true, PageNumber()), "lent out twice");
  EXPECT_DEATH((void)file.write(P + 1, P, true, PageNumber()), "multiple of the page size");
}

}  // namespace
}  // namespace tolv
