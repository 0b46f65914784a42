// Chain activation and block acceptance: steps and their durability, every connection rule with its
// text, block acceptance's own refusals, and coin statistics.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/chain/activation_fixture.h"

namespace fenk {
namespace {

using testing_chain::anyone;
using testing_chain::ChainBuilder;
using Env = testing_chain::FixtureChain;
using testing_chain::pay_to_key;
using namespace header_status;

// What a fixture coinbase pays, in base units. The rule cases use it as the exact value of the
// coin they spend, so one unit more is already too much.
constexpr Amount kSubsidy = 2'500'000'000;

// Adds the condition as 0 or 1 per record. The ok flag is not looked at, so a failed commit would
// be counted too.
size_t activation_steps(const CommitLog& log, tolv::Durability durability) {
  size_t n = 0;
  for (const CommitRecord& r : log.records) n += r.kind == CommitKind::ActivationStep && r.durability == durability;
  return n;
}

// Forty linked blocks need three steps, of 16, 16 and 8. The first two stop short of the best
// header and stay unflushed; the third reaches it and is committed with Immediate durability.
TEST(ChainActivateTest, FortyBlocksConnectInStepsOfSixteen) {
  ChainBuilder b;
  auto chain = b.open();
  ASSERT_TRUE(chain);
  const std::vector<Block> blocks = b.blocks_on(*chain, b.params.genesis_hash).take(40);
  std::vector<BlockHeader> headers;
  for (const Block& block : blocks) headers.push_back(block.header);
  ASSERT_TRUE(chain->accept_headers(headers).ok());
  // Data from the top down waits for its parents; the first block links all forty.
  for (size_t i = blocks.size(); i-- > 1;) {
    // i runs from 39 down to 1, which holds blocks[0] back. A result of false means that the data
    // was stored but the block did not become part of the active chain.
    auto r = chain->process_block(blocks[i]);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_FALSE(*r);
  }
  // Drops the records of the 39 stored blocks, so that the log compared below covers the last
  // process_block call alone: one data commit and its three steps.
  b.log->records.clear();
  auto r = chain->process_block(blocks[0]);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_TRUE(*r);
  EXPECT_EQ(chain->tip_hash(), blocks.back().header.block_hash());
  const std::vector<CommitRecord> expected{
      {CommitKind::BlockData, tolv::Durability::None, true},
      {CommitKind::ActivationStep, tolv::Durability::None, true},
      {CommitKind::ActivationStep, tolv::Durability::None, true},
      {CommitKind::ActivationStep, tolv::Durability::Immediate, true},
  };
  EXPECT_EQ(b.log->records, expected);
  // The Immediate step at the end also covers the two unflushed ones before it, so the count is
  // back at zero.
  EXPECT_EQ(chain->non_durable_commits(), 0u);
  EXPECT_TRUE(chain->candidates().empty());
  ChainBuilder::expect_replay_matches(*chain);
  // The open activates nothing more and finds the same state.
  chain.reset();
  chain = b.open();
  ASSERT_TRUE(chain);
  EXPECT_EQ(chain->tip_hash(), blocks.back().header.block_hash());
  ChainBuilder::expect_replay_matches(*chain);
}

TEST(ChainActivateTest, DurabilityOfStepsFromTheCommitLog) {
  // 250 headers first, then the blocks one by one: unflushed steps until the 101st in a row, and the
  // step that reaches the best header.
  ChainBuilder b;
  auto chain = b.open();
  ASSERT_TRUE(chain);
  const std::vector<Block> blocks = b.blocks_on(*chain, b.params.genesis_hash).take(250);
  std::vector<BlockHeader> headers;
  for (const Block& block : blocks) headers.push_back(block.header);
  // With all 250 headers known up front, a step that connects one block stays short of the best
  // header until the last, so the limit on unflushed steps in a row is what forces the earlier
  // flushes.
  ASSERT_TRUE(chain->accept_headers(headers).ok());
  b.log->records.clear();
  for (const Block& block : blocks) {
    auto r = chain->process_block(block);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    ASSERT_TRUE(*r);
  }
  std::vector<size_t> durable_steps;
  size_t step = 0;
  for (const CommitRecord& rec : b.log->records) {
    // Data commits are skipped, so that step numbers activation steps from 1 and the list below
    // can be read as block numbers.
    if (rec.kind != CommitKind::ActivationStep) continue;
    ++step;
    if (rec.durability == tolv::Durability::Immediate) durable_steps.push_back(step);
  }
  EXPECT_EQ(step, 250u);
  // Steps 1 to 100 are unflushed and 101 is flushed, which restarts the count; 102 to 201 are
  // unflushed and 202 is flushed. Then 48 blocks follow, and 250 is flushed because it reaches the
  // best header, not because of the count.
  EXPECT_EQ(durable_steps, (std::vector<size_t>{101, 202, 250}));
  ChainBuilder::expect_replay_matches(*chain);

  // Following the tip block by block: every step reaches the best header and is flushed.
  b.log->records.clear();
  ChainBuilder::BlockMaker maker = b.blocks_on(*chain, chain->tip_hash());
  // Each block is made and submitted before the next one exists, so its header is the best one
  // known when its step commits.
  for (int i = 0; i < 5; ++i) ChainBuilder::submit_all(*chain, {maker.next()});
  EXPECT_EQ(activation_steps(*b.log, tolv::Durability::Immediate), 5u);
  EXPECT_EQ(activation_steps(*b.log, tolv::Durability::None), 0u);
  ChainBuilder::expect_replay_matches(*chain);
}

// One connection rule: the block's transactions (made against the fixture) and the text of the failure,
// or none when the block connects.
struct RuleCase {
  std::string name;
  // Called with the chain that the case will run on, since the coins to spend and the median time
  // are read from it.
  std::function<std::vector<Transaction>(Env&)> txs;
  // The reason alone, as it stands between "is invalid: " and the line end in the logged line.
  std::optional<std::string> failure;
  // Applied to the finished block, after its coinbase was built; the caller then renews the merkle
  // root. Null leaves the coinbase as made.
  std::function<void(Transaction& coinbase)> change_coinbase = nullptr;
};

// Limits are tried from both sides, so that an off-by-one in either direction fails a case. The
// lambdas capture by copy because they run after this function has returned, when spend and h no
// longer exist. Lock time 500,000,000 must connect: read as a height it would lie far in the
// future, read as a time it is long past.
std::vector<RuleCase> rule_cases() {
  // Spends the coinbase of the block at height into one output. The default sequence is the final
  // one, which switches the lock time off, so a case that tests a lock time passes 0 instead.
  const auto spend = [](Env& e, uint32_t height, Amount out, uint32_t lock_time = 0, uint32_t sequence = 0xFFFFFFFF) {
    Transaction tx = ChainBuilder::spend_unsigned({e.coinbase_out(height)}, {anyone(out)}, lock_time);
    tx.inputs[0].sequence = sequence;
    return tx;
  };
  // With the 101-block fixture this is 102. A lock time of 101 is final and 102 is not. The
  // coinbase of height 2 is 100 blocks deep and mature, that of height 3 is 99 deep and not.
  const uint32_t h = ChainBuilder::kFixtureBlocks + 1;  // the height of the block under test
  return {
      {"lock time one below the height", [=](Env& e) { return std::vector{spend(e, 1, 100, h - 1, 0)}; }, {}},
      {"lock time at the height", [=](Env& e) { return std::vector{spend(e, 1, 100, h, 0)}; },
       "transaction is not final"},
      {"lock time at the height, final sequences", [=](Env& e) { return std::vector{spend(e, 1, 100, h)}; }, {}},
      {"time lock at the median time past",
       [=](Env& e) {
         // Taken at the tip, the parent of the block under test. A time lock has to lie below this
         // value; being equal is not enough.
         const uint64_t mtp = chain::median_time(e.chain->recent_times(e.chain->tip_hash()));
         return std::vector{spend(e, 1, 100, static_cast<uint32_t>(mtp), 0)};
       },
       "transaction is not final"},
      {"time lock one below the median time past",
       [=](Env& e) {
         const uint64_t mtp = chain::median_time(e.chain->recent_times(e.chain->tip_hash()));
         return std::vector{spend(e, 1, 100, static_cast<uint32_t>(mtp - 1), 0)};
       },
       {}},
      {"lock time 500,000,000 is a time", [=](Env& e) { return std::vector{spend(e, 1, 100, 500'000'000, 0)}; },
       {}},
      {"missing coin",
       [](Env&) { return std::vector{ChainBuilder::spend_unsigned({OutPoint{Hash256{}, 7}}, {anyone(1)})}; },
       "spends a missing or already spent coin"},
      {"two spends of one coin",
       [=](Env& e) { return std::vector{spend(e, 1, 100), spend(e, 1, 200)}; },
       "spends a missing or already spent coin"},
      {"spends an earlier transaction of the block",
       [=](Env& e) {
         // c takes 900 of the 1000 that a creates, so it can connect only if a's outputs are
         // available to later transactions of the same block.
         Transaction a = spend(e, 1, 1000);
         Transaction c = ChainBuilder::spend_unsigned({OutPoint{a.txid(), 0}}, {anyone(900)});
         return std::vector{a, c};
       },
       {}},
      {"spends a later transaction of the block",
       [=](Env& e) {
         // The same pair in the other order: when c is checked, a's output does not exist yet.
         Transaction a = spend(e, 1, 1000);
         Transaction c = ChainBuilder::spend_unsigned({OutPoint{a.txid(), 0}}, {anyone(900)});
         return std::vector{c, a};
       },
       "spends a missing or already spent coin"},
      {"mature coinbase", [=](Env& e) { return std::vector{spend(e, 2, 100)}; }, {}},
      {"immature coinbase", [=](Env& e) { return std::vector{spend(e, 3, 100)}; }, "spends an immature coinbase"},
      {"all of its inputs", [=](Env& e) { return std::vector{spend(e, 1, kSubsidy)}; }, {}},
      {"more than its inputs", [=](Env& e) { return std::vector{spend(e, 1, kSubsidy + 1)}; },
       "spends more than its inputs"},
      {"coinbase one unit too much", [=](Env& e) { return std::vector{spend(e, 1, 100)}; }, "coinbase pays too much",
       [](Transaction& cb) { cb.outputs[0].value += 1; }},
      {"coinbase one unit short", [=](Env& e) { return std::vector{spend(e, 1, 100)}; }, {},
       [](Transaction& cb) { cb.outputs[0].value -= 1; }},
  };
}

TEST(ChainActivateTest, ConnectionRules) {
  for (const RuleCase& c : rule_cases()) {
    SCOPED_TRACE(c.name);
    Env e;
    ASSERT_TRUE(e.chain);
    const Hash256 tip = e.chain->tip_hash();
    Block block = e.next(c.txs(e));
    if (c.change_coinbase) {
      c.change_coinbase(block.transactions[0]);
      // The header must commit to the changed coinbase, or the block would be refused for its
      // merkle root before a connection rule is reached. The root is part of the header, so the
      // hash is taken after this.
      block.header.merkle_root = types::merkle_root(block.transactions);
    }
    const Hash256 hash = block.header.block_hash();
    auto r = ChainBuilder::submit(*e.chain, block);
    if (c.failure) {
      ASSERT_FALSE(r.ok());
      // The caller gets one general error for the failed rules; the specific reason goes to the
      // logged line.
      EXPECT_EQ(r.error(), ChainError::invalid("block failed validation"));
      EXPECT_EQ(*e.b.lines, std::vector<std::string>{"block " + hash.to_hex() + " is invalid: " + *c.failure + "\n"});
      EXPECT_TRUE(e.chain->is_invalid(hash));
      // A block that fails to connect keeps its data: the DATA bit stays set and the block can
      // still be read, while the invalid mark keeps it off the active chain.
      EXPECT_NE(e.chain->header_entry(hash)->status & DATA, 0);
      EXPECT_TRUE(*e.chain->read_block(hash));
      EXPECT_EQ(e.chain->tip_hash(), tip);
      auto again = e.chain->process_block(block);
      EXPECT_EQ(again.error(), ChainError::invalid("block is known to be invalid"));
    } else {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_TRUE(*r);
      EXPECT_EQ(e.chain->tip_hash(), hash);
      EXPECT_TRUE(e.b.lines->empty());
    }
    // Runs after failures too, where it shows that a refused block left no partial changes to the
    // coins.
    ChainBuilder::expect_replay_matches(*e.chain);
  }
}

// Both siblings have equal work, and the two orders are opposed on purpose: a's header is indexed
// first, b's data arrives first. A tie broken by data arrival would choose b.
TEST(ChainActivateTest, EqualWorkGoesToTheCandidateIndexedFirst) {
  Env e;
  ASSERT_TRUE(e.chain);
  const Block parent = e.next();
  ASSERT_TRUE(e.chain->accept_headers({parent.header}).ok());
  const Block a = e.b.make_block(*e.chain, parent.header.block_hash());
  const Block b = e.b.make_block(*e.chain, parent.header.block_hash());
  ASSERT_TRUE(e.chain->accept_headers({a.header}).ok());
  ASSERT_TRUE(e.chain->accept_headers({b.header}).ok());
  // The later sibling's data comes first; both wait for their parent and link together.
  ASSERT_TRUE(e.chain->process_block(b).ok());
  ASSERT_TRUE(e.chain->process_block(a).ok());
  // Delivered last, so that both siblings become connectable at the same moment. With the parent
  // in place earlier, b would already be the tip when a arrived, and the tie would not be tested.
  ASSERT_TRUE(e.chain->process_block(parent).ok());
  EXPECT_EQ(e.chain->tip_hash(), a.header.block_hash());
  ChainBuilder::expect_replay_matches(*e.chain);
}

TEST(ChainActivateTest, DoubleSpendAcrossBlocks) {
  Env e;
  ASSERT_TRUE(e.chain);
  const OutPoint x = e.coinbase_out(1);
  // This spend is committed in a block of its own, so the second one must be caught by the stored
  // coins, not by what the same block has already spent.
  ChainBuilder::submit_all(*e.chain, {e.next({ChainBuilder::spend_unsigned({x}, {anyone(5)})})});
  const Hash256 tip = e.chain->tip_hash();
  const Block again = e.next({ChainBuilder::spend_unsigned({x}, {anyone(6)})});
  auto r = ChainBuilder::submit(*e.chain, again);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), ChainError::invalid("block failed validation"));
  EXPECT_EQ(*e.b.lines, std::vector<std::string>{"block " + again.header.block_hash().to_hex() +
                                                  " is invalid: spends a missing or already spent coin\n"});
  EXPECT_TRUE(e.chain->is_invalid(again.header.block_hash()));
  EXPECT_EQ(e.chain->tip_hash(), tip);
  ChainBuilder::expect_replay_matches(*e.chain);
}

