// The transaction tracker: write ids and the write slot, reader counts per snapshot, non-durable holds,
// savepoint registrations, and the guards that release them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/tables/tables_fixture.h"
#include "tolv/src/transaction_tracker.h"

namespace tolv {
namespace {

using Counts = std::map<TransactionId, uint64_t>;

// The constructor takes the last id in use, so 10 makes the first claim 11. Releasing 11 does not
// hand it out again and the next claim gets 12. The release has to come first, since a claim waits
// while another write transaction is live and this thread would wait for itself.
TEST(Tracker, WriteIdsRiseAlsoWhenAborted) {
  auto tracker = std::make_shared<TransactionTracker>(10);
  const TransactionId first = tracker->claim_write_transaction();
  EXPECT_EQ(first, 11u);
  tracker->release_write_transaction(first);  // aborted
  EXPECT_EQ(tracker->claim_write_transaction(), 12u);
}

TEST(Tracker, ReadersOfOneSnapshotShareAnEntry) {
  auto disk = std::make_shared<tolv::testing::MemDisk>();
  auto db = tables_test::open_mem(disk);
  const auto& tracker = db->tracker();
  // The tracker files each reader under the snapshot it reads, the last committed transaction, and
  // not under an id of its own. Two readers begun with no commit between them therefore share one
  // entry with count 2.
  const TransactionId snapshot = *db->page_manager()->get_last_committed_transaction_id();
  {
    auto a = db->begin_read();
    {
      auto b = db->begin_read();
      EXPECT_EQ(tracker->state().live_reads, (Counts{{snapshot, 2}}));
      tolv::ReadTransaction moved = std::move(*b);  // the moved-from transaction releases nothing
      EXPECT_EQ(tracker->state().live_reads, (Counts{{snapshot, 2}}));
    }
    // Both b and moved are destroyed at the brace above, yet the count falls by one only, from 2
    // to 1.
    EXPECT_EQ(tracker->state().live_reads, (Counts{{snapshot, 1}}));
  }
  EXPECT_TRUE(tracker->state().live_reads.empty());
  { TransactionGuard unregistered = TransactionGuard::unregistered(); }
  { TransactionGuard untracked(7, false); }
  // Snapshot 7 was never registered. A guard that tried to give it up would stop the process, as
  // the death test on missing registrations shows, so reaching this line is part of the check.
  EXPECT_TRUE(tracker->state().live_reads.empty());
}

// The registration passes down a chain: the read transaction ends first, then the table, then the
// range. The count must stay at 1 until the last of them is gone.
TEST(Tracker, TablesAndRangesKeepTheirSnapshotRegistered) {
  auto disk = std::make_shared<tolv::testing::MemDisk>();
  auto db = tables_test::open_mem(disk);
  tables_test::write_and_commit(*db, tables_test::HEADERS, {{1, tables_test::value_of(1, 10)}});
  std::optional<tolv::ReadOnlyTable<tables_test::Key32, ByteView>> table;
  {
    auto read = db->begin_read();
    table.emplace(std::move(*read->open_table(tables_test::HEADERS)));
  }
  EXPECT_EQ(db->tracker()->state().live_reads.size(), 1u);
  auto range = table->iter();
  table.reset();
  EXPECT_EQ(db->tracker()->state().live_reads.size(), 1u);
  // The range still reads its pages although both the transaction and the table it came from are
  // gone.
  auto entry = range->next();
  ASSERT_TRUE(entry.ok() && entry->has_value());
  { auto released = std::move(*range); }
  // The entry is still alive here and the map is empty, so an entry alone does not keep its
  // snapshot registered.
  EXPECT_TRUE(db->tracker()->state().live_reads.empty());
}

TEST(Tracker, OnlyNonDurableSnapshotsCountForTheNonDurableBound) {
  TransactionTracker tracker(1);
  tracker.add_persistent_savepoint(SavepointId{1}, 3);  // a durable snapshot
  // The first argument is the non-durable commit, the second the snapshot it keeps alive. Live
  // reads are now 3 and 7, and neither was itself recorded as non-durable, so the non-durable
  // bound has no value until snapshot 9 is registered below.
  tracker.record_non_durable_commit(9, 7);              // holds its ancestor 7
  EXPECT_EQ(tracker.oldest_live_read_transaction(), TransactionId(3));
  EXPECT_EQ(tracker.oldest_non_durable_reader(), std::nullopt);
  tracker.add_persistent_savepoint(SavepointId{2}, 9);  // registers snapshot 9, a non-durable one
  EXPECT_EQ(tracker.oldest_non_durable_reader(), TransactionId(9));
}

TEST(Tracker, NonDurableHoldsAndTheirRelease) {
  TransactionTracker tracker(1);
  tracker.add_persistent_savepoint(SavepointId{1}, 7);
  tracker.record_non_durable_commit(8, 7);
  tracker.record_non_durable_commit(9, 7);
  // Three registrations of snapshot 7: one from the savepoint and one for each of the commits 8
  // and 9. Releasing the holds takes back two and leaves the savepoint's.
  EXPECT_EQ(tracker.state().live_reads, (Counts{{7, 3}}));
  tracker.release_non_durable_holds();
  const auto state = tracker.state();
  EXPECT_EQ(state.live_reads, (Counts{{7, 1}}));
  EXPECT_TRUE(state.non_durable_holds.empty());
  // Holds and unprocessed commits are separate records: releasing the holds empties the first and
  // leaves 8 and 9 in the second.
  EXPECT_EQ(state.unprocessed_non_durable_commits, (std::set<TransactionId>{8, 9}));
  EXPECT_EQ(tracker.first_unprocessed_non_durable_commit(), TransactionId(8));
  EXPECT_TRUE(tracker.contains_unprocessed_non_durable_commit(9));
  tracker.remove_unprocessed_non_durable_commit(9);
  tracker.remove_unprocessed_non_durable_commit(9);  // harmless twice
  EXPECT_FALSE(tracker.contains_unprocessed_non_durable_commit(9));
}

TEST(Tracker, UnprocessedCommitsBelowABoundAreForgotten) {
  TransactionTracker tracker(1);
  for (TransactionId id : {3, 5, 8, 9}) tracker.record_non_durable_commit(id, 2);
  // The bound is exclusive: 3 and 5 go, 8 itself stays.
  tracker.remove_unprocessed_non_durable_commits_below(8);
  EXPECT_EQ(tracker.state().unprocessed_non_durable_commits, (std::set<TransactionId>{8, 9}));
}

TEST(Tracker, Savepoints) {
  TransactionTracker tracker(1);
  tracker.set_next_savepoint_id(SavepointId{40});
  tracker.add_persistent_savepoint(SavepointId{7}, 20);
  tracker.add_persistent_savepoint(SavepointId{5}, 30);
  EXPECT_TRUE(tracker.has_savepoints());
  // The smallest savepoint id, not the smallest snapshot.
  EXPECT_EQ(tracker.first_savepoint(), (std::pair<SavepointId, TransactionId>{SavepointId{5}, 30}));
  // An unregistered savepoint id still gives up one registration of the snapshot.
  tracker.release_savepoint(SavepointId{99}, 20);
  // Snapshot 20 had a single registration, so its entry disappears instead of staying with a count
  // of 0.
  EXPECT_EQ(tracker.state().live_reads, (Counts{{30, 1}}));
  // Id 99 matched nothing, so savepoint 7 is still listed although its snapshot has lost its
  // registration.
  EXPECT_EQ(tracker.state().valid_savepoints.size(), 2u);
  // Registering ids 7 and 5 does not move the counter set to 40.
  EXPECT_EQ(tracker.state().next_savepoint_id, SavepointId{40});
}

TEST(TrackerDeathTest, NextSavepointIdOnlyBeforeRegistration) {
  TransactionTracker tracker(1);
  tracker.add_persistent_savepoint(SavepointId{1}, 1);
  EXPECT_DEATH(tracker.set_next_savepoint_id(SavepointId{2}),
               "assertion failed: state.valid_savepoints.is_empty\\(\\)");
}

TEST(TrackerDeathTest, ReleasingAMissingRegistrationStops) {
  TransactionTracker tracker(1);
  EXPECT_DEATH(tracker.deregister_read_transaction(4), "no read registration of transaction 4");
  EXPECT_DEATH(tracker.release_write_transaction(4), "while none is live");
}

TEST(Tracker, PoisonedTrackerRefusesReaders) {
  auto disk = std::make_shared<tolv::testing::MemDisk>();
  auto db = tables_test::open_mem(disk);
  db->tracker()->set_poisoned_for_testing(true);
  auto read = db->begin_read();
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(*read.error().storage(), lock_poisoned_error());
  db->tracker()->set_poisoned_for_testing(false);
  // The refused reader left no registration behind.
  EXPECT_TRUE(db->tracker()->state().live_reads.empty());
}

TEST(Tracker, ClaimWaitsForTheLiveWriter) {
  auto tracker = std::make_shared<TransactionTracker>(1);
  const TransactionId first = tracker->claim_write_transaction();
  std::atomic<int> done{0};
  std::vector<TransactionId> got(2);
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([&, i] {
      got[i] = tracker->claim_write_transaction();
      done.fetch_add(1);
    });
  }
  // The sleep gives a waiter that wrongly gets through time to show itself. A slow machine can
  // hide such an error but cannot make correct code fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(done.load(), 0);
  tracker->release_write_transaction(first);
  // One release lets exactly one waiter in.
  while (done.load() < 1) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(done.load(), 1);
  // Either thread may have won the slot, so the id to release is read from the tracker. The second
  // waiter can finish only after this release.
  tracker->release_write_transaction(*tracker->state().live_write);
  for (auto& t : waiters) t.join();
  // The first claim was 2, so the waiters get 3 and 4, in either order, hence the comparison as
  // sets. The joins above make both writes to got visible here.
  EXPECT_EQ(std::set<TransactionId>(got.begin(), got.end()), (std::set<TransactionId>{3, 4}));
}

}  // namespace
}  // namespace tolv
