// Power loss while the chain follows a script with reorganisations: whatever the disk kept opens, agrees
// with a replay of its active chain, and holds at least the last tip that was made durable.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tests/chain/activation_fixture.h"

namespace fenk {
namespace {

using testing_chain::anyone;
using testing_chain::ChainBuilder;
using Env = testing_chain::FixtureChain;

// The blocks of the script, in delivery order: a main branch, a side branch that overtakes it, the
// main branch extended to win back, and a double spend on top.
std::vector<Block> script(Env& e) {
  const Hash256 fork = e.chain->tip_hash();
  std::vector<Block> out;
  ChainBuilder::BlockMaker main = e.b.blocks_on(*e.chain, fork);
  OutPoint last = e.coinbase_out(1);
  std::vector<Block> main_blocks;
  std::optional<ChainBuilder::BlockMaker> side;  // continues from the third main block
  for (int i = 0; i < 10; ++i) {
    if (i == 3) side = main;
    const Transaction tx = ChainBuilder::spend_unsigned({last}, {anyone(2'000'000'000 - 1'000 * i), anyone(3)});
    last = OutPoint{tx.txid(), 0};
    main_blocks.push_back(main.next({tx}));
  }
  out.insert(out.end(), main_blocks.begin(), main_blocks.begin() + 6);
  OutPoint side_last = e.coinbase_out(2);
  for (int i = 0; i < 5; ++i) {
    const Transaction tx = ChainBuilder::spend_unsigned({side_last}, {anyone(1'000'000'000 - 1'000 * i)});
    side_last = OutPoint{tx.txid(), 0};
    out.push_back(side->next({tx}));
  }
  out.insert(out.end(), main_blocks.begin() + 6, main_blocks.end());
  out.push_back(main.next({ChainBuilder::spend_unsigned({e.coinbase_out(1)}, {anyone(1)})}));
  return out;
}

uint64_t disk_calls(const tolv::testing::MemDisk& disk) {
  std::lock_guard<std::mutex> g(disk.mutex);
  return disk.calls;
}

TEST(ChainCrashTest, PowerLossAtAnyCallDuringActivation) {
  uint64_t start_calls = 0;
  uint64_t end_calls = 0;
  {
    Env e;
    ASSERT_TRUE(e.chain);
    start_calls = disk_calls(*e.b.disk);
    for (const Block& block : script(e)) (void)ChainBuilder::submit(*e.chain, block);
    end_calls = disk_calls(*e.b.disk);
    ASSERT_EQ(e.b.lines->size(), 1u);
  }
  ASSERT_GT(end_calls, start_calls);
  for (uint64_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    Env e;
    ASSERT_TRUE(e.chain);
    const std::vector<Block> blocks = script(e);
    {
      std::lock_guard<std::mutex> g(e.b.disk->mutex);
      e.b.disk->fail_at = e.b.disk->calls + 1 + rng() % (end_calls - start_calls);
      e.b.disk->fail_from_then_on = true;
    }
    U256 durable_work = e.chain->tip_entry().chain_work;
    for (const Block& block : blocks) {
      const size_t before = e.b.log->records.size();
      auto r = ChainBuilder::submit(*e.chain, block);
      bool all_ok = true;
      for (size_t i = before; i < e.b.log->records.size(); ++i) all_ok = all_ok && e.b.log->records[i].ok;
      if (!all_ok) break;
      // Every step of this script reaches its best header, so a step that committed was flushed.
      if (r.ok() || r.error().kind() == ChainError::Kind::Invalid) durable_work = e.chain->tip_entry().chain_work;
    }
    ChainBuilder after;
    after.disk = std::make_shared<tolv::testing::MemDisk>(e.b.disk->crash_image(rng));
    auto reopened = after.open();
    ASSERT_TRUE(reopened);
    ChainBuilder::expect_replay_matches(*reopened);
    EXPECT_GE(reopened->tip_entry().chain_work, durable_work);
  }
}

}  // namespace
}  // namespace fenk
