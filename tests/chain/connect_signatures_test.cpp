// Signatures while blocks are connected: one flat loop per block on pools of any size, a block whose
// every input is bad, and transactions the pool has checked already.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/chain/activation_fixture.h"

namespace fenk {
namespace {

using testing_chain::anyone;
using testing_chain::ChainBuilder;
using testing_chain::pay_to_key;
using Env = testing_chain::FixtureChain;
using Funded = ChainBuilder::Funded;

// Funds coins on a fixture chain, spends them in one further block and checks what submitting that
// block does to the tip, the logged lines and the signature caches. The first two tests share
// spends(), which signs six inputs across three transactions and can damage one of them. Each test
// ends by calling expect_replay_matches on the chain, after rejected blocks as well as connected
// ones.
constexpr Amount kValue = 100'000'000;

// Transactions of 2, 3 and 1 inputs over six funded coins; `bad` (when below 6) breaks that input's
// signature.
std::vector<Transaction> spends(Env& e, const std::vector<Funded>& coins, size_t bad) {
  // Inputs are numbered across the whole block, not per transaction: 0-1, 2-4 and 5. The caller
  // must pass at least six coins.
  const std::vector<std::vector<Funded>> groups{{coins[0], coins[1]}, {coins[2], coins[3], coins[4]}, {coins[5]}};
  std::vector<Transaction> txs;
  size_t n = 0;
  for (const auto& group : groups) {
    // Each transaction leaves 1,000 as its fee; with two inputs the output is 200,000,000 - 1,000
    // = 199,999,000.
    Transaction tx = e.b.spend(group, {anyone(kValue * group.size() - 1'000)});
    for (Witness& w : tx.witnesses) {
      // The flip comes after signing, so the signature no longer fits its message. n only reaches
      // 5, so a `bad` of 6 leaves every signature intact.
      if (n++ == bad) w.signature[7] ^= 0x40;
    }
    txs.push_back(std::move(tx));
  }
  return txs;
}

TEST(ChainConnectSignaturesTest, PoolsOfOneAndEightAgree) {
  // 6 is the valid block; 0 is the block's first input, 4 the last of the middle transaction, 5
  // the lone input of the last.
  for (const size_t bad : {size_t{6}, size_t{0}, size_t{4}, size_t{5}}) {
    std::vector<std::string> outcomes;
    for (const unsigned threads : {1u, 8u}) {
      SCOPED_TRACE("bad input " + std::to_string(bad) + ", threads " + std::to_string(threads));
      // Declared before the Env that holds its address, so it is destroyed after it.
      WorkerPool pool(threads);
      Env e(&pool);
      ASSERT_TRUE(e.chain);
      const std::vector<Funded> coins = e.fund_by_block(1, 6, kValue, 3);
      const Hash256 tip = e.chain->tip_hash();
      const Block block = e.next(spends(e, coins, bad));
      auto r = ChainBuilder::submit(*e.chain, block);
      // The block hash differs between runs, so it is cut off: "block " (6) + 64 hex digits + a
      // space = 71 characters.
      outcomes.push_back(r.ok() ? "connected" : r.error().to_string() + " / " + e.b.lines->at(0).substr(71));
      EXPECT_EQ(e.chain->tip_hash(), r.ok() ? block.header.block_hash() : tip);
      ChainBuilder::expect_replay_matches(*e.chain);
    }
    EXPECT_EQ(outcomes[0], outcomes[1]);
    EXPECT_EQ(outcomes[0], bad < 6 ? "invalid: block failed validation / is invalid: bad signature\n" : "connected");
  }
}

TEST(ChainConnectSignaturesTest, EveryInputBadGivesOneLine) {
  Env e;
  ASSERT_TRUE(e.chain);
  const std::vector<Funded> coins = e.fund_by_block(1, 6, kValue, 2);
  std::vector<Transaction> txs = spends(e, coins, 6);
  for (Transaction& tx : txs) {
    for (Witness& w : tx.witnesses) w.signature[3] ^= 1;
  }
  const Block block = e.next(std::move(txs));
  auto r = ChainBuilder::submit(*e.chain, block);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), ChainError::invalid("block failed validation"));
  // Comparing the whole vector makes a second line, from any of the other five bad inputs, fail
  // the test.
  EXPECT_EQ(*e.b.lines, std::vector<std::string>{"block " + block.header.block_hash().to_hex() +
                                                  " is invalid: bad signature\n"});
  ChainBuilder::expect_replay_matches(*e.chain);
}

TEST(ChainConnectSignaturesTest, PoolCheckedTransactionIsNotCheckedAgain) {
  Env e;
  ASSERT_TRUE(e.chain);
  const std::vector<Funded> coins = e.fund_by_block(1, 2, kValue, 4);
  const Transaction pooled = e.b.spend({coins[0]}, {pay_to_key(kValue - 100'000, 5)});
  const Transaction fresh = e.b.spend({coins[1]}, {pay_to_key(kValue - 100'000, 5)});
  auto accepted = e.chain->accept_to_mempool(pooled);
  ASSERT_TRUE(accepted.ok()) << accepted.error().to_string();
  ASSERT_TRUE(e.chain->sig_cache.contains(pooled.wtxid()));
  // Read after the pool accepted its transaction, so that earlier check is not counted in the
  // difference.
  const uint64_t checks = ChainBuilder::signature_checks();
  ChainBuilder::submit_all(*e.chain, {e.next({pooled, fresh})});
  // Only the input of the transaction the pool had not seen was verified.
  EXPECT_EQ(ChainBuilder::signature_checks(), checks + 1);
  // Connecting the block also drops the cache entry, along with the pool's copy.
  EXPECT_FALSE(e.chain->sig_cache.contains(pooled.wtxid()));
  EXPECT_TRUE(e.chain->mempool.empty());
  ChainBuilder::expect_replay_matches(*e.chain);
}

}  // namespace
}  // namespace fenk
