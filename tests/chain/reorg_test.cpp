// Reorganisations: the state after each equals that of a fresh file fed only the winning branch.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/chain/activation_fixture.h"

namespace fenk {
namespace {

using testing_chain::anyone;
using testing_chain::ChainBuilder;
using testing_chain::deliver_reversed;
using Env = testing_chain::FixtureChain;

// "coins", "undo" and "meta" of `chain` equal those of the fixture fed only `winning`.
void expect_same_as_fresh(Chain& chain, const std::vector<Block>& winning) {
  // The reference chain starts from the same fixture and never sees the losing branch, so anything
  // that branch left behind shows up as a difference.
  ChainBuilder fresh_builder;
  fresh_builder.use_fixture();
  auto fresh = fresh_builder.open();
  ASSERT_TRUE(fresh);
  ChainBuilder::submit_all(*fresh, winning);
  EXPECT_EQ(fresh->tip_hash(), chain.tip_hash());
  // Whole tables are compared, so a coin not restored, or an undo row left from a disconnected
  // block, fails the test.
  EXPECT_TRUE(ChainBuilder::rows(chain, chain::COINS) == ChainBuilder::rows(*fresh, chain::COINS));
  EXPECT_TRUE(ChainBuilder::rows(chain, chain::UNDO) == ChainBuilder::rows(*fresh, chain::UNDO));
  EXPECT_TRUE(ChainBuilder::rows(chain, chain::META) == ChainBuilder::rows(*fresh, chain::META));
  ChainBuilder::expect_replay_matches(chain);
}

// A branch of `count` blocks on `parent`; with spends, its first block spends `coin` (creating and, in
// the same block, spending a coin) and each later one spends the previous block's output.
std::vector<Block> branch(Env& e, const Hash256& parent, size_t count, bool spends, const OutPoint& coin,
                          Amount first_value) {
  ChainBuilder::BlockMaker maker = e.b.blocks_on(*e.chain, parent);
  std::vector<Block> out;
  // Carries the outpoint the next block will spend: first the given coin, then output 0 of the
  // latest transaction a.
  OutPoint last = coin;
  for (size_t i = 0; i < count; ++i) {
    std::vector<Transaction> txs;
    if (spends) {
      // Output 0 hands the value on, 1000 less per block: from 2,000,000,000 the second block pays
      // 1,999,999,000 and 7, a fee of 993. Output 1 exists to be spent at once.
      Transaction a = ChainBuilder::spend_unsigned({last}, {anyone(first_value - 1000 * i), anyone(7)});
      // Spends the 7 within the same block, so c has to follow a in the block; 5 goes out and 2 is
      // the fee.
      Transaction c = ChainBuilder::spend_unsigned({OutPoint{a.txid(), 1}}, {anyone(5)});
      last = OutPoint{a.txid(), 0};
      txs = {a, c};
    }
    out.push_back(maker.next(std::move(txs)));
  }
  return out;
}

TEST(ChainReorgTest, ForkWonByOneBlock) {
  for (const bool spends : {false, true}) {
    for (const size_t depth : {size_t{1}, size_t{2}, size_t{3}, size_t{12}}) {
      SCOPED_TRACE("depth " + std::to_string(depth) + (spends ? " with spends" : " coinbase only"));
      Env e;
      ASSERT_TRUE(e.chain);
      const Hash256 fork = e.chain->tip_hash();
      const OutPoint coin = e.coinbase_out(1);
      const std::vector<Block> old_branch = branch(e, fork, depth, spends, coin, 2'000'000'000);
      ChainBuilder::submit_all(*e.chain, old_branch);
      ASSERT_EQ(e.chain->tip_hash(), old_branch.back().header.block_hash());
      // With spends, both branches start from the same coin but pay different amounts, so their
      // transactions conflict: the old branch must be undone and the coin restored before these
      // blocks can connect.
      const std::vector<Block> winning = branch(e, fork, depth + 1, spends, coin, 1'000'000'000);
      // Equal work does not switch.
      for (size_t i = 0; i < depth; ++i) {
        auto r = ChainBuilder::submit(*e.chain, winning[i]);
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        // A stored block that does not move the tip returns success with false; the block that
        // wins returns true.
        EXPECT_FALSE(*r);
      }
      EXPECT_EQ(e.chain->tip_hash(), old_branch.back().header.block_hash());
      // Cleared after the ties, so the record read below stems from the winning block.
      e.b.log->records.clear();
      auto r = ChainBuilder::submit(*e.chain, winning.back());
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_TRUE(*r);
      EXPECT_EQ(e.b.log->records.back(), (CommitRecord{CommitKind::ActivationStep, tolv::Durability::Immediate, true}));
      expect_same_as_fresh(*e.chain, winning);
    }
  }
}

TEST(ChainReorgTest, BackAndForthThenExtended) {
  Env e;
  ASSERT_TRUE(e.chain);
  const Hash256 fork = e.chain->tip_hash();
  const OutPoint coin = e.coinbase_out(2);
  // All four blocks are built up front, so the last two can be held back until the other branch
  // has won.
  std::vector<Block> a = branch(e, fork, 4, true, coin, 2'000'000'000);
  const std::vector<Block> b = branch(e, fork, 3, true, coin, 1'500'000'000);
  ChainBuilder::submit_all(*e.chain, {a[0], a[1]});
  // Three blocks beat the two delivered so far, so a[0] and a[1] are disconnected.
  ChainBuilder::submit_all(*e.chain, b);
  ASSERT_EQ(e.chain->tip_hash(), b.back().header.block_hash());
  ChainBuilder::expect_replay_matches(*e.chain);
  // a[2] ties at three and a[3] wins with four, which reconnects the first two blocks of this
  // branch after they had been undone.
  ChainBuilder::submit_all(*e.chain, {a[2], a[3]});
  ASSERT_EQ(e.chain->tip_hash(), a.back().header.block_hash());
  expect_same_as_fresh(*e.chain, a);
}

TEST(ChainReorgTest, ThreeOutFiftyInIsOneDurableStep) {
  Env e;
  ASSERT_TRUE(e.chain);
  const Hash256 fork = e.chain->tip_hash();
  const OutPoint coin = e.coinbase_out(1);
  ChainBuilder::submit_all(*e.chain, branch(e, fork, 3, true, coin, 2'000'000'000));
  const std::vector<Block> winning = branch(e, fork, 50, true, coin, 1'000'000'000);
  e.b.log->records.clear();
  // Submitted in order, the switch would come at the fourth block, as soon as 4 beats 3. This
  // delivery must instead bring in all 50 with a single step.
  deliver_reversed(*e.chain, winning);
  EXPECT_EQ(e.chain->tip_hash(), winning.back().header.block_hash());
  size_t steps = 0;
  for (const CommitRecord& r : e.b.log->records) {
    // Other kinds of commit may be logged along the way and are not counted.
    if (r.kind != CommitKind::ActivationStep) continue;
    ++steps;
    EXPECT_EQ(r.durability, tolv::Durability::Immediate);
  }
  EXPECT_EQ(steps, 1u);
  expect_same_as_fresh(*e.chain, winning);
}

TEST(ChainReorgTest, ThousandBlocksInOneStep) {
  Env e;
  ASSERT_TRUE(e.chain);
  const Hash256 fork = e.chain->tip_hash();
  // Without spends the coin and the value are unused, so empty ones will do.
  ChainBuilder::submit_all(*e.chain, branch(e, fork, 1, false, OutPoint{}, 0));
  const std::vector<Block> winning = branch(e, fork, 1'000, false, OutPoint{}, 0);
  e.b.log->records.clear();
  deliver_reversed(*e.chain, winning);
  EXPECT_EQ(e.chain->tip_hash(), winning.back().header.block_hash());
  size_t steps = 0;
  // The comparison adds 1 for an activation step and 0 otherwise; a thousand blocks must not be
  // split over several commits.
  for (const CommitRecord& r : e.b.log->records) steps += r.kind == CommitKind::ActivationStep;
  EXPECT_EQ(steps, 1u);
  ChainBuilder::expect_replay_matches(*e.chain);
}

TEST(ChainReorgTest, MissingUndoRowChangesNothing) {
  Env e;
  ASSERT_TRUE(e.chain);
  const Hash256 fork = e.chain->tip_hash();
  const OutPoint coin = e.coinbase_out(1);
  const std::vector<Block> old_branch = branch(e, fork, 2, true, coin, 2'000'000'000);
  ChainBuilder::submit_all(*e.chain, old_branch);
  {
    auto txn = ChainTestAccess::db(*e.chain).begin_write();
    ASSERT_TRUE(txn.ok());
    {
      auto undo = txn->open_table(chain::UNDO);
      ASSERT_TRUE(undo.ok());
      // Takes away the undo row of the tip, the first block the switch has to disconnect.
      ASSERT_TRUE(undo->remove(old_branch.back().header.block_hash().bytes).ok());
    }
    ASSERT_TRUE(std::move(txn).value().commit().ok());
  }
  // Taken after the row was removed and before the rival branch arrives. The undo table is left
  // out, as the test changed it by hand.
  const auto coins = ChainBuilder::rows(*e.chain, chain::COINS);
  const auto meta = ChainBuilder::rows(*e.chain, chain::META);
  const std::vector<Hash256> active = e.chain->active();
  const std::vector<Block> winning = branch(e, fork, 3, true, coin, 1'000'000'000);
  // These two merely tie with the old branch, so no undo data is needed until the third block
  // arrives.
  ChainBuilder::submit_all(*e.chain, {winning[0], winning[1]});
  auto r = ChainBuilder::submit(*e.chain, winning[2]);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "database error: undo data is missing");
  // The active list in memory must stay in step with the tables, which the failed switch leaves
  // unchanged.
  EXPECT_EQ(e.chain->active(), active);
  EXPECT_TRUE(ChainBuilder::rows(*e.chain, chain::COINS) == coins);
  EXPECT_TRUE(ChainBuilder::rows(*e.chain, chain::META) == meta);
  // A storage failure says nothing about the block itself, so it must not be marked invalid.
  EXPECT_FALSE(e.chain->is_invalid(winning[2].header.block_hash()));
}

}  // namespace
}  // namespace fenk
