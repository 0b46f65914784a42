// Activation against the reorganisation guard (ON_TIME from the clock when the data is stored), and
// blocks found invalid while being connected.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/chain/activation_fixture.h"

namespace fenk {
namespace {

using testing_chain::anyone;
using testing_chain::ChainBuilder;
using testing_chain::pay_to_key;
using Env = testing_chain::FixtureChain;

// Submits each block with the clock at the block's time, so its data is on time.
void submit_on_time(Env& e, const std::vector<Block>& blocks) {
  for (const Block& block : blocks) {
    // The clock is read when the data is stored, so it has to be set before the submission and
    // again for each block.
    e.b.clock->set_unix(block.header.time);
    auto r = ChainBuilder::submit(*e.chain, block);
    // A failed ASSERT leaves only this helper. The calling test goes on and fails at its own
    // checks.
    ASSERT_TRUE(r.ok()) << r.error().to_string();
  }
}

struct GuardCase {
  size_t depth;        // on-time active blocks above the fork
  size_t winning;      // the shortest branch that replaces them
};

TEST(ChainGuardTest, ShortestWinningBranchAtEachDepth) {
  // At depths 1 and 3 one block more than the active chain is enough. At 6 and 99 the branch needs
  // twice the depth and one more: 13 and 199.
  for (const GuardCase c : {GuardCase{1, 2}, GuardCase{3, 4}, GuardCase{6, 13}, GuardCase{99, 199}}) {
    SCOPED_TRACE("depth " + std::to_string(c.depth));
    Env e;
    ASSERT_TRUE(e.chain);
    const Hash256 fork = e.chain->tip_hash();
    submit_on_time(e, e.b.blocks_on(*e.chain, fork).take(c.depth));
    const Hash256 old_tip = e.chain->tip_hash();
    const std::vector<Block> branch = e.b.blocks_on(*e.chain, fork).take(c.winning);
    // All but the last block of the branch, one short of winning, so the tip has to stay.
    submit_on_time(e, std::vector<Block>(branch.begin(), branch.end() - 1));
    EXPECT_EQ(e.chain->tip_hash(), old_tip);
    // A branch with more work than the tip that is held back is recorded and contests the tip.
    if (c.winning - 1 > c.depth) {
      EXPECT_EQ(e.chain->held_back(), branch[c.winning - 2].header.block_hash());
      EXPECT_TRUE(e.chain->is_contested());
    }
    // One more block tips the balance, which must also end the contest.
    submit_on_time(e, {branch.back()});
    EXPECT_EQ(e.chain->tip_hash(), branch.back().header.block_hash());
    EXPECT_FALSE(e.chain->is_contested());
    ChainBuilder::expect_replay_matches(*e.chain);
  }
}

TEST(ChainGuardTest, HundredDeepNeverReorganises) {
  for (const bool first_on_time : {false, true}) {
    SCOPED_TRACE(first_on_time ? "first block above the fork on time" : "first block above the fork late");
    Env e;
    ASSERT_TRUE(e.chain);
    const Hash256 fork = e.chain->tip_hash();
    // With 101 blocks above it the fork lies 101 below the tip. What happens to a branch from
    // there depends on whether active[0], the first block above the fork, arrived on time.
    std::vector<Block> active = e.b.blocks_on(*e.chain, fork).take(101);
    if (first_on_time) {
      submit_on_time(e, {active[0]});
    } else {
      ChainBuilder::submit_all(*e.chain, {active[0]});
    }
    submit_on_time(e, std::vector<Block>(active.begin() + 1, active.end()));
    const Hash256 old_tip = e.chain->tip_hash();
    const std::vector<Block> branch = e.b.blocks_on(*e.chain, fork).take(220);
    if (first_on_time) {
      // With active[0] on time the header alone is refused, so no block of the branch gets as far
      // as activation.
      auto r = e.chain->accept_headers({branch[0].header});
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), ChainError::rejected("forks off below the final depth"));
      continue;
    }
    // With active[0] late the headers are accepted and the guard in activation has to hold the
    // branch back. Its 220 blocks exceed twice the depth and one more, 203, so at this depth extra
    // length does not help.
    submit_on_time(e, branch);
    EXPECT_EQ(e.chain->tip_hash(), old_tip);
    EXPECT_EQ(e.chain->held_back(), branch.back().header.block_hash());
    ChainBuilder::expect_replay_matches(*e.chain);
  }
}