TEST(ChainActivateTest, FeesOutOfRange) {
  // Coins of 6 × 10^14 units each can only be placed directly; two fees of that size overflow the sum.
  Env e;
  ASSERT_TRUE(e.chain);
  std::vector<OutPoint> big;
  std::vector<std::pair<OutPoint, Bytes>> rows;
  for (uint8_t i = 0; i < 2; ++i) {
    OutPoint o{Hash256{}, i};
    o.txid.bytes[0] = 0xB1;
    big.push_back(o);
    // Each coin is spent into an output of 1, which leaves a fee of 599,999,999,999,999. The two
    // fees add up to 1,199,999,999,999,998, and the sum is refused.
    rows.emplace_back(o, Coin{anyone(600'000'000'000'000), 1, false}.to_bytes());
  }
  ChainBuilder::put_coin_rows(*e.chain, rows);
  Block block = e.next({ChainBuilder::spend_unsigned({big[0]}, {anyone(1)}),
                        ChainBuilder::spend_unsigned({big[1]}, {anyone(1)})});
  // The coinbase cannot claim such fees (its output would break the money limit).
  block.transactions[0].outputs[0].value = kSubsidy;
  block.header.merkle_root = types::merkle_root(block.transactions);
  auto r = ChainBuilder::submit(*e.chain, block);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(*e.b.lines, std::vector<std::string>{"block " + block.header.block_hash().to_hex() +
                                                  " is invalid: fees out of range\n"});
  // The step left nothing: both coins are still there.
  for (const OutPoint& o : big) EXPECT_TRUE(*e.chain->read_coin(o));
}

