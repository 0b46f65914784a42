// Following a real regtest chain: scanning from the genesis block in bounded steps, reorganisations
// found through the trail (within it, deeper than it, and a trail entry that does not parse), and
// the budget of 0.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/chain.h"
#include "src/wallet.h"
#include "tests/chain/chain_fixture.h"
#include "tests/wallet/wallet_fixture.h"

namespace fenk {
namespace {

using testing::MemoryFiles;
using testing::wallet_path;
using testing_chain::ChainBuilder;

// A regtest wallet with the stand-in programs of seed_of(1) beside the 101-block fixture chain.
struct Following : testing::MemoryWallet {
  ChainBuilder builder;
  std::unique_ptr<Chain> chain;

  Following() : MemoryWallet(Params::regtest()), chain(open_chain()) {}

  std::unique_ptr<Chain> open_chain() {
    builder.use_fixture();
    return builder.open();
  }

  // The coinbase of active block `height`, whose output needs no signature.
  OutPoint coinbase_of(uint32_t height) {
    auto block = chain->read_block(chain->active().at(height));
    EXPECT_TRUE(block.ok() && *block);
    return OutPoint{(*block)->transactions[0].txid(), 0};
  }

  // Blocks on `parent`, each coinbase paying wallet key `key`; submitted in order.
  std::vector<Block> extend(const Hash256& parent, std::vector<std::vector<Transaction>> txs, uint32_t key) {
    auto maker = builder.blocks_on(*chain, parent);
    std::vector<Block> blocks;
    for (auto& t : txs) blocks.push_back(maker.next(std::move(t), 0, to_key(key)));
    ChainBuilder::submit_all(*chain, blocks);
    return blocks;
  }

  Result<bool, ChainError> sync(uint32_t limit) { return wallet.sync(*chain, limit); }

  const WalletTx* entry(const Hash256& txid) const {
    const auto it = wallet.record.txs.find(txid.to_hex());
    return it == wallet.record.txs.end() ? nullptr : &it->second;
  }
};

bool caught_up(const Result<bool, ChainError>& r) {
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  return r.ok() && *r;
}

TEST(WalletSync, ScansFromGenesisAndUndoesAThreeBlockReorganisation) {
  Following f;
  EXPECT_FALSE(caught_up(f.sync(0)));  // an empty trail does not reach the tip
  EXPECT_TRUE(f.wallet.record.trail.empty());

  const Transaction paid = ChainBuilder::spend_unsigned({f.coinbase_of(1)}, {f.to_key(3, 1000)});
  const Transaction seen_first = ChainBuilder::spend_unsigned({f.coinbase_of(2)}, {f.to_key(4, 2000)});
  const Hash256 fork = f.chain->tip_hash();  // height 101
  const auto old = f.extend(fork, {{paid}, {}, {}}, 0);

  EXPECT_FALSE(caught_up(f.sync(25)));
  ASSERT_EQ(f.wallet.record.trail.size(), 25u);
  EXPECT_EQ(f.wallet.record.trail.front(), (std::pair<uint32_t, std::string>(0, Params::regtest().genesis_hash.to_hex())));
  EXPECT_TRUE(caught_up(f.sync(1000)));
  EXPECT_EQ(f.wallet.record.trail.size(), 105u);
  EXPECT_EQ(f.wallet.record.trail.back().first, 104u);
  EXPECT_TRUE(caught_up(f.sync(0)));
  ASSERT_NE(f.entry(paid.txid()), nullptr);
  EXPECT_EQ(f.entry(paid.txid())->height, 102u);
  EXPECT_EQ(f.wallet.record.txs.size(), 4u);  // three coinbases and the payment
  Amount mined = 0;
  for (const Block& b : old) mined += b.transactions[0].outputs[0].value;
  EXPECT_EQ(f.wallet.balances(104), (Balances{1000, 0, mined}));

  // A 4-block branch from height 101 replaces the last 3 blocks.
  ASSERT_TRUE(f.wallet.scan_transaction(seen_first, std::nullopt, 5));
  const auto branch = f.extend(fork, {{}, {paid}, {seen_first}, {}}, 6);
  ASSERT_EQ(f.chain->tip_hash(), branch.back().header.block_hash());
  EXPECT_FALSE(caught_up(f.sync(0)));
  EXPECT_EQ(f.wallet.record.trail.size(), 102u);
  EXPECT_EQ(f.wallet.record.trail.back().first, 101u);
  EXPECT_FALSE(f.entry(paid.txid())->height);
  EXPECT_EQ(f.wallet.record.txs.size(), 2u);  // the old branch's coinbases are gone
  EXPECT_EQ(f.entry(old[0].transactions[0].txid()), nullptr);

  EXPECT_TRUE(caught_up(f.sync(25)));
  EXPECT_EQ(f.entry(paid.txid())->height, 103u);
  EXPECT_EQ(f.entry(seen_first.txid())->height, 104u);
  EXPECT_EQ(f.entry(seen_first.txid())->time, 5u);  // the sighting's time stays
  for (const Block& b : branch) EXPECT_EQ(f.entry(b.transactions[0].txid())->height, b.transactions[0].lock_time);
  EXPECT_EQ(f.wallet.record.trail.back(), (std::pair<uint32_t, std::string>(105, branch.back().header.block_hash().to_hex())));
  EXPECT_EQ(f.wallet.key_index.size(), f.wallet.record.programs.size());
}

TEST(WalletSync, AnUnreadableTrailEntryAndAReorganisationDeeperThanTheTrail) {
  Following f;
  const Transaction paid = ChainBuilder::spend_unsigned({f.coinbase_of(1)}, {f.to_key(3, 1000)});
  const Hash256 fork = f.chain->active().at(97);
  f.extend(f.chain->tip_hash(), {{paid}}, 0);
  EXPECT_TRUE(caught_up(f.sync(500)));
  EXPECT_EQ(f.wallet.record.txs.size(), 2u);

  // A last entry that does not parse counts as a block off the active chain.
  f.wallet.record.trail.back().second = "not a hash";
  f.wallet.dirty = false;
  EXPECT_FALSE(caught_up(f.sync(0)));
  EXPECT_TRUE(f.wallet.dirty);
  EXPECT_EQ(f.wallet.record.trail.back().first, 101u);
  EXPECT_FALSE(f.entry(paid.txid())->height);
  EXPECT_EQ(f.wallet.record.txs.size(), 1u);
  EXPECT_TRUE(caught_up(f.sync(1)));
  EXPECT_EQ(f.entry(paid.txid())->height, 102u);

  // The trail keeps heights 99 to 102 only; a 7-block branch from height 97 replaces all of them.
  auto& trail = f.wallet.record.trail;
  trail.erase(trail.begin(), trail.end() - 4);
  ASSERT_EQ(trail.front().first, 99u);
  const auto branch = f.extend(fork, {{}, {}, {}, {}, {}, {}, {paid}}, 6);
  ASSERT_EQ(f.chain->tip_hash(), branch.back().header.block_hash());
  EXPECT_FALSE(caught_up(f.sync(0)));
  EXPECT_TRUE(trail.empty());
  for (const auto& [key, w] : f.wallet.record.txs) EXPECT_FALSE(w.height) << key;
  EXPECT_EQ(f.wallet.record.txs.size(), 1u);

  EXPECT_FALSE(caught_up(f.sync(100)));  // from height 0 again
  EXPECT_TRUE(caught_up(f.sync(100)));
  EXPECT_EQ(trail.size(), 105u);
  EXPECT_EQ(f.entry(paid.txid())->height, 104u);
  EXPECT_EQ(f.wallet.record.txs.size(), 8u);
}

}  // namespace
}  // namespace fenk

