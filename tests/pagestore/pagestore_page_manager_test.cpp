/*
 * Drives PageManager over an in-memory disk, from opening and recovery through allocation, commits
 * and trimming to failures and misuse. The manager owns a MemBackend, but the MemDisk behind it is
 * shared with the test, which can inspect bytes, count syncs, plan a failing call or reopen a
 * copy. Copying disk->durable gives the file after a power loss that kept nothing unsynced;
 * disk->current is what reads see. Where a test needs an exact pattern of free pages, it calls
 * reset_allocators() and then mark_page_allocated() for the pages in use.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "tests/common/io_errors.h"
#include "tests/pagestore/pagestore_mem_backend.h"
#include "tolv/src/tree_store/page_store/page_manager.h"

namespace tolv {
namespace {

using testing::MemBackend;
using testing::MemDisk;

// The first page of the file holds the header, so in a fresh single-region file data page i starts
// at byte P + i * P; page 0 is at 4096.
constexpr uint64_t P = 4096;
constexpr uint64_t BUDGET = 64 << 20;

// Hands errors back, for tests that expect an open to fail. Each call puts a new backend on the
// same disk, so it sees the bytes the last manager left.
Result<std::unique_ptr<PageManager>, DatabaseError> open_pm(const std::shared_ptr<MemDisk>& disk,
                                                            std::optional<uint64_t> region_size = std::nullopt,
                                                            bool allow_initialize = true, uint64_t page_size = P) {
  return PageManager::create(std::make_unique<MemBackend>(disk), allow_initialize, page_size, region_size, BUDGET,
                             BUDGET);
}

std::unique_ptr<PageManager> must_open(const std::shared_ptr<MemDisk>& disk,
                                       std::optional<uint64_t> region_size = std::nullopt) {
  auto pm = open_pm(disk, region_size);
  EXPECT_TRUE(pm.ok()) << pm.error().to_string();
  return pm.ok() ? std::move(*pm) : nullptr;
}

void put_u32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  for (size_t i = 0; i < 4; ++i) v[at + i] = static_cast<uint8_t>(x >> (8 * i));
}
void put_u64(std::vector<uint8_t>& v, size_t at, uint64_t x) {
  for (size_t i = 0; i < 8; ++i) v[at + i] = static_cast<uint8_t>(x >> (8 * i));
}

TEST(PageManagerOpenTest, FreshFileHasTheExactSizeAndHeader) {
  auto disk = std::make_shared<MemDisk>();
  auto pm = must_open(disk);
  ASSERT_TRUE(pm);
  EXPECT_FALSE(pm->needs_recovery());
  // One header page and 257 data pages: 258 * 4096 = 1056768.
  EXPECT_EQ(disk->durable.size(), 1056768u);
  std::vector<uint8_t> expected(P, 0);
  const uint8_t magic[] = {'t', 'o', 'l', 'v', 0x1A, 0x0A, 0xA9, 0x0D, 0x0A};
  std::copy(std::begin(magic), std::end(magic), expected.begin());
  expected[9] = 0x04;  // two-phase commit, slot 0 primary, recovery clear
  put_u32(expected, 12, 4096);
  put_u32(expected, 16, 0);
  // No full region exists yet: a full one would have 1048576 pages, and the 257 pages present form
  // the trailing region.
  put_u32(expected, 20, 1048576);
  put_u32(expected, 24, 0);
  put_u32(expected, 28, 257);
  for (size_t slot : {64, 192}) {
    expected[slot] = 3;
    // XXH3-128 of a version-3 slot with no roots and id 0, from the independent vectors.
    put_u64(expected, slot + 112, 0x8d80d161efb56a1aULL);
    put_u64(expected, slot + 120, 0x3fbcfb8693032c07ULL);
  }
  EXPECT_EQ(std::vector<uint8_t>(disk->durable.begin(), disk->durable.begin() + P), expected);
  EXPECT_FALSE(pm->get_data_root().has_value());
  EXPECT_EQ(*pm->get_last_committed_transaction_id(), 0u);
  EXPECT_TRUE(pm->primary_is_two_phase());
  ASSERT_TRUE(pm->close().ok());
  auto again = must_open(disk);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->needs_recovery());
  EXPECT_EQ(again->get_page_size(), P);
}

TEST(PageManagerOpenTest, RegionSizeIsCappedAtTwoToTheTwentyPages) {
  auto disk = std::make_shared<MemDisk>();
  // 8 GiB at 4096 bytes a page would be 2097152 pages, twice the cap of 1048576.
  auto pm = must_open(disk, uint64_t{8} << 30);
  ASSERT_TRUE(pm);
  EXPECT_EQ(pm->layout().region_max_data_pages(), 1u << 20);
  auto small = must_open(std::make_shared<MemDisk>(), 64 * P);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->layout().region_max_data_pages(), 64u);
}

TEST(PageManagerOpenTest, FilesThatAreNotDatabasesAreRefused) {
  auto empty = open_pm(std::make_shared<MemDisk>(), std::nullopt, false);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().to_string(), "I/O error: invalid data");
  // Both lengths are shorter than the nine-byte magic number. Initialisation is allowed here, and
  // still a file with content must not be taken for a new one.
  for (size_t len : {1, 8}) {
    auto r = open_pm(std::make_shared<MemDisk>(std::vector<uint8_t>(len, 't')));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "I/O error: invalid data");
  }
  auto good = std::make_shared<MemDisk>();
  ASSERT_TRUE(must_open(good)->close().ok());
  for (size_t i = 0; i < 9; ++i) {
    auto disk = std::make_shared<MemDisk>(good->durable);
    disk->current[i] ^= 0x01;
    auto r = open_pm(disk);
    ASSERT_FALSE(r.ok()) << i;
    EXPECT_EQ(r.error().to_string(), "I/O error: invalid data") << i;
  }
  auto other_page_size = open_pm(std::make_shared<MemDisk>(good->durable), std::nullopt, true, 8192);
  ASSERT_FALSE(other_page_size.ok());
  EXPECT_TRUE(other_page_size.error().storage()->is<StorageError::Corrupted>());
  auto shorter = std::make_shared<MemDisk>(good->durable);
  // A file shorter than its header's layout has lost pages and is refused, unlike a longer one,
  // which opens with recovery needed as the next test shows.
  shorter->current.resize(shorter->current.size() - P);
  auto r = open_pm(shorter);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().storage()->is<StorageError::Corrupted>());
}

TEST(PageManagerOpenTest, RecoveryFlagOrLongerFileNeedsRecovery) {
  auto disk = std::make_shared<MemDisk>();
  {
    auto pm = must_open(disk);
    ASSERT_TRUE(pm->mark_recovery_required().ok());
    // Dropped without close: a crash while open.
  }
  // Only durable bytes are copied, so mark_recovery_required() must have synced the flag for this
  // open to see it.
  auto flagged = must_open(std::make_shared<MemDisk>(disk->durable));
  ASSERT_TRUE(flagged);
  EXPECT_TRUE(flagged->needs_recovery());

  auto clean = std::make_shared<MemDisk>();
  ASSERT_TRUE(must_open(clean)->close().ok());
  auto grown = std::make_shared<MemDisk>(clean->durable);
  // The header page and 514 data pages, twice the 257 that the header records.
  grown->current.resize(P + 514 * P, 0);  // the file grew, the header never learned
  // Saved before the open, so the second open below starts from the same file and not from what
  // the first may have written.
  const std::vector<uint8_t> grown_file = grown->current;
  auto pm = must_open(grown);
  ASSERT_TRUE(pm);
  EXPECT_TRUE(pm->needs_recovery());
  EXPECT_EQ(pm->layout().trailing_region_data_pages(), 514u);
  // The last argument makes create() give up where it would otherwise open a file in need of
  // recovery.
  auto refused = PageManager::create(std::make_unique<MemBackend>(std::make_shared<MemDisk>(grown_file)), true, P,
                                     std::nullopt, BUDGET, BUDGET, true);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "Database repair aborted.");
}

TEST(PageManagerOpenTest, DamagedPrimarySlotForcesRecovery) {
  // A cleanly closed file whose primary slot was damaged afterwards.
  struct Case {
    bool two_phase;
    const char* error;  // empty: opens on the other slot
  };
  for (const Case c : {Case{true, "DB corrupted: Primary is corrupted despite 2-phase commit"}, Case{false, ""}}) {
    auto disk = std::make_shared<MemDisk>();
    {
      auto pm = must_open(disk);
      const TreeHeader root(PageNumber(0, 1, 0), Checksum(5), 1);
      ASSERT_TRUE(pm->commit(root, std::nullopt, 1, c.two_phase, TrimPolicy::Never).ok());
      ASSERT_TRUE(pm->close().ok());
    }
    auto damaged = std::make_shared<MemDisk>(disk->durable);
    // Bit 0 of byte 9 names the primary slot, which starts at 64 or 192.
    const size_t primary = (damaged->current[9] & 1) ? 192 : 64;
    // Byte 20 of a slot lies in the 112 bytes its checksum covers, so the slot no longer verifies
    // when the file is opened.
    damaged->current[primary + 20] ^= 0xFF;
    auto r = open_pm(damaged);
    if (*c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().to_string(), c.error);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_TRUE((*r)->needs_recovery());
      // Transaction 1 is given up and the older slot, written when the file was created with id 0,
      // takes over.
      EXPECT_EQ(*(*r)->get_last_committed_transaction_id(), 0u);
    }
  }
}

// Gives each test a new 257-page file with an open manager. The disk stays reachable beside it, so
// a test can compare what the manager reports with what reached storage.
struct PageManagerFixture : ::testing::Test {
  std::shared_ptr<MemDisk> disk = std::make_shared<MemDisk>();
  std::unique_ptr<PageManager> pm;
  PageTracker tracker;

  void SetUp() override { pm = must_open(disk); }

  // Returns only the number: the writable page is released on return, so later calls can read,
  // commit or free it. With fill 0 the page keeps the zeros it starts with; otherwise the whole
  // rounded-up page is filled, not just len bytes.
  PageNumber alloc(uint64_t len, uint8_t fill = 0) {
    auto page = pm->allocate(len, tracker);
    EXPECT_TRUE(page.ok()) << page.error().to_string();
    if (fill != 0) std::memset(page->memory_mut().data(), fill, page->memory().size());
    return page->get_page_number();
  }
  // Counts backend calls of every kind, so an unchanged count around a read means it was served
  // from memory.
  uint64_t calls() const {
    std::lock_guard<std::mutex> g(disk->mutex);
    return disk->calls;
  }
};

TEST_F(PageManagerFixture, AllocationOrders) {
  struct Case {
    uint64_t len;
    uint8_t order;
  };
  // A length is rounded up to a power of two of pages: 3 pages take order 2, and 4 * P + 1 bytes
  // need 5 pages and so take order 3, which is 8 pages. Length 0 still takes one page.
  for (const Case c : {Case{0, 0}, Case{P, 0}, Case{P + 1, 1}, Case{3 * P, 2}, Case{4 * P, 2}, Case{4 * P + 1, 3}}) {
    auto page = pm->allocate(c.len, tracker);
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(page->get_page_number().page_order, c.order) << c.len;
    EXPECT_EQ(page->memory().size(), P << c.order);
    EXPECT_TRUE(std::all_of(page->memory().begin(), page->memory().end(), [](uint8_t b) { return b == 0; }));
  }
  // One byte over 2^20 pages would need order 21, above the highest order of 20.
  auto huge = pm->allocate((P << 20) + 1, tracker);
  ASSERT_FALSE(huge.ok());
  EXPECT_TRUE(huge.error().is<StorageError::ValueTooLarge>());
}

TEST(PageManagerAllocationTest, PageLargerThanARegionIsRefused) {
  // Regions of 16 pages hold pages up to order 4; a value that needs more is refused, and the file does not
  // grow for it.
  auto disk = std::make_shared<MemDisk>();
  auto pm = must_open(disk, 16 * P);
  ASSERT_TRUE(pm);
  const uint64_t len = disk->current.size();
  PageTracker tracker;
  ASSERT_TRUE(pm->allocate(16 * P, tracker).ok());
  // 16 pages and one byte round up to 32 pages, order 5, which no region here can hold.
  auto refused = pm->allocate(16 * P + 1, tracker);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is<StorageError::ValueTooLarge>()) << refused.error().to_string();
  EXPECT_EQ(disk->current.size(), len);
  // A refused size is an ordinary error, not a storage failure, so the manager stays usable.
  EXPECT_FALSE(pm->needs_recovery());
}

TEST_F(PageManagerFixture, RunningOutGrowsTheTrailingRegion) {
  std::vector<PageNumber> pages;
  for (int i = 0; i < 257; ++i) pages.push_back(alloc(P));
  EXPECT_EQ(disk->current.size(), 1056768u);
  const uint64_t syncs = disk->syncs;
  // The fresh file is used up exactly, so the 258th page doubles the trailing region to 514 pages;
  // 515 * 4096 = 2109440 bytes.
  pages.push_back(alloc(P));
  EXPECT_EQ(pm->layout().trailing_region_data_pages(), 514u);
  EXPECT_EQ(disk->current.size(), 2109440u);
  EXPECT_EQ(disk->syncs, syncs + 1);  // the longer file is synced before any header names it
  // Rolling back frees the pages and keeps the grown layout.
  ASSERT_TRUE(pm->rollback_uncommitted_writes().ok());
  EXPECT_EQ(pm->layout().trailing_region_data_pages(), 514u);
  EXPECT_FALSE(pm->uncommitted(pages[0]));
}

// For order 0, twice the one page needed is below the 15 free, so filling up the trailing region
// is enough: it becomes a full region, one more than before. Order 3 needs 8 pages, and 2 * 8 = 16
// is not below 15, so another full region is added as well.
TEST(PageManagerGrowthTest, FullRegionsGrowByTheTrailingRestOrOneMoreRegion) {
  struct Case {
    uint8_t order;
    uint32_t more_full_regions;  // beyond the full regions before
  };
  // 16-page regions: the trailing region's free rest is 15 pages; twice an order-3 page is not less.
  for (const Case c : {Case{0, 1}, Case{3, 2}}) {
    auto disk = std::make_shared<MemDisk>();
    auto pm = must_open(disk, 16 * P);
    ASSERT_TRUE(pm);
    const DatabaseLayout before = pm->layout();
    ASSERT_GT(before.num_full_regions(), 0u);
    ASSERT_EQ(before.trailing_region_data_pages(), 1u);
    // Starts with everything free and then takes every page, so the allocate() below can succeed
    // only by growing the file.
    ASSERT_TRUE(pm->reset_allocators().ok());
    for (uint32_t r = 0; r < before.num_regions(); ++r) {
      for (uint32_t i = 0; i < before.region_layout(r).num_pages; ++i)
        ASSERT_TRUE(pm->mark_page_allocated({r, i, 0}).ok());
    }
    PageTracker tracker;
    auto page = pm->allocate(P << c.order, tracker);
    ASSERT_TRUE(page.ok());
    const DatabaseLayout after = pm->layout();
    EXPECT_EQ(after.num_full_regions(), before.num_full_regions() + c.more_full_regions) << int{c.order};
    EXPECT_FALSE(after.trailing_region().has_value());
    EXPECT_EQ(disk->current.size(), after.len());
  }
}

TEST_F(PageManagerFixture, FreeingByTransaction) {
  const PageNumber old_page = alloc(P);
  ASSERT_TRUE(pm->commit(TreeHeader(old_page, Checksum(), 1), std::nullopt, 1, false, TrimPolicy::Never).ok());
  // old_page belongs to a finished commit, so the call leaves it allocated and answers false,
  // which is not an error.
  auto no = pm->free_if_uncommitted(old_page, tracker);
  ASSERT_TRUE(no.ok());
  EXPECT_FALSE(*no);
  const PageNumber fresh = alloc(P);
  EXPECT_TRUE(pm->uncommitted(fresh));
  auto yes = pm->free_if_uncommitted(fresh, tracker);
  ASSERT_TRUE(yes.ok());
  EXPECT_TRUE(*yes);
  EXPECT_EQ(alloc(P), fresh);  // at once available again
  // A freed page's cached copies go: the next read reaches the file.
  ASSERT_TRUE(pm->get_page(old_page, PageHint::Clean).ok());
  // free() also takes committed pages, which free_if_uncommitted() declines. It has to drop the
  // copy that the read above cached, or a later user of the page number could see old bytes.
  ASSERT_TRUE(pm->free(old_page, tracker).ok());
  const uint64_t before = calls();
  ASSERT_TRUE(pm->get_page(old_page, PageHint::Clean).ok());
  EXPECT_GT(calls(), before);
}

// select_uncommitted answers as uncommitted() of each page: committed, fresh, freed and never allocated
// pages mixed, in a fixed shuffled order, repeats included.
TEST_F(PageManagerFixture, SelectUncommittedAgreesWithUncommitted) {
  std::vector<PageNumber> pages;
  for (int i = 0; i < 6; ++i) pages.push_back(alloc(P << (i % 3)));
  ASSERT_TRUE(pm->commit(TreeHeader(pages[0], Checksum(), 1), std::nullopt, 1, false, TrimPolicy::Never).ok());
  // Indexes 0 to 5 are committed now; these nine, at 6 to 14, belong to the open transaction.
  for (int i = 0; i < 9; ++i) pages.push_back(alloc(P << (i % 2)));
  // Freed after the last allocation, so its number is not handed out again before the comparison.
  ASSERT_TRUE(pm->free(pages[7], tracker).ok());
  pages.push_back(PageNumber(0, 900, 0));  // never allocated
  pages.push_back(pages[10]);
  std::mt19937 rng(25);
  std::shuffle(pages.begin(), pages.end(), rng);
  std::vector<size_t> expected;
  for (size_t i = 0; i < pages.size(); ++i) {
    if (pm->uncommitted(pages[i])) expected.push_back(i);
  }
  // The sample must hold both kinds, or a function that selects all pages or none could pass.
  ASSERT_FALSE(expected.empty());
  ASSERT_LT(expected.size(), pages.size());
  std::vector<size_t> selected{99};  // appended to, not replaced
  pm->select_uncommitted(pages, selected);
  expected.insert(expected.begin(), 99);
  EXPECT_EQ(selected, expected);
}

// 257 pages split into a free block of 256 and a single page, number 256. A one-page request takes
// the single page first and then splits the big block, so the numbers come as 256, 0 and 1.
TEST_F(PageManagerFixture, RolledBackAndFreedPagesLeaveNoStaleBytes) {
  const auto all_zero = [](std::span<const uint8_t> b) {
    return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
  };
  // Pages 256, 0 and 1 of the fresh region; rolled back, they merge again and an order-1 page covers 0
  // and 1. A pending write left behind would clash with its length or land on its second half at flush.
  EXPECT_EQ(alloc(P, 0xAA), PageNumber(0, 256, 0));
  EXPECT_EQ(alloc(P, 0xBB), PageNumber(0, 0, 0));
  EXPECT_EQ(alloc(P, 0xCC), PageNumber(0, 1, 0));
  ASSERT_TRUE(pm->rollback_uncommitted_writes().ok());
  PageNumber q;
  {
    auto page = pm->allocate(2 * P, tracker);
    ASSERT_TRUE(page.ok()) << page.error().to_string();
    q = page->get_page_number();
    ASSERT_EQ(q, PageNumber(0, 0, 1));
    EXPECT_TRUE(all_zero(page->memory()));
    std::memset(page->memory_mut().data(), 0xDD, 2 * P);
  }
  ASSERT_TRUE(pm->commit(TreeHeader(q, Checksum(), 1), std::nullopt, 1, false, TrimPolicy::Never).ok());
  // Pages 0 and 1 follow the header page and fill bytes P to 3 * P; 0xBB or 0xCC there would be a
  // write that outlived its rollback.
  EXPECT_TRUE(
      std::all_of(disk->durable.begin() + P, disk->durable.begin() + 3 * P, [](uint8_t x) { return x == 0xDD; }));
  // A freed page read again is cached with its old bytes; allocated anew it still starts zero-filled.
  ASSERT_TRUE(pm->free(q, tracker).ok());
  ASSERT_TRUE(pm->get_page(q, PageHint::Clean).ok());
  auto again = pm->allocate(2 * P, tracker);
  ASSERT_TRUE(again.ok());
  ASSERT_EQ(again->get_page_number(), q);
  EXPECT_TRUE(all_zero(again->memory()));
}

TEST_F(PageManagerFixture, RollbackAfterADamagedFreeReportsIt) {
  // A damaged freed-page list names an order-1 page over two pages of this transaction; the allocator
  // cannot tell it from a real one and frees it. The rollback then meets pages that are free already.
  ASSERT_TRUE(pm->mark_recovery_required().ok());  // as the database does once it is open
  // p0 gets page 256, as the single page is used up first, which leaves p1 and p2 as the two
  // halves of page r0.0/1.
  const PageNumber p0 = alloc(P);
  const PageNumber p1 = alloc(P);
  const PageNumber p2 = alloc(P);
  ASSERT_EQ(p1, PageNumber(0, 0, 0));
  ASSERT_EQ(p2, PageNumber(0, 1, 0));
  ASSERT_TRUE(pm->free(PageNumber(0, 0, 1), tracker).ok());
  auto rolled_back = pm->rollback_uncommitted_writes();
  ASSERT_FALSE(rolled_back.ok());
  EXPECT_TRUE(rolled_back.error().is<StorageError::Corrupted>()) << rolled_back.error().to_string();
  EXPECT_TRUE(pm->needs_recovery());  // the allocator state is not to be trusted any more
  // Even a failed rollback forgets which pages the transaction had allocated.
  EXPECT_FALSE(pm->uncommitted(p0));
  EXPECT_FALSE(pm->commit(std::nullopt, std::nullopt, 1, false, TrimPolicy::Never).ok());
  ASSERT_TRUE(pm->close().ok());
  // close() succeeds but leaves the recovery flag set in the file, so the next open does not take
  // the allocator state as good.
  EXPECT_TRUE(must_open(std::make_shared<MemDisk>(disk->durable))->needs_recovery());
}

TEST_F(PageManagerFixture, CleanHintSkipsTheWriteBuffer) {
  const PageNumber page = alloc(P, 0x11);
  ASSERT_TRUE(pm->commit(TreeHeader(page, Checksum(), 1), std::nullopt, 1, false, TrimPolicy::Never).ok());
  // Editing a committed page in place is what the B-tree never does; here it shows which copy a read sees.
  tracker = PageTracker();
  {
    // Releasing the page at the end of this scope leaves 0x22 in the write buffer; no commit
    // follows, so the committed copy keeps 0x11.
    auto w = pm->get_page_mut(page);
    ASSERT_TRUE(w.ok());
    std::memset(w->memory_mut().data(), 0x22, P);
  }
  // Clean passes over the buffered edit and finds the committed bytes, so it suits only pages that
  // no open write has touched. None takes the buffered edit into account.
  EXPECT_EQ((*pm->get_page(page, PageHint::Clean)).memory()[0], 0x11);
  EXPECT_EQ((*pm->get_page(page, PageHint::None)).memory()[0], 0x22);
}

TEST_F(PageManagerFixture, NonDurableCommitsLiveInTheSecondarySlot) {
  const TreeHeader durable(alloc(P), Checksum(1), 1);
  ASSERT_TRUE(pm->commit(durable, std::nullopt, 1, false, TrimPolicy::Never).ok());
  const PageNumber p2 = alloc(P, 0x5A);
  const uint64_t syncs = disk->syncs;
  // The new root is visible at once but nothing is synced, so the last committed id becomes 2
  // while the last durable id stays 1.
  ASSERT_TRUE(pm->non_durable_commit(TreeHeader(p2, Checksum(2), 2), std::nullopt, 2).ok());
  EXPECT_EQ(disk->syncs, syncs);
  EXPECT_EQ(pm->get_data_root()->root, p2);
  // Readers of the new commit skip the write buffer: its pages are in the file already.
  ASSERT_TRUE(pm->get_page(p2, PageHint::Clean).ok());
  EXPECT_EQ(pm->get_page(p2, PageHint::Clean)->memory()[P - 1], 0x5A);
  pm->clear_read_cache();
  EXPECT_EQ(pm->get_page(p2, PageHint::Clean)->memory()[P - 1], 0x5A);
  EXPECT_EQ(*pm->get_last_committed_transaction_id(), 2u);
  EXPECT_EQ(*pm->get_last_durable_transaction_id(), 1u);
  EXPECT_TRUE(pm->unpersisted(p2));
  const PageNumber p3 = alloc(P);
  ASSERT_TRUE(pm->non_durable_commit(TreeHeader(p3, Checksum(3), 3), std::nullopt, 3).ok());
  EXPECT_EQ(pm->get_data_root()->root, p3);
  // The newest root is p3 and the durable one is another page, so p2 can be freed without waiting
  // for a durable commit.
  auto freed = pm->free_if_unpersisted(p2, tracker);
  ASSERT_TRUE(freed.ok());
  EXPECT_TRUE(*freed);
  // A crash now shows the last durable commit.
  {
    auto crashed = must_open(std::make_shared<MemDisk>(disk->durable));
    EXPECT_EQ(crashed->get_data_root(), durable);
  }
  // A durable commit carries the earlier non-durable ones with it: p3 now counts as persisted and
  // both ids read 4.
  ASSERT_TRUE(pm->commit(TreeHeader(p3, Checksum(3), 3), std::nullopt, 4, false, TrimPolicy::Never).ok());
  EXPECT_FALSE(pm->unpersisted(p3));
  EXPECT_EQ(*pm->get_last_durable_transaction_id(), 4u);
  EXPECT_EQ(*pm->get_last_committed_transaction_id(), 4u);
}

TEST_F(PageManagerFixture, TwoPhaseCommitSyncsTwice) {
  const uint64_t syncs = disk->syncs;
  const uint8_t flags_before = disk->durable[9];
  // This commit adds two syncs and the one-phase commit below adds one, which makes three in
  // total.
  ASSERT_TRUE(pm->commit(std::nullopt, std::nullopt, 1, true, TrimPolicy::Never).ok());
  EXPECT_EQ(disk->syncs, syncs + 2);
  EXPECT_EQ(disk->durable[9] & 4, 4);
  EXPECT_NE(disk->durable[9] & 1, flags_before & 1);
  ASSERT_TRUE(pm->commit(std::nullopt, std::nullopt, 2, false, TrimPolicy::Never).ok());
  EXPECT_EQ(disk->syncs, syncs + 3);
  // The flag describes the latest commit, so a one-phase commit has to clear it; left set, a
  // damaged primary would be an error instead of a fallback to the other slot.
  EXPECT_EQ(disk->durable[9] & 4, 0);
  EXPECT_FALSE(pm->primary_is_two_phase());
}

TEST_F(PageManagerFixture, RepairOperations) {
  const uint8_t primary = disk->durable[9] & 1;
  // The two calls must cancel out: the primary on disk is the same afterwards.
  pm->repair_primary_corrupted();
  pm->repair_primary_corrupted();
  ASSERT_TRUE(pm->mark_recovery_required().ok());
  EXPECT_EQ(disk->durable[9] & 1, primary);
  EXPECT_EQ(disk->durable[9] & 2, 2);
  ASSERT_TRUE(pm->reset_allocators().ok());
  ASSERT_TRUE(pm->mark_page_allocated(PageNumber(0, 3, 0)).ok());
  // A page can be claimed once, so a second mark for it during repair is reported as corruption.
  auto twice = pm->mark_page_allocated(PageNumber(0, 3, 0));
  ASSERT_FALSE(twice.ok());
  EXPECT_TRUE(twice.error().is<StorageError::Corrupted>());
  EXPECT_FALSE(pm->mark_page_allocated(PageNumber(5, 0, 0)).ok());   // no such region
  EXPECT_FALSE(pm->mark_page_allocated(PageNumber(0, 0, 21)).ok());  // order above 20
  // An order-8 page spans 256 pages, so index 1 covers 256 to 511, while the region's last page is
  // 256.
  EXPECT_FALSE(pm->mark_page_allocated(PageNumber(0, 1, 8)).ok());   // beyond the region's pages
  // Clears the flag on disk that was set above; a crash before this point would leave it set and
  // lead to another recovery.
  ASSERT_TRUE(pm->end_repair().ok());
  EXPECT_EQ(disk->durable[9] & 2, 0);
  ASSERT_TRUE(pm->close().ok());
}

TEST_F(PageManagerFixture, PageNumbersFromTheFileAreChecked) {
  struct Case {
    PageNumber page;
    const char* text;
  };
  // The file has one region of 257 pages. The index counts pages of the given order, so r0.1/8
  // spans pages 256 to 511 and runs past the end, although it starts inside the file.
  const Case cases[] = {
      {PageNumber(0, 0, 21), "DB corrupted: page r0.0/21 has an order above 20"},
      {PageNumber(1, 0, 0), "DB corrupted: page r1.0/0 lies beyond the file's regions"},
      {PageNumber(0, 300, 0), "DB corrupted: page r0.300/0 lies beyond the end of the file"},
      {PageNumber(0, 1, 8), "DB corrupted: page r0.1/8 lies beyond the end of the file"},
  };
  for (const Case& c : cases) {
    auto r = pm->get_page(c.page, PageHint::Clean);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), c.text);
  }
  // Freeing a page that is not allocated.
  auto r = pm->free(PageNumber(0, 3, 0), tracker);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is<StorageError::Corrupted>());
}

// One trim at commit. The regions before the last are filled completely, so the free pages of the
// last region alone decide how far the file can shrink.
struct TrimCase {
  std::optional<uint64_t> region_size;
  uint32_t allocated_prefix;  // pages 0.. of the last region marked allocated
  TrimPolicy trim;
  int64_t pages_removed;  // -1: the whole last region
};

class PageManagerTrimTest : public ::testing::TestWithParam<TrimCase> {};

TEST_P(PageManagerTrimTest, Trims) {
  const TrimCase c = GetParam();
  auto disk = std::make_shared<MemDisk>();
  auto pm = must_open(disk, c.region_size);
  ASSERT_TRUE(pm);
  const DatabaseLayout before = pm->layout();
  const uint32_t last = before.num_regions() - 1;
  ASSERT_TRUE(pm->reset_allocators().ok());
  for (uint32_t r = 0; r < last; ++r) {
    for (uint32_t i = 0; i < before.region_layout(r).num_pages; ++i)
      ASSERT_TRUE(pm->mark_page_allocated({r, i, 0}).ok());
  }
  for (uint32_t i = 0; i < c.allocated_prefix; ++i) ASSERT_TRUE(pm->mark_page_allocated({last, i, 0}).ok());
  ASSERT_TRUE(pm->commit(std::nullopt, std::nullopt, 1, false, c.trim).ok());
  const DatabaseLayout after = pm->layout();
  if (c.pages_removed < 0) {
    EXPECT_EQ(after.num_regions(), before.num_regions() - 1);
  } else {
    EXPECT_EQ(after.len(), before.len() - static_cast<uint64_t>(c.pages_removed) * P);
  }
  EXPECT_EQ(disk->current.size(), after.len());
  // The manager is not closed first: the commit alone has to leave header and file length in
  // agreement, or the reopened file would need recovery.
  auto reopened = must_open(std::make_shared<MemDisk>(disk->current));
  EXPECT_EQ(reopened->layout().len(), after.len());
  EXPECT_FALSE(reopened->needs_recovery());
}

// With HalfFree, 200 free pages of 257 are over half (128.5), and half of that free tail, 100
// pages, goes; 100 free pages are under half and nothing goes. Always gives back the whole free
// tail, 257 - 57 = 200 pages, except that an only region keeps one page.
INSTANTIATE_TEST_SUITE_P(
    Policies, PageManagerTrimTest,
    ::testing::Values(TrimCase{std::nullopt, 57, TrimPolicy::HalfFree, 100},  // 257 pages, last 200 free
                      TrimCase{std::nullopt, 157, TrimPolicy::HalfFree, 0},   // only 100 free: below half
                      TrimCase{std::nullopt, 57, TrimPolicy::Never, 0},
                      TrimCase{std::nullopt, 57, TrimPolicy::Always, 200},
                      TrimCase{std::nullopt, 0, TrimPolicy::Always, 256},  // the only region keeps one page
                      TrimCase{64 * P, 0, TrimPolicy::HalfFree, -1},       // a wholly free last region goes
                      TrimCase{64 * P, 0, TrimPolicy::Always, -1}, TrimCase{64 * P, 0, TrimPolicy::Never, 0}));

TEST(PageManagerFaultTest, NeedsRecoveryRefusesWorkWithoutStopping) {
  auto disk = std::make_shared<MemDisk>();
  auto pm = must_open(disk);
  PageTracker tracker;
  ASSERT_TRUE(pm->allocate(P, tracker).ok());
  // Just the next call fails, as fail_from_then_on stays false. The later refusals therefore come
  // from the manager remembering the failure and not from the disk.
  disk->fail_at = disk->calls + 1;  // the commit's first backend call fails
  disk->fail_errno = test_io::DISK_FULL;
  auto failed = pm->commit(std::nullopt, std::nullopt, 1, false, TrimPolicy::Never);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "I/O error: " + test_io::disk_full().text);
  EXPECT_TRUE(pm->needs_recovery());
  const char* previous = "Previous I/O error occurred. Please close and re-open the database.";
  EXPECT_EQ(pm->commit(std::nullopt, std::nullopt, 2, true, TrimPolicy::Never).error().to_string(), previous);
  EXPECT_EQ(pm->non_durable_commit(std::nullopt, std::nullopt, 2).error().to_string(), previous);
  EXPECT_EQ(pm->rollback_uncommitted_writes().error().to_string(), previous);
  // Close skips the clean close but still closes the backend.
  EXPECT_TRUE(pm->close().ok());
  EXPECT_TRUE(disk->closed);
  // Once closed, the manager reports that and no longer the earlier I/O error.
  EXPECT_EQ(pm->get_page(PageNumber(0, 0, 0), PageHint::Clean).error().to_string(), "Database has been closed");
}

TEST(PageManagerFaultTest, CloseReportsAFailedFlushAndStillCloses) {
  auto disk = std::make_shared<MemDisk>();
  auto pm = must_open(disk);
  // Puts the flag on disk before the failure, so the file still asks for recovery when close()
  // cannot clear it.
  ASSERT_TRUE(pm->mark_recovery_required().ok());
  disk->fail_at = disk->calls + 1;
  auto closed = pm->close();
  ASSERT_FALSE(closed.ok());
  EXPECT_TRUE(closed.error().is<StorageError::Io>());
  EXPECT_TRUE(disk->closed);
  EXPECT_EQ(disk->durable[9] & 2, 2);  // the next open recovers
}

// Each death statement runs in a child process, so what it does to a manager is not seen by the
// statements after it.
TEST(PageManagerDeathTest, MisuseStops) {
  auto disk = std::make_shared<MemDisk>();
  auto pm = must_open(disk);
  PageTracker tracker = PageTracker::tracking();
  auto page = pm->allocate(P, tracker);
  ASSERT_TRUE(page.ok());
  const PageNumber n = page->get_page_number();
  page = pm->allocate(P, tracker);  // releases the first
  // The reader is held to the end of the test, which makes the request to write the same page a
  // conflict.
  auto reader = pm->get_page(n, PageHint::None);
  ASSERT_TRUE(reader.ok());
  EXPECT_DEATH((void)pm->get_page_mut(n), "lent out for writing while read");
  auto other = must_open(std::make_shared<MemDisk>());
  // The first mark is allowed; the second meets the flag already set and stops.
  EXPECT_DEATH(
      {
        (void)other->mark_recovery_required();
        (void)other->mark_recovery_required();
      },
      "assertion failed: !state.header.recovery_required");
  PageTracker closed = PageTracker::tracking();
  (void)closed.close();
  EXPECT_DEATH((void)pm->allocate(P, closed), "Page tracker is closed");
  // 1000 is not a power of two, which counts as a caller's mistake and stops the program instead
  // of returning an error.
  EXPECT_DEATH((void)PageManager::create(std::make_unique<MemBackend>(std::make_shared<MemDisk>()), true, 1000,
                                         std::nullopt, BUDGET, BUDGET),
               "page_size.is_power_of_two");
}

}  // namespace
}  // namespace tolv