TEST(ChainBlockTest, AcceptanceRefusals) {
  Env e;
  ASSERT_TRUE(e.chain);
  const Block block = e.next();
  // The parent is the tip, yet the block is refused, because its own header was not accepted
  // first. Nothing is stored for it.
  EXPECT_EQ(e.chain->process_block(block).error(), ChainError::unknown_parent());
  EXPECT_FALSE(*e.chain->read_block(block.header.block_hash()));
  ASSERT_TRUE(e.chain->accept_headers({block.header}).ok());

  Block altered = block;
  // The header, and so the block hash, stays the same while the merkle root no longer matches.
  // Such a mismatch must not mark the hash invalid, or one damaged copy would shut out the good
  // block, which is accepted just below.
  altered.transactions[0].witnesses[0].signature[9] ^= 1;
  EXPECT_EQ(e.chain->process_block(altered).error(), ChainError::invalid("merkle root mismatch"));
  EXPECT_FALSE(e.chain->is_invalid(block.header.block_hash()));
  auto r = e.chain->process_block(block);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_TRUE(*r);
  EXPECT_EQ(e.chain->process_block(block).error(), ChainError::already_known());

  // Two coinbases: refused and marked; its child's header is refused, a child offered anyway too.
  Block two = e.next();
  two.transactions.push_back(two.transactions[0]);
  two.header.merkle_root = types::merkle_root(two.transactions);
  // Builds a new header on the tip around the new merkle root, so that the block gets past the
  // header and root checks and fails on its second coinbase.
  two.header = testing_chain::HeaderMaker(*e.chain, e.chain->tip_hash()).next(0, testing_chain::kVersion, 0,
                                                                                &two.header.merkle_root);
  ASSERT_TRUE(e.chain->accept_headers({two.header}).ok());
  const Block child = e.b.make_block(*e.chain, two.header.block_hash());
  // Accepted while its parent is not yet marked; once the parent is refused, the child's data is
  // turned away as well.
  ASSERT_TRUE(e.chain->accept_headers({child.header}).ok());
  EXPECT_EQ(e.chain->process_block(two).error(), ChainError::invalid("more than one coinbase"));
  EXPECT_TRUE(e.chain->is_invalid(two.header.block_hash()));
  EXPECT_EQ(e.chain->process_block(two).error(), ChainError::invalid("block is known to be invalid"));
  EXPECT_EQ(e.chain->process_block(child).error(), ChainError::invalid("block is known to be invalid"));
  // These refusals come from process_block's checks before activation, and the "is invalid" line
  // is written for blocks that fail to connect.
  EXPECT_TRUE(e.b.lines->empty());
  ChainBuilder::expect_replay_matches(*e.chain);
}

