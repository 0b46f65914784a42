// The pool at its size bound, with real transactions of about 990,000 bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "tests/chain/chain_fixture.h"

namespace fenk {
namespace {

using testing_chain::ChainBuilder;
using testing_chain::pay_to_key;

constexpr size_t kOutputs = 25'800;
constexpr Amount kOutputValue = 10'000;

// 25,800 version-0 outputs of 10,000 units and one signed input: about 987,700 bytes.
Transaction big_spend(const ChainBuilder& b, const ChainBuilder::Funded& coin) {
  return b.spend({coin}, std::vector<TxOut>(kOutputs, pay_to_key(kOutputValue, 9)));
}

TEST(MempoolFull, TheLowestRateNewcomerIsTrimmedAtOnceWithOthers) {
  ChainBuilder b;
  std::unique_ptr<Chain> chain = b.open();
  ASSERT_TRUE(chain);
  ChainBuilder::set_active_length(*chain, 10);

  // The size does not depend on the values, so one signed sample gives every transaction's size.
  const uint64_t size = big_spend(b, b.make_coin(kOutputs * kOutputValue + 1)).encoded_size();
  ASSERT_LE(size, 1'000'000u);
  ASSERT_GE(size, 980'000u);
  const size_t fit = Mempool::kTrimThreshold / size;  // how many fit without a trim
  ASSERT_EQ(fit, 101u);

  // The others pay fee = 2 × size; the last pays fee = size, the lowest rate.
  std::vector<ChainBuilder::Funded> coins;
  for (size_t i = 0; i <= fit; ++i) coins.push_back(b.make_coin(kOutputs * kOutputValue + (i < fit ? 2 : 1) * size));
  ChainBuilder::put_coins(*chain, coins);

  std::vector<Hash256> others;
  for (size_t i = 0; i < fit; ++i) {
    Result<Hash256, ChainError> r = chain->accept_to_mempool(big_spend(b, coins[i]));
    ASSERT_TRUE(r.ok()) << i << ": " << r.error().to_string();
    others.push_back(*r);
  }
  ASSERT_EQ(chain->mempool.count(), fit);
  ASSERT_LE(chain->mempool.total_size(), Mempool::kTrimThreshold);

  // The last lifts the pool over the threshold.
  Transaction last = big_spend(b, coins[fit]);
  const Hash256 last_wtxid = last.wtxid();
  const Hash256 last_txid = last.txid();
  Result<Hash256, ChainError> r = chain->accept_to_mempool(std::move(last));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), ChainError::rejected("memory pool is full"));

  // The newcomer went first, then others by ascending txid (equal rates) until at most 90,000,000.
  EXPECT_FALSE(chain->mempool.contains(last_txid));
  EXPECT_LE(chain->mempool.total_size(), Mempool::kTrimTarget);
  EXPECT_GT(chain->mempool.total_size() + size, Mempool::kTrimTarget);
  std::sort(others.begin(), others.end());
  const size_t kept = chain->mempool.count();
  EXPECT_EQ(kept, Mempool::kTrimTarget / size);
  for (size_t i = 0; i < others.size(); ++i) {
    EXPECT_EQ(chain->mempool.contains(others[i]), i >= others.size() - kept) << i;
  }
  EXPECT_EQ(chain->mempool.total_size(), kept * size);
  // The signatures were checked, so the wtxid stays known.
  EXPECT_TRUE(chain->sig_cache.contains(last_wtxid));
  EXPECT_EQ(chain->sig_cache.size(), fit + 1);
}

}  // namespace
}  // namespace fenk