namespace fenk {
namespace {

// A wallet paid at indexes 0, 1 and 950, and in a later block at 1,900 (beyond the first 1,002 keys,
// found only because 950 moved the pool), is restored from its phrase into a fresh wallet elsewhere.
TEST(WalletSync, ARestoredWalletFindsEverythingAgain) {
  ChainBuilder builder;
  builder.use_fixture();
  auto chain = builder.open();
  ASSERT_TRUE(chain);
  const Seed seed = testing::seed_of(7);
  const auto pay = [&](uint32_t key, Amount value) {
    const Program p = wallet::derive_program(seed, key);
    return TxOut{value, 0, Bytes(p.begin(), p.end())};
  };
  const auto coinbase_of = [&](uint32_t height) {
    auto block = chain->read_block(chain->active().at(height));
    EXPECT_TRUE(block.ok() && *block);
    return OutPoint{(*block)->transactions[0].txid(), 0};
  };
  auto maker = builder.blocks_on(*chain, chain->tip_hash());
  const Block first = maker.next({ChainBuilder::spend_unsigned({coinbase_of(1)}, {pay(1, 1000), pay(950, 2000)})}, 0,
                                 pay(0, 0));
  const Block second = maker.next({ChainBuilder::spend_unsigned({coinbase_of(2)}, {pay(1900, 3000)})});
  ChainBuilder::submit_all(*chain, {first, second});
  const uint32_t tip = chain->tip_height();

  MemoryFiles files_a;
  WalletEnv env_a;
  env_a.files = &files_a;
  env_a.random = testing::random_giving(seed);
  auto a = Wallet::open("a/wallet.dat", Params::regtest(), env_a);
  ASSERT_TRUE(a.ok()) << a.error();
  ASSERT_TRUE(caught_up(a->sync(*chain, 500)));
  EXPECT_EQ(a->record.next, 1901u);
  EXPECT_EQ(a->record.txs.size(), 3u);
  auto phrase = a->recovery_phrase(std::nullopt);
  ASSERT_TRUE(phrase.ok());
  std::string typed;
  for (const char c : phrase->view()) typed += c == ' ' ? std::string("  ") : std::string(1, static_cast<char>(c - 32));

  MemoryFiles files_b;
  WalletEnv env_b;
  env_b.files = &files_b;
  env_b.random = testing::random_giving(testing::seed_of(8));
  auto b = Wallet::open("b/wallet.dat", Params::regtest(), env_b);
  ASSERT_TRUE(b.ok()) << b.error();
  ASSERT_TRUE(b->restore(typed, Params::regtest()).ok());
  EXPECT_FALSE(caught_up(b->sync(*chain, 50)));
  ASSERT_TRUE(caught_up(b->sync(*chain, 500)));
  EXPECT_EQ(b->record.next, 1901u);
  EXPECT_EQ(b->balances(tip), a->balances(tip));
  EXPECT_EQ(b->balances(tip).pending, 0u);
  const auto rows_a = a->history(tip);
  const auto rows_b = b->history(tip);
  ASSERT_EQ(rows_b.size(), rows_a.size());
  for (size_t i = 0; i < rows_a.size(); ++i) EXPECT_EQ(rows_b[i].txid, rows_a[i].txid);
  EXPECT_EQ(b->addresses(), a->addresses());
}

}  // namespace
}  // namespace fenk
