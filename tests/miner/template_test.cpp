// The block template: the pool's choice by fee rate with parents first, finality and the size budget;
// the coinbase (subsidy and fees, data, lock time) across halvings; header version bits of the
// deployments, time and bits; and a template with pool transactions connecting as the next block.
#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <string>
#include <vector>

#include "src/chain.h"
#include "src/chain_checks.h"
#include "src/deploy.h"
#include "src/mempool.h"
#include "tests/chain/chain_fixture.h"
#include "tests/mempool/pool_fixture.h"

namespace fenk {
namespace {

using testing_chain::ChainBuilder;
using testing_pool::confirmed;
using testing_pool::EntryMaker;
using testing_pool::EntrySpec;

using Payout = std::array<uint8_t, Address::kProgramSize>;

// A version-0 program as keys make them: the last four bits are 0.
Payout payout() {
  Payout p{};
  // Consecutive byte values make a shifted or reordered program differ from the expected one.
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(0xA0 + i);
  p.back() &= 0xF0;
  return p;
}

// The order is kept, so comparing the result with an expected list checks the order of the choice
// as well as its members.
std::vector<Hash256> txids(const std::vector<Transaction>& txs) {
  std::vector<Hash256> out;
  for (const Transaction& tx : txs) out.push_back(tx.txid());
  return out;
}

// --- the pool's choice ---------------------------------------------------------------------------------

TEST(SelectForBlock, AChildFollowsItsParentInTheNextPass) {
  // The child has the best rate, but its input is an output of the parent, which must stand
  // earlier in the block. It therefore comes after both lower-rated entries, and the fees add up
  // to 3,000 + 1,000 + 5,000 = 9,000.
  Mempool pool;
  EntryMaker maker;
  const Hash256 other = maker.add(pool, {{confirmed(1)}, 2, 1000, 3'000});  // rate 3,000
  const Hash256 parent = maker.add(pool, {{confirmed(2)}, 2, 1000, 1'000});  // rate 1,000
  const Hash256 child = maker.add(pool, {{OutPoint{parent, 1}}, 2, 1000, 5'000});  // rate 5,000
  const BlockSelection s = pool.select_for_block(10, 1'000);
  EXPECT_EQ(txids(s.txs), (std::vector<Hash256>{other, parent, child}));
  EXPECT_EQ(s.fees, 9'000u);
  EXPECT_EQ(pool.count(), 3u);  // a choice, not a removal
}

TEST(SelectForBlock, EqualRatesGoByTheTxidsStoredBytes) {
  Mempool pool;
  EntryMaker maker;
  std::vector<Hash256> added;
  // Same size and same fee give six equal rates. Different confirmed outpoints give the entries
  // different txids, so the tie-break alone decides the order.
  for (uint32_t i = 0; i < 6; ++i) added.push_back(maker.add(pool, {{confirmed(i)}, 2, 500, 700}));
  std::sort(added.begin(), added.end());  // the stored bytes, not the display text
  EXPECT_EQ(txids(pool.select_for_block(10, 1'000).txs), added);
}

TEST(SelectForBlock, ASmallerCandidateFillsTheBudgetExactly) {
  Mempool pool;
  EntryMaker maker;
  // This entry leaves exactly 1,000 of the budget. The next by rate needs 2,000 and is passed over
  // without ending the search, the third takes the remaining 1,000, and then even an entry of size
  // 1 finds no room. The fees are 40,000,000 + 1,000.
  const Hash256 big = maker.add(pool, {{confirmed(1)}, 2, Mempool::kBlockBudget - 1'000, 40'000'000});
  const Hash256 too_big = maker.add(pool, {{confirmed(2)}, 2, 2'000, 10'000});  // rate 5,000
  const Hash256 fits = maker.add(pool, {{confirmed(3)}, 2, 1'000, 1'000});     // rate 1,000
  const Hash256 no_room = maker.add(pool, {{confirmed(4)}, 2, 1, 0});
  const BlockSelection s = pool.select_for_block(10, 1'000);
  EXPECT_EQ(txids(s.txs), (std::vector<Hash256>{big, fits}));
  EXPECT_EQ(s.fees, 40'001'000u);
  (void)too_big;
  (void)no_room;
}

// Lock times against the height H and the tip's median time M, with final or open sequences.
TEST(SelectForBlock, OnlyFinalTransactionsAreChosen) {
  constexpr uint32_t kHeight = 50;
  constexpr uint64_t kMedian = 1'600'000'000;
  struct Case {
    const char* name;
    uint32_t lock_time;
    uint32_t sequence;
    bool chosen;
  };
  // A lock time below the threshold is read as a height and from the threshold on as a time, and
  // both comparisons are strict: 49 is final for block 50, while 50 is not. The value just under
  // the threshold is thus a height far beyond 50, and the threshold itself a time already past. A
  // final sequence on the only input switches the lock off.
  const std::vector<Case> cases = {
      {"no lock time, open sequence", 0, 0, true},
      {"height H - 1", kHeight - 1, 0, true},
      {"height H", kHeight, 0, false},
      {"height H, final sequence", kHeight, TxIn::kSequenceFinal, true},
      {"last height lock", chain::kLockTimeThreshold - 1, 0, false},
      {"first time lock", chain::kLockTimeThreshold, 0, true},
      {"time M - 1", static_cast<uint32_t>(kMedian - 1), 0, true},
      {"time M", static_cast<uint32_t>(kMedian), 0, false},
      {"time M, final sequence", static_cast<uint32_t>(kMedian), TxIn::kSequenceFinal, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mempool pool;
    EntryMaker maker;
    MempoolEntry e = maker.make({{confirmed(1)}, 2, 1000, 1000});
    e.tx.lock_time = c.lock_time;
    e.tx.inputs[0].sequence = c.sequence;
    // The txid covers the lock time and the sequence, so it is computed after both edits, and
    // before the move that empties the entry.
    const Hash256 txid = e.tx.txid();
    pool.insert(txid, std::move(e));
    const BlockSelection s = pool.select_for_block(kHeight, kMedian);
    EXPECT_EQ(s.txs.size(), c.chosen ? 1u : 0u);
    // An entry that is not final yet is only passed over; it stays in the pool for a later block.
    EXPECT_TRUE(pool.contains(txid));
  }
}

TEST(SelectForBlock, AChildOfAnUnchosenParentStaysOut) {
  Mempool pool;
  EntryMaker maker;
  MempoolEntry locked = maker.make({{confirmed(1)}, 2, 1000, 1000});
  // With the sequence at 0 the lock counts. 20 < 20 fails for block 20, so the parent is not final
  // there, but 20 < 21 holds for block 21.
  locked.tx.lock_time = 20;
  locked.tx.inputs[0].sequence = 0;
  const Hash256 parent = locked.tx.txid();
  pool.insert(parent, std::move(locked));
  // Its rate of 9,000 is the best in the pool, yet at height 20 it can't be chosen, since its
  // parent is not in the block.
  maker.add(pool, {{OutPoint{parent, 0}}, 2, 1000, 9000});
  const Hash256 alone = maker.add(pool, {{confirmed(2), confirmed(3)}, 2, 1000, 10});
  // The lock is a height, so a median time of 0 has no influence on either result.
  EXPECT_EQ(txids(pool.select_for_block(20, 0).txs), (std::vector<Hash256>{alone}));
  EXPECT_EQ(pool.select_for_block(21, 0).txs.size(), 3u);
}

// --- the template ------------------------------------------------------------------------------------------

const Bytes& coinbase_data() {
  // The text is written out here and not read from the code under test, so a change of the
  // template's text has to be made here too.
  static const Bytes data = [] {
    const std::string text = "fenk 0.5.9";
    return Bytes(text.begin(), text.end());
  }();
  return data;
}

TEST(BlockTemplate, AnEmptyPoolGivesTheBareSubsidyOnTheTip) {
  ChainBuilder b;
  b.use_fixture();
  auto chain = b.open();
  ASSERT_TRUE(chain);
  // Heights count from 0, so the number of active blocks is the height of the block that comes
  // next.
  const uint32_t height = static_cast<uint32_t>(chain->active().size());
  const Block block = chain->block_template(payout());
  ASSERT_EQ(block.transactions.size(), 1u);
  const Transaction& cb = block.transactions[0];
  EXPECT_TRUE(cb.is_coinbase());
  EXPECT_EQ(cb.version, 1u);
  EXPECT_EQ(cb.inputs[0].sequence, TxIn::kSequenceFinal);
  ASSERT_EQ(cb.outputs.size(), 1u);
  const Payout to = payout();
  // Comparing the whole output checks value, version and program together; with no pool
  // transactions the value is the subsidy without fees.
  EXPECT_EQ(cb.outputs[0], (TxOut{b.params.block_subsidy(height), 0, Bytes(to.begin(), to.end())}));
  ASSERT_EQ(cb.witnesses.size(), 1u);
  EXPECT_TRUE(cb.witnesses[0].public_key.empty());
  EXPECT_EQ(cb.witnesses[0].signature, coinbase_data());
  // The height in the lock time gives coinbases of different heights different txids, even when
  // payout and value are the same.
  EXPECT_EQ(cb.lock_time, height);
  EXPECT_TRUE(chain::check_block(block, height).ok());

  EXPECT_EQ(block.header.prev, chain->tip_hash());
  EXPECT_EQ(block.header.merkle_root, types::merkle_root(block.transactions));
  EXPECT_EQ(block.header.bits, chain->next_bits());
  EXPECT_EQ(block.header.nonce, 0u);
  // This holds because the fixture's clock is later than the median time past; the next test
  // covers a clock that is not.
  EXPECT_EQ(block.header.time, b.clock->unix_seconds());
}

TEST(BlockTemplate, TheTimeIsAfterTheMedianTimePast) {
  ChainBuilder b;
  b.use_fixture();
  auto chain = b.open();
  ASSERT_TRUE(chain);
  const uint64_t median = chain::median_time(chain->recent_times(chain->tip_hash()));
  // A block's time must be greater than the median. Clocks of 0, median and median + 1 all give
  // median + 1, and median + 2 is the first value here that is used unchanged above that floor.
  for (const uint64_t now : {uint64_t{0}, median, median + 1, median + 2}) {
    SCOPED_TRACE(now);
    b.clock->set_unix(now);
    EXPECT_EQ(chain->block_template(payout()).header.time, std::max(now, median + 1));
  }
}

// The subsidy by height H and halving interval; at quotient 64 the coinbase pays the fees alone.
TEST(BlockTemplate, TheSubsidyHalvesAndEnds) {
  struct Case {
    uint32_t halving_interval;
    uint32_t height;  // of the new block
    Amount subsidy;
  };
  // The number of halvings is (height - 1) / interval: with 150, block 150 still has 0 halvings
  // and block 151 has 1. With an interval of 1, block 32 has 31 halvings and 2,500,000,000 >> 31
  // leaves 1. Block 64 has 63 and pays 0. Block 65 has 64, where shifting a 64-bit value would be
  // undefined, so the subsidy must be 0 without such a shift.
  const std::vector<Case> cases = {
      {150, 1, 2'500'000'000},  {150, 150, 2'500'000'000}, {150, 151, 1'250'000'000},
      {150, 301, 625'000'000},  {1, 2, 1'250'000'000},    {1, 32, 1},
      {1, 64, 0},               {1, 65, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.halving_interval) + " / " + std::to_string(c.height));
    Params p = Params::regtest();
    p.halving_interval = c.halving_interval;
    ChainBuilder b(ChainBuilder::Where::Memory, p);
    auto chain = b.open();
    ASSERT_TRUE(chain);
    // The template takes the new block's height from the length of the active chain, so setting
    // the length is enough to reach a height; the lock time below confirms it.
    ChainBuilder::set_active_length(*chain, c.height);
    EntryMaker maker;
    // The fee of 777 keeps the coinbase value above zero when the subsidy has ended, and shows
    // that fees are added at each height.
    maker.add(chain->mempool, {{testing_pool::confirmed(1)}, 2, 1000, 777});
    const Block block = chain->block_template(payout());
    EXPECT_EQ(block.transactions[0].lock_time, c.height);
    EXPECT_EQ(block.transactions[0].outputs[0].value, c.subsidy + 777);
    // The table also pins block_subsidy itself, which the other template tests use to work out
    // their expected values.
    EXPECT_EQ(c.subsidy, p.block_subsidy(c.height));
  }
}

// The version has the bit of every deployment started or locked in for the block after the tip.
TEST(BlockTemplate, VersionBitsFollowTheDeploymentStates) {
  constexpr uint32_t kBase = 0x2000'0000;
  struct Case {
    const char* name;
    uint64_t timeout;
    uint32_t signalling;  // headers signalling bit 3 first, then plain ones
    uint32_t plain;
    DeploymentState state;
  };
  // The 39 and 59 signalling headers differ by the 20 that take the deployment from locked in to
  // active. A timeout of 1 lets it fail after 45 headers without the bit.
  const std::vector<Case> cases = {
      {"defined", std::numeric_limits<uint64_t>::max(), 0, 0, DeploymentState::Defined},
      {"started", std::numeric_limits<uint64_t>::max(), 0, 25, DeploymentState::Started},
      {"locked in", std::numeric_limits<uint64_t>::max(), 39, 0, DeploymentState::LockedIn},
      {"active", std::numeric_limits<uint64_t>::max(), 59, 0, DeploymentState::Active},
      {"failed", 1, 0, 45, DeploymentState::Failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Params p = Params::regtest();
    // The second deployment starts and times out at 0, so it must not signal. If its bit 9 were
    // set, the exact comparison of the version below would fail.
    p.deployments = {Deployment{"three", 0, c.timeout, 3}, Deployment{"never", 0, 0, 9}};
    ChainBuilder b(ChainBuilder::Where::Memory, p);
    auto chain = b.open();
    ASSERT_TRUE(chain);
    testing_chain::HeaderMaker headers(*chain, chain->tip_hash());
    std::vector<BlockHeader> list;
    for (uint32_t i = 0; i < c.signalling; ++i) list.push_back(headers.next(0, kBase | (1u << 3)));
    for (uint32_t i = 0; i < c.plain; ++i) list.push_back(headers.next());
    // The defined case adds no headers and stays on the opened chain's tip. In the others the
    // accepted headers must also be activated, because the state and the template are both read
    // from the tip.
    if (!list.empty()) {
      ASSERT_TRUE(chain->accept_headers(list).ok());
      testing_chain::activate(*chain, headers.last_hash());
    }
    // The state is asserted first, so a row whose header counts no longer reach its state fails
    // here and not as a puzzling version.
    ASSERT_EQ(deploy::deployment_state(*chain, p.deployments[0], chain->tip_hash()), c.state);
    ASSERT_NE(deploy::deployment_state(*chain, p.deployments[1], chain->tip_hash()), DeploymentState::Started);
    // Started and locked in give 0x20000000 | 0x8 = 0x20000008. Defined, active and failed leave
    // the base version alone.
    const bool signals = c.state == DeploymentState::Started || c.state == DeploymentState::LockedIn;
    EXPECT_EQ(chain->block_template(payout()).header.version, signals ? (kBase | (1u << 3)) : kBase);
  }
}

// A template over a parent and its richer child, both accepted by the pool, connects as the next block
// and pays the subsidy and both fees.
TEST(BlockTemplate, PoolTransactionsConnect) {
  ChainBuilder b;
  b.use_fixture();
  auto chain = b.open();
  ASSERT_TRUE(chain);
  const auto coin = b.fund(*chain, 5'000'000, 1);
  // The parent pays 5,000,000 - 4,900,000 = 100,000 and the child 4,900,000 - 4,000,000 = 900,000,
  // which makes the 1,000,000 of fees expected in the coinbase.
  const Transaction parent = b.spend({coin}, {testing_chain::pay_to_key(4'900'000, 2)});
  ASSERT_TRUE(chain->accept_to_mempool(parent).ok());
  const Transaction child =
      b.spend({ChainBuilder::output_of(parent, 0, 2)}, {testing_chain::pay_to_key(4'000'000, 3)});
  // The parent has to be accepted first, since the child spends an output that exists only in the
  // pool.
  ASSERT_TRUE(chain->accept_to_mempool(child).ok());

  // The height is read before the submission, which lengthens the active chain by one.
  const uint32_t height = static_cast<uint32_t>(chain->active().size());
  const Block block = chain->block_template(payout());
  ASSERT_EQ(block.transactions.size(), 3u);
  EXPECT_EQ(block.transactions[1], parent);
  EXPECT_EQ(block.transactions[2], child);
  EXPECT_EQ(block.transactions[0].outputs[0].value, b.params.block_subsidy(height) + 1'000'000);

  auto r = ChainBuilder::submit(*chain, block);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_TRUE(*r);
  // The submitted block must become the tip, and connecting it must take both of its transactions
  // out of the pool.
  EXPECT_EQ(chain->tip_hash(), block.header.block_hash());
  EXPECT_TRUE(chain->mempool.empty());
}

}  // namespace
}  // namespace fenk
