// The header index: insertion, the hash lists, the reorganisation guard, invalid marks, median time past,
// block linking and the synchronisation test.
#include <gtest/gtest.h>

#include "tests/chain/chain_fixture.h"

namespace fenk {
namespace {

using namespace header_status;
using testing_chain::activate;
using testing_chain::ChainBuilder;
using testing_chain::HeaderMaker;
using testing_chain::store_data;
using A = ChainTestAccess;

// The best header is the one with the most chain work, and a tie leaves the list as it is, so two
// equal branches cannot keep swapping places.
TEST(HeaderIndexTest, BestHeaderMovesOnlyOnMoreWork) {
  ChainBuilder b;
  auto chain = b.open();
  ASSERT_TRUE(chain);
  const Hash256 g = b.params.genesis_hash;
  const Hash256 first = ChainBuilder::extend(*chain, 1, &g, 1)[0];
  EXPECT_EQ(chain->best_headers(), (std::vector<Hash256>{g, first}));
  // A sibling of equal work keeps the first seen.
  const Hash256 sibling = ChainBuilder::extend(*chain, 1, &g, 2)[0];
  EXPECT_EQ(chain->best_headers().back(), first);
  EXPECT_LT(chain->header_entry(first)->sequence, chain->header_entry(sibling)->sequence);
  // Its child has more work and becomes best: the list is rewritten down to the fork.
  const Hash256 nephew = ChainBuilder::extend(*chain, 1, &sibling)[0];
  EXPECT_EQ(chain->best_headers(), (std::vector<Hash256>{g, sibling, nephew}));
}

TEST(HeaderIndexTest, HeightWorkAndAnchorTime) {
  ChainBuilder b;
  auto chain = b.open();
  ASSERT_TRUE(chain);
  const auto h = ChainBuilder::extend(*chain, 3);
  const HeaderEntry& g = *chain->header_entry(b.params.genesis_hash);
  const U256 w = pow::work_from_bits(g.header.bits);
  EXPECT_EQ(g.anchor_time, g.header.time);
  EXPECT_EQ(g.chain_work, w);
  for (size_t i = 0; i < 3; ++i) {
    const HeaderEntry& e = *chain->header_entry(h[i]);
    EXPECT_EQ(e.height, i + 1);
    // Work counts the block itself and everything below it, genesis included, so height i + 1 has
    // i + 2 shares: at height 3 that is 4 * w. This needs every header here to carry the bits of
    // genesis.
    EXPECT_EQ(e.chain_work, w.saturating_mul(i + 2));
    // Genesis anchors on its own time, but the headers above it take the time of the block at
    // height 1 and pass it on unchanged.
    EXPECT_EQ(e.anchor_time, chain->header_entry(h[0])->header.time);
    EXPECT_EQ(e.status, 0);
    EXPECT_FALSE(e.linked);
  }
}

TEST(HeaderIndexTest, ChainWorkSaturates) {
  ChainBuilder b;
  auto chain = b.open();
  ASSERT_TRUE(chain);
  const Hash256 parent = ChainBuilder::extend(*chain, 1)[0];
  // The parent is put one below the maximum by hand. Adding a child's work of 2 or more would wrap
  // round to a tiny sum, so the addition has to stop at the maximum.
  A::entry(*chain, parent).chain_work = U256::max() - U256(1);
  const Hash256 child = ChainBuilder::extend(*chain, 1, &parent)[0];
  EXPECT_EQ(chain->header_entry(child)->chain_work, U256::max());
}

TEST(HeaderIndexTest, PointChainAtShortensExtendsAndStopsAtTheFirstRightPosition) {
  ChainBuilder b;
  auto chain = b.open();
  ASSERT_TRUE(chain);
  const Hash256 g = b.params.genesis_hash;
  const auto main = ChainBuilder::extend(*chain, 4);
  const auto side = ChainBuilder::extend(*chain, 2, &main[1], 9);
  std::vector<Hash256> list;
  chain::point_chain_at(A::index(*chain), list, main[3]);
  EXPECT_EQ(list, (std::vector<Hash256>{g, main[0], main[1], main[2], main[3]}));
  chain::point_chain_at(A::index(*chain), list, main[1]);
  EXPECT_EQ(list, (std::vector<Hash256>{g, main[0], main[1]}));
  chain::point_chain_at(A::index(*chain), list, side[1]);
  EXPECT_EQ(list, (std::vector<Hash256>{g, main[0], main[1], side[0], side[1]}));
  // Positions below the first right one are not looked at.
  list[0] = Hash256{};
  chain::point_chain_at(A::index(*chain), list, main[2]);
  // Height 4 is cut, height 3 changes from side[0] to main[2], and height 2 already holds main[1],
  // which ends the walk. The zero hash at height 0 survives, so a list passed in must be right
  // below its first match.
  EXPECT_EQ(list, (std::vector<Hash256>{Hash256{}, main[0], main[1], main[2]}));
}

TEST(HeaderIndexTest, RecentTimesAndMedian) {
  ChainBuilder b;
  auto chain = b.open();
  ASSERT_TRUE(chain);
  const Hash256 g = b.params.genesis_hash;
  EXPECT_EQ(chain->recent_times(g), std::vector<uint64_t>{b.params.genesis.header.time});
  const auto h = ChainBuilder::extend(*chain, 15);
  const auto at4 = chain->recent_times(h[3]);
  EXPECT_EQ(at4.size(), 5u);
  // The window is the block and up to ten ancestors, oldest first. From height 15 it reaches back
  // to height 5, which is h[4]; from height 4 it ends at genesis after five times.
  const auto at15 = chain->recent_times(h[14]);
  ASSERT_EQ(at15.size(), 11u);
  EXPECT_EQ(at15.front(), chain->header_entry(h[4])->header.time);
  EXPECT_EQ(at15.back(), chain->header_entry(h[14])->header.time);
  // The input need not be sorted, and an even count takes the upper of the two middle values: 1,
  // 2, 3, 5 gives 3, not 2.
  EXPECT_EQ(chain::median_time({5, 1, 3, 2}), 3u);
  EXPECT_EQ(chain::median_time({7}), 7u);
  EXPECT_EQ(chain::median_time({9, 1, 8, 2, 7, 3, 6, 4, 5, 10, 11}), 6u);
}

// The guard's scene: an active chain on which the fork F sits at height 10 with a one-header branch,
// chain works placed by hand: F has 1000, the tip 1000 + a, the branch 1000 + b.
struct GuardScene {
  ChainBuilder b;
  std::unique_ptr<Chain> chain;
  std::vector<Hash256> main;  // main[i] at height i + 1
  Hash256 branch;
  static constexpr uint32_t kFork = 10;

