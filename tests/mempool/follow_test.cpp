// The pool following the chain: confirmed and conflicting transactions leave it after each step, and a
// reorganisation rebuilds it from the disconnected blocks and the old pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "tests/chain/activation_fixture.h"

namespace fenk {
namespace {

using testing_chain::anyone;
using testing_chain::ChainBuilder;
using testing_chain::deliver_reversed;
using testing_chain::pay_to_key;
using Env = testing_chain::FixtureChain;
using Funded = ChainBuilder::Funded;

// Connects blocks and reorganisations to a chain with a filled pool, then compares the pool's
// txids with what should remain. Coins are funded first and the tip is noted as the fork point
// where a second branch is needed. Transactions reach the chain through the pool or directly
// inside a block, and a longer branch from the fork then disconnects the old blocks. Fees are set
// through the output values, which fall by kFee at each step of a chain of spends.
constexpr Amount kValue = 100'000'000;
constexpr Amount kFee = 100'000;  // above the size of a one-input spend

TxidSet pool_txids(const Chain& chain) {
  TxidSet out;
  for (const auto& [txid, entry] : chain.mempool.entries()) out.insert(txid);
  return out;
}

// The fee is whatever the coin is worth above value. The key must be named again when the output
// is later passed to output_of, or the spend would be signed with the wrong one.
Transaction pay_on(const ChainBuilder& b, const Funded& coin, Amount value, uint32_t key = 1) {
  return b.spend({coin}, {pay_to_key(value, key)});
}

// A failed assertion here leaves just this helper; the calling test continues with the failure
// recorded.
void expect_accepted(Chain& chain, const Transaction& tx) {
  auto r = chain.accept_to_mempool(tx);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
}

TEST(MempoolFollowTest, ConfirmedTransactionLeavesPoolAndCache) {
  Env e;
  ASSERT_TRUE(e.chain);
  const std::vector<Funded> coins = e.fund_by_block(1, 2, kValue, 0);
  const Transaction tx = pay_on(e.b, coins[0], kValue - kFee);
  const Transaction other = pay_on(e.b, coins[1], kValue - kFee);
  expect_accepted(*e.chain, tx);
  expect_accepted(*e.chain, other);
  ChainBuilder::submit_all(*e.chain, {e.next({tx})});
  EXPECT_EQ(pool_txids(*e.chain), TxidSet{other.txid()});
  // Confirmation also drops the transaction's signature cache entry, while that of the one still
  // in the pool remains.
  EXPECT_FALSE(e.chain->sig_cache.contains(tx.wtxid()));
  EXPECT_TRUE(e.chain->sig_cache.contains(other.wtxid()));
}

TEST(MempoolFollowTest, ConflictLeavesWithItsDescendants) {
  Env e;
  ASSERT_TRUE(e.chain);
  const std::vector<Funded> coins = e.fund_by_block(1, 1, kValue, 0);
  const Transaction b = pay_on(e.b, coins[0], kValue - kFee);
  const Transaction c = pay_on(e.b, ChainBuilder::output_of(b, 0, 1), kValue - 2 * kFee, 2);
  expect_accepted(*e.chain, b);
  expect_accepted(*e.chain, c);
  // Spends the same coin as b with another value and key, so it has a different txid and conflicts
  // with b. Once it is confirmed b cannot stay, and c falls with it because it spends b's output.
  const Transaction a = pay_on(e.b, coins[0], kValue - 2 * kFee, 3);
  ChainBuilder::submit_all(*e.chain, {e.next({a})});
  EXPECT_TRUE(e.chain->mempool.empty());
  EXPECT_EQ(e.chain->mempool.total_size(), 0u);
}

TEST(MempoolFollowTest, ThreeOutFiftyInReoffersWhatStillPasses) {
  Env e;
  ASSERT_TRUE(e.chain);
  const std::vector<Funded> coins = e.fund_by_block(1, 4, kValue, 0);
  const Hash256 fork = e.chain->tip_hash();
  const Transaction t1 = pay_on(e.b, coins[0], kValue - kFee);
  // The first output is one unit under the dust limit, while the fee is the usual 100,000.
  const Transaction dust = e.b.spend({coins[1]}, {pay_to_key(9'999, 1), pay_to_key(kValue - kFee - 9'999, 1)});
  const Transaction low_fee = pay_on(e.b, coins[2], kValue - 10);
  const Transaction t4 = pay_on(e.b, coins[3], kValue - kFee);
  const Transaction t5 = pay_on(e.b, ChainBuilder::output_of(t1, 0, 1), kValue - 2 * kFee, 2);
  ChainBuilder::BlockMaker old_maker = e.b.blocks_on(*e.chain, fork);
  // These go straight into blocks, because the pool would refuse the dust output and the fee of
  // 10. The blocks accept them, as the dust and fee rules belong to the pool.
  ChainBuilder::submit_all(*e.chain, {old_maker.next({t1, dust, low_fee}), old_maker.next({t4}), old_maker.next({t5})});
  EXPECT_TRUE(e.chain->mempool.empty());

  ChainBuilder::BlockMaker maker = e.b.blocks_on(*e.chain, fork);
  // The new branch confirms t4 itself, so t4 must not return to the pool.
  std::vector<Block> winning{maker.next({t4})};
  while (winning.size() < 50) winning.push_back(maker.next());
  // Blocks arrive from last to first, so the branch cannot be connected until its earliest block
  // is there.
  deliver_reversed(*e.chain, winning);
  ASSERT_EQ(e.chain->tip_hash(), winning.back().header.block_hash());
  // Of the five disconnected transactions, t4 is confirmed again and dust and low_fee fail the
  // pool's rules. t5 passes because t1, whose output it spends, is back as well.
  EXPECT_EQ(pool_txids(*e.chain), (TxidSet{t1.txid(), t5.txid()}));
  ChainBuilder::expect_replay_matches(*e.chain);
}

TEST(MempoolFollowTest, ReorganisationConfirmingAConflictLeavesNeither) {
  Env e;
  ASSERT_TRUE(e.chain);
  const std::vector<Funded> coins = e.fund_by_block(1, 1, kValue, 0);
  const Hash256 fork = e.chain->tip_hash();
  const Transaction a = pay_on(e.b, coins[0], kValue - kFee);
  const Transaction b = pay_on(e.b, coins[0], kValue - 2 * kFee, 2);
  ChainBuilder::submit_all(*e.chain, {e.next({a})});
  ChainBuilder::BlockMaker maker = e.b.blocks_on(*e.chain, fork);
  // Two blocks outweigh the one that confirmed a, so a is disconnected and b takes its coin.
  ChainBuilder::submit_all(*e.chain, {maker.next({b}), maker.next()});
  ASSERT_EQ(e.chain->tip_hash(), maker.last_hash());
  EXPECT_TRUE(e.chain->mempool.empty());
  // The coin is spent in the chain and not by a pool transaction, so the answer is missing inputs
  // and not a conflict.
  EXPECT_EQ(e.chain->accept_to_mempool(a).error(), ChainError::missing_inputs());
  ChainBuilder::expect_replay_matches(*e.chain);
}

TEST(MempoolFollowTest, OldPoolChainComesBack) {
  Env e;
  ASSERT_TRUE(e.chain);
  const std::vector<Funded> coins = e.fund_by_block(1, 1, kValue, 0);
  const Hash256 fork = e.chain->tip_hash();
  const Transaction p1 = pay_on(e.b, coins[0], kValue - kFee);
  const Transaction p2 = pay_on(e.b, ChainBuilder::output_of(p1, 0, 1), kValue - 2 * kFee, 2);
  const Transaction p3 = pay_on(e.b, ChainBuilder::output_of(p2, 0, 2), kValue - 3 * kFee, 3);
  for (const Transaction& tx : {p1, p2, p3}) expect_accepted(*e.chain, tx);
  // An empty block gives the reorganisation something to disconnect without confirming any of the
  // three.
  ChainBuilder::submit_all(*e.chain, {e.next()});
  ChainBuilder::BlockMaker maker = e.b.blocks_on(*e.chain, fork);
  ChainBuilder::submit_all(*e.chain, {maker.next(), maker.next()});
  ASSERT_EQ(e.chain->tip_hash(), maker.last_hash());
  // None of the three was ever in a block, so they can return solely from the old pool. Each
  // spends the one before, so they have to be offered again with parents ahead of children, or
  // over several passes.
  EXPECT_EQ(pool_txids(*e.chain), (TxidSet{p1.txid(), p2.txid(), p3.txid()}));
  ChainBuilder::expect_replay_matches(*e.chain);
}

}  // namespace
}  // namespace fenk