TEST(ChainBlockTest, OnTimeIsDecidedAtStorage) {
  // The limit is strict: 7,199 seconds late still counts as on time, 7,200 does not.
  for (const uint64_t delay : {uint64_t{0}, uint64_t{7'199}, uint64_t{7'200}}) {
    SCOPED_TRACE(delay);
    Env e;
    ASSERT_TRUE(e.chain);
    const uint64_t time = e.chain->tip_entry().header.time + 600;
    const Block block = e.next({}, time);
    // Set after the block is built and before it is submitted, so that its age at storage is
    // exactly delay.
    e.b.clock->set_unix(time + delay);
    ASSERT_TRUE(ChainBuilder::submit(*e.chain, block).ok());
    const HeaderStatus status = e.chain->header_entry(block.header.block_hash())->status;
    EXPECT_EQ(status, delay < 7'200 ? (DATA | ON_TIME) : DATA);
    // The stored row carries the same status.
    e.chain.reset();
    e.chain = e.b.open();
    ASSERT_TRUE(e.chain);
    EXPECT_EQ(e.chain->header_entry(block.header.block_hash())->status, status);
  }
  // A block dated ahead of the clock is on time.
  Env e;
  ASSERT_TRUE(e.chain);
  const uint64_t time = e.chain->tip_entry().header.time + 600;
  // The clock is 100 seconds behind the block. Unsigned, clock minus block time would wrap to a
  // huge delay, so this case needs an answer of its own: on time.
  e.b.clock->set_unix(time - 100);
  const Block block = e.next({}, time);
  ASSERT_TRUE(ChainBuilder::submit(*e.chain, block).ok());
  EXPECT_EQ(e.chain->header_entry(block.header.block_hash())->status, DATA | ON_TIME);
}

TEST(ChainStatsTest, CountAndTotal) {
  {
    ChainBuilder b;
    auto chain = b.open();
    ASSERT_TRUE(chain);
    auto stats = chain->coin_stats();
    ASSERT_TRUE(stats.ok());
    EXPECT_EQ(*stats, (std::pair<uint64_t, Amount>(0, 0)));
  }
  Env e;
  ASSERT_TRUE(e.chain);
  auto stats = e.chain->coin_stats();
  ASSERT_TRUE(stats.ok());
  // One unspent coinbase per fixture block: 101 coins of 2,500,000,000 make 252,500,000,000.
  EXPECT_EQ(*stats, (std::pair<uint64_t, Amount>(ChainBuilder::kFixtureBlocks, ChainBuilder::kFixtureBlocks * kSubsidy)));

  // Untrusted rows: values whose total passes 64 bits, and a row that does not decode.
  OutPoint a{Hash256{}, 0};
  a.txid.bytes[0] = 0xA1;
  OutPoint b2 = a;
  b2.index = 1;
  // 2^63 + 2^63 is 2^64, which wraps to 0 in 64 bits, so the overflow has to be detected while
  // adding and cannot be seen in the result.
  ChainBuilder::put_coin_rows(*e.chain, {{a, Coin{anyone(uint64_t{1} << 63), 1, false}.to_bytes()},
                                         {b2, Coin{anyone(uint64_t{1} << 63), 1, false}.to_bytes()}});
  EXPECT_EQ(e.chain->coin_stats().error().to_string(), "database error: coin total out of range");
  // Replaces the row of a. The other large coin alone no longer overflows the total, so the error
  // that comes back is the one for the undecodable row.
  ChainBuilder::put_coin_rows(*e.chain, {{a, Bytes{1, 2, 3}}});
  EXPECT_EQ(e.chain->coin_stats().error().to_string(), "database error: decode error: unexpected end of data");
}

}  // namespace
}  // namespace fenk