  GuardScene() {
    chain = b.open();
    main = ChainBuilder::extend(*chain, 130);
    branch = ChainBuilder::extend(*chain, 1, &main[kFork - 1], 5)[0];
  }
  const Hash256& at(uint32_t height) { return height == 0 ? b.params.genesis_hash : main[height - 1]; }
  // Tip at F + tip_above, ON_TIME on the active block at F + on_time_above (0: none).
  bool held_back(uint32_t tip_above, uint32_t on_time_above, uint64_t a, uint64_t b_work) {
    // The scene is reused from case to case, so old marks are cleared first; an ON_TIME block left
    // nearer the fork would make the depth too large.
    for (const Hash256& h : main) A::entry(*chain, h).status = 0;
    activate(*chain, at(kFork + tip_above));
    if (on_time_above != 0) A::entry(*chain, at(kFork + on_time_above)).status = ON_TIME;
    // Only these three works are placed. The headers between keep their own work or that of an
    // earlier call, so the scene holds only while the guard compares just the fork, the tip and
    // the branch.
    A::entry(*chain, at(kFork)).chain_work = U256(1000);
    A::entry(*chain, at(kFork + tip_above)).chain_work = U256(1000 + a);
    A::entry(*chain, branch).chain_work = U256(1000 + b_work);
    return chain->is_held_back(branch);
  }
};

TEST(ReorgGuardTest, FactorsByDepth) {
  GuardScene s;
  ASSERT_TRUE(s.chain);
  const uint64_t a = 400;
  struct Case {
    uint32_t depth;
    uint64_t factor;
  };
  // Factors are quarters of the active work above the fork. Up to depth 2 the branch just has to
  // beat that work, then each block of depth adds a quarter, and from 6 to 99 it stays at double.
  const std::vector<Case> cases = {{1, 4}, {2, 4}, {3, 5}, {4, 6}, {5, 7}, {6, 8}, {7, 8}, {99, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE("depth " + std::to_string(c.depth));
    // With a = 400 the division is exact. Depth 3 gives 5 * 400 / 4 = 500, so a branch with 500
    // above the fork is held back and one with 501 is not.
    const uint64_t b = c.factor * a / 4;
    EXPECT_TRUE(s.held_back(c.depth, 1, a, b));
    EXPECT_FALSE(s.held_back(c.depth, 1, a, b + 1));
  }
  EXPECT_TRUE(s.held_back(100, 1, a, 8 * a / 4));
  EXPECT_TRUE(s.held_back(100, 1, a, 1'000'000));
}

TEST(ReorgGuardTest, NoOnTimeBlockOrForkAtTheTipIsNeverHeldBack) {
  GuardScene s;
  ASSERT_TRUE(s.chain);
  // Without an on-time block above the fork the guard does not act, even for 1 unit of work
  // against 400. The answer does not say which chain has more work.
  EXPECT_FALSE(s.held_back(50, 0, 400, 1));
  EXPECT_FALSE(s.held_back(120, 0, 400, 1));
  // The fork is the tip itself, even with every active block on time.
  activate(*s.chain, s.at(GuardScene::kFork));
  for (uint32_t h = 1; h <= GuardScene::kFork; ++h) A::entry(*s.chain, s.at(h)).status = ON_TIME;
  // No active block lies above the fork, so taking the branch would undo nothing.
  EXPECT_FALSE(s.chain->is_held_back(s.branch));
}

TEST(ReorgGuardTest, DepthCountsFromTheFirstOnTimeBlock) {
  GuardScene s;
  ASSERT_TRUE(s.chain);
  const uint64_t a = 400;
  // Tip 4 above the fork, first on-time block 2 above: depth 3, factor 5.
  EXPECT_TRUE(s.held_back(4, 2, a, 5 * a / 4));
  EXPECT_FALSE(s.held_back(4, 2, a, 5 * a / 4 + 1));
  // Tip 101 above, first on-time block 2 above: depth 100.
  EXPECT_TRUE(s.held_back(101, 2, a, 1'000'000));
  // With the mark one block higher the depth is 101 - 3 + 1 = 99, where the factor 2 applies again
  // and 801 is enough.
  EXPECT_FALSE(s.held_back(101, 3, a, 8 * a / 4 + 1));
}

TEST(ReorgGuardTest, HeldBackHeaderIsRecordedAndContested) {
  GuardScene s;
  ASSERT_TRUE(s.chain);
  Chain& c = *s.chain;
  // Tip 5 above the fork, all on time: a branch needs more than 7/4 of the work above the fork.
  activate(c, s.at(GuardScene::kFork + 5));
  for (uint32_t h = GuardScene::kFork + 1; h <= GuardScene::kFork + 5; ++h) A::entry(c, s.at(h)).status = ON_TIME;
  // Height 130 had been the best header. The list is set back to the active tip, because the short
  // branch could not beat that much work.
  chain::point_chain_at(A::index(c), A::best_headers(c), s.at(GuardScene::kFork + 5));
  HeaderMaker maker(c, s.branch);
  // Five headers on the branch put 6 blocks above the fork against 5 active ones. That is more
  // work than the tip has, but not more than the 5 * 7 / 4 = 8.75 blocks that depth 5 asks for.
  const auto headers = maker.take(5);
  ASSERT_TRUE(c.accept_headers(headers).ok());
  const Hash256 last = headers.back().block_hash();
  EXPECT_EQ(c.held_back(), last);
  EXPECT_EQ(c.best_headers().back(), s.at(GuardScene::kFork + 5));
  EXPECT_TRUE(c.is_contested());
  // The rebuild passes over the held-back branch to the longest header above the tip.
  c.rebuild_candidates();
  EXPECT_EQ(c.best_headers().back(), s.main.back());
  // Once it is active, or has no more work than the tip, it is no longer contested.
  activate(c, last);
  EXPECT_FALSE(c.is_contested());
  activate(c, s.at(GuardScene::kFork + 5));
  A::entry(c, last).chain_work = c.tip_entry().chain_work;
  EXPECT_FALSE(c.is_contested());
}

TEST(MarkInvalidTest, BothChildBranchesMarkedSiblingUntouchedRowsKept) {
  ChainBuilder b;
  std::vector<Hash256> left, right;
  Hash256 marked, sibling;
  {
    auto chain = b.open();
    ASSERT_TRUE(chain);
    // base is at height 2, marked and sibling at 3. On marked stand left, up to height 6, and
    // right, up to height 5, so left is best until the mark.
    const Hash256 base = ChainBuilder::extend(*chain, 2).back();
    marked = ChainBuilder::extend(*chain, 1, &base, 1)[0];
    sibling = ChainBuilder::extend(*chain, 1, &base, 2)[0];
    left = ChainBuilder::extend(*chain, 3, &marked, 3);
    right = ChainBuilder::extend(*chain, 2, &marked, 4);
    store_data(*chain, b.params.genesis_hash);
    ASSERT_TRUE(chain->flush().ok());
    ASSERT_EQ(chain->best_headers().back(), left.back());

    auto r = chain->mark_invalid(marked);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(b.log->records.back(), (CommitRecord{CommitKind::MarkInvalid, tolv::Durability::Immediate, true}));
    EXPECT_TRUE(chain->is_invalid(marked));
    for (const auto* branch : {&left, &right})
      for (const Hash256& h : *branch) EXPECT_TRUE(chain->is_invalid(h));
    EXPECT_FALSE(chain->is_invalid(sibling));
    // The best header moved to the valid sibling.
    EXPECT_EQ(chain->best_headers().back(), sibling);

    // Only the marked block's row was rewritten.
    auto txn = A::db(*chain).begin_read();
    ASSERT_TRUE(txn.ok());
    auto headers = txn->open_table(chain::HEADERS);
    ASSERT_TRUE(headers.ok());
    auto row = headers->get(marked.bytes);
    ASSERT_TRUE(row.ok() && *row);
    EXPECT_EQ(HeaderRecord::decode((*row)->bytes())->status, INVALID);
    for (const Hash256& h : left) {
      auto child = headers->get(h.bytes);
      ASSERT_TRUE(child.ok() && *child);
      // The rows of the descendants keep status 0: their mark lives in the index only and follows
      // from the one stored mark.
      EXPECT_EQ(HeaderRecord::decode((*child)->bytes())->status, 0);
    }
  }
  auto chain = b.open();
  ASSERT_TRUE(chain);
  // Only one row carries the mark, so the checks on left and right hold only if loading passes it
  // from parent to child.
  EXPECT_TRUE(chain->is_invalid(marked));
  for (const auto* branch : {&left, &right})
    for (const Hash256& h : *branch) EXPECT_TRUE(chain->is_invalid(h));
  EXPECT_FALSE(chain->is_invalid(sibling));
  EXPECT_EQ(chain->best_headers().back(), sibling);
  // A header on an invalid block is invalid as it enters the index.
  const BlockHeader next = HeaderMaker(*chain, left.back()).next();
  chain->insert_header(next.block_hash(), next, 0);
  EXPECT_TRUE(chain->is_invalid(next.block_hash()));
}

TEST(BlockLinkingTest, DataBeforeItsParentWaitsThenLinksDepthFirst) {
  ChainBuilder b;
  auto chain = b.open();
  ASSERT_TRUE(chain);
  const auto h = ChainBuilder::extend(*chain, 2);
  const Hash256 p = h[1];
  const auto a = ChainBuilder::extend(*chain, 1, &p, 1)[0];
  const auto bb = ChainBuilder::extend(*chain, 1, &p, 2)[0];
  const auto c = ChainBuilder::extend(*chain, 1, &p, 3)[0];
  const auto grandchild = ChainBuilder::extend(*chain, 1, &a, 4)[0];
  // Marked before its data arrives, to show that an invalid block still links but does not become
  // a candidate.
  A::entry(*chain, bb).status |= INVALID;

  store_data(*chain, grandchild);
  store_data(*chain, a);
  store_data(*chain, bb);
  store_data(*chain, c);
  // Waiting blocks are filed under their parent in order of arrival, and the invalid bb waits like
  // the others.
  EXPECT_EQ(A::waiting(*chain).at(p), (std::vector<Hash256>{a, bb, c}));
  EXPECT_EQ(A::waiting(*chain).at(a), (std::vector<Hash256>{grandchild}));
  store_data(*chain, h[1]);
  // h[1] now has its data, but its own parent h[0] has none, so it and all that waits on it stay
  // unlinked.
  EXPECT_FALSE(chain->header_entry(h[1])->linked);
  EXPECT_TRUE(chain->candidates().empty());
  // h[0] stands on the linked genesis, so its data sets off everything above: h[1], its three
  // children, and grandchild through a.
  store_data(*chain, h[0]);
  EXPECT_TRUE(A::waiting(*chain).empty());
  for (const Hash256& x : {h[0], h[1], a, bb, c, grandchild}) EXPECT_TRUE(chain->header_entry(x)->linked);
  EXPECT_EQ(chain->candidates(), (HashSet{h[0], h[1], a, c, grandchild}));
}

TEST(BlockLinkingTest, GenesisLinksWithoutAParent) {
  ChainBuilder b;
  auto chain = b.open();
  ASSERT_TRUE(chain);
  // The open has already linked genesis, so this is undone to make link_block_data do it again
  // with no parent to look up.
  A::entry(*chain, b.params.genesis_hash).linked = false;
  A::candidates(*chain).clear();
  chain->link_block_data(b.params.genesis_hash);
  EXPECT_TRUE(chain->header_entry(b.params.genesis_hash)->linked);
}

TEST(ChainWorkTest, HasTipWork) {
  ChainBuilder b;
  auto chain = b.open();
  ASSERT_TRUE(chain);
  const auto main = ChainBuilder::extend(*chain, 2);
  const auto side = ChainBuilder::extend(*chain, 2, &main[0], 7);
  activate(*chain, main[1]);
  EXPECT_TRUE(chain->has_tip_work(main[1]));
  EXPECT_TRUE(chain->has_tip_work(side[0]));  // exactly the tip's work
  EXPECT_TRUE(chain->has_tip_work(side[1]));
  EXPECT_FALSE(chain->has_tip_work(main[0]));
  EXPECT_FALSE(chain->has_tip_work(Hash256{}));
  EXPECT_EQ(chain->next_bits(), HeaderMaker(*chain, main[1]).next().bits);
}

TEST(SyncStateTest, BestHeaderDistanceAndQuietTime) {
  ChainBuilder b;
  auto chain = b.open();
  ASSERT_TRUE(chain);
  const uint64_t second = 1'000'000'000;
  const auto h = ChainBuilder::extend(*chain, 3);
  struct Case {
    uint32_t best_above_tip;
    uint64_t quiet_nanos;
    bool synced;
  };
  // Synced means at most 2 headers behind the best one, or more than 180 seconds without block
  // data. Exactly 180 seconds does not count; one nanosecond more does.
  const std::vector<Case> cases = {
      {3, 10 * second, false}, {2, 10 * second, true},   {3, 181 * second, true},
      {3, 180 * second, false}, {3, 180 * second + 1, true}, {0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.best_above_tip) + " " + std::to_string(c.quiet_nanos));
    // The best header is h[2], so 2 above the tip gives h[0] and 0 gives h[2]. For 3 the unsigned
    // index would wrap, so genesis is named directly.
    activate(*chain, c.best_above_tip == 3 ? b.params.genesis_hash : h[2 - c.best_above_tip]);
    // Set before the clock moves, so that the quiet time is exactly quiet_nanos.
    A::last_block_data(*chain) = b.clock->monotonic_nanos();
    b.clock->advance_nanos(c.quiet_nanos);
    EXPECT_EQ(chain->is_synced(), c.synced);
  }
  // A tip with the best header's work, though lower.
  activate(*chain, b.params.genesis_hash);
  A::entry(*chain, b.params.genesis_hash).chain_work = chain->best_header_entry().chain_work;
  A::last_block_data(*chain) = b.clock->monotonic_nanos();
  // Three headers behind with no quiet time would give false; the equal work alone makes this
  // true.
  EXPECT_TRUE(chain->is_synced());
}

}  // namespace
}  // namespace fenk