TEST(ChainInvalidTest, BadSignatureInTheMiddleOfAStep) {
  Env e;
  ASSERT_TRUE(e.chain);
  const Hash256 fork = e.chain->tip_hash();
  const std::vector<TxOut> outs(2, pay_to_key(1'000'000'000, 0));
  const Transaction fund = ChainBuilder::spend_unsigned({e.coinbase_out(1)}, outs);
  const ChainBuilder::Funded coin{OutPoint{fund.txid(), 0}, Coin{outs[0], 0, false}, 0};
  Transaction bad = e.b.spend({coin}, {anyone(900'000'000)});
  // Changed after signing, so inputs and amounts stay valid and only the signature check can fail.
  bad.witnesses[0].signature[100] ^= 1;
  // Spends the same coin as the bad transaction. It serves at the end to show that the failed
  // block left the coin unspent.
  const Transaction good = e.b.spend({coin}, {anyone(800'000'000)});

  ChainBuilder::BlockMaker maker = e.b.blocks_on(*e.chain, fork);
  std::vector<Block> blocks;
  for (int i = 1; i <= 40; ++i) {
    std::vector<Transaction> txs;
    if (i == 1) txs = {fund};
    if (i == 10) txs = {bad};
    blocks.push_back(maker.next(txs));
  }
  std::vector<BlockHeader> headers;
  for (const Block& b : blocks) headers.push_back(b.header);
  ASSERT_TRUE(e.chain->accept_headers(headers).ok());
  // Stores blocks 40 down to 2. None can connect while the data of block 1 is missing, so the call
  // for blocks[0] below makes the whole run connectable at once.
  for (size_t i = blocks.size(); i-- > 1;) ASSERT_TRUE(e.chain->process_block(blocks[i]).ok());
  // Cleared so that the log holds only the commits of the one call that follows.
  e.b.log->records.clear();
  ASSERT_TRUE(e.chain->process_block(blocks[0]).ok());

  const Hash256 tenth = blocks[9].header.block_hash();
  EXPECT_EQ(*e.b.lines, std::vector<std::string>{"block " + tenth.to_hex() + " is invalid: bad signature\n"});
  // The order matters: the data of block 1, then the invalid mark, then the step. The step still
  // commits the nine good blocks before the bad one, although the failure came in the middle of
  // the run.
  const std::vector<CommitRecord> expected{
      {CommitKind::BlockData, tolv::Durability::None, true},
      {CommitKind::MarkInvalid, tolv::Durability::Immediate, true},
      {CommitKind::ActivationStep, tolv::Durability::Immediate, true},
  };
  EXPECT_EQ(e.b.log->records, expected);
  EXPECT_EQ(e.chain->tip_hash(), blocks[8].header.block_hash());
  // The mark covers the tenth block and the 30 built on it.
  for (size_t i = 9; i < blocks.size(); ++i) EXPECT_TRUE(e.chain->is_invalid(blocks[i].header.block_hash()));
  ChainBuilder::expect_replay_matches(*e.chain);

  // The old chain is released before the same storage is opened again.
  e.chain.reset();
  e.chain = e.b.open();
  ASSERT_TRUE(e.chain);
  EXPECT_EQ(e.chain->tip_hash(), blocks[8].header.block_hash());
  for (size_t i = 9; i < blocks.size(); ++i) EXPECT_TRUE(e.chain->is_invalid(blocks[i].header.block_hash()));
  // Still the one line from before: the stored marks are used on opening, and the bad block is not
  // tried and reported again.
  EXPECT_EQ(e.b.lines->size(), 1u);

  // Takes the tenth place on the surviving tip, where its spend works only if the coin of block 1
  // is still there.
  const Block sibling = e.b.make_block(*e.chain, blocks[8].header.block_hash(), {good});
  auto r = ChainBuilder::submit(*e.chain, sibling);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_TRUE(*r);
  EXPECT_EQ(e.chain->tip_hash(), sibling.header.block_hash());
  ChainBuilder::expect_replay_matches(*e.chain);
}

TEST(ChainInvalidTest, ContextFailureInAReorganisation) {
  // The new branch's last block spends a coin twice. Below it the branch has as much work as the old
  // tip (the old chain stays) or more (the branch below it wins).
  for (const size_t below : {size_t{2}, size_t{3}}) {
    SCOPED_TRACE("branch below the bad block: " + std::to_string(below));
    Env e;
    ASSERT_TRUE(e.chain);
    const Hash256 fork = e.chain->tip_hash();
    const OutPoint x = e.coinbase_out(1);
    ChainBuilder::BlockMaker old_maker = e.b.blocks_on(*e.chain, fork);
    // The old branch spends x in its first block. The new branch spends x in its first block too,
    // so it can connect only after the old spend has been undone.
    const std::vector<Block> old_branch{old_maker.next({ChainBuilder::spend_unsigned({x}, {anyone(10)})}),
                                        old_maker.next()};
    ChainBuilder::submit_all(*e.chain, old_branch);
    // Taken before the reorganisation is tried, to compare with what is left when it comes to
    // nothing.
    const auto coins = ChainBuilder::rows(*e.chain, chain::COINS);

    ChainBuilder::BlockMaker maker = e.b.blocks_on(*e.chain, fork);
    std::vector<Block> branch{maker.next({ChainBuilder::spend_unsigned({x}, {anyone(20)})})};
    while (branch.size() < below) branch.push_back(maker.next());
    // The second spend of x on the same branch. x is already gone at this point, so the block
    // fails for its context and not for its form.
    branch.push_back(maker.next({ChainBuilder::spend_unsigned({x}, {anyone(30)})}));
    std::vector<BlockHeader> headers;
    for (const Block& b : branch) headers.push_back(b.header);
    ASSERT_TRUE(e.chain->accept_headers(headers).ok());
    // Stored from the last block down to the second, so that the first one, submitted after the
    // log is cleared, sets off the whole reorganisation.
    for (size_t i = branch.size(); i-- > 1;) ASSERT_TRUE(e.chain->process_block(branch[i]).ok());
    e.b.log->records.clear();
    auto r = e.chain->process_block(branch[0]);
    EXPECT_EQ(*e.b.lines, std::vector<std::string>{"block " + branch.back().header.block_hash().to_hex() +
                                                    " is invalid: spends a missing or already spent coin\n"});
    EXPECT_TRUE(e.chain->is_invalid(branch.back().header.block_hash()));
    // Two blocks against two: without its bad block the branch no longer has more work, the call
    // reports no change of tip, and the coins must be exactly those from before.
    if (below == 2) {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_FALSE(*r);
      EXPECT_EQ(e.chain->tip_hash(), old_branch.back().header.block_hash());
      EXPECT_TRUE(ChainBuilder::rows(*e.chain, chain::COINS) == coins);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_TRUE(*r);
      EXPECT_EQ(e.chain->tip_hash(), branch[below - 1].header.block_hash());
    }
    // An invalid block is an ordinary result and not a storage failure, so no commit may have
    // failed.
    for (const CommitRecord& rec : e.b.log->records) EXPECT_TRUE(rec.ok);
    ChainBuilder::expect_replay_matches(*e.chain);
  }
}

}  // namespace
}  // namespace fenk
