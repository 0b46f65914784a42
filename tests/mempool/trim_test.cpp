/*
 * Checks how the pool rates its entries and how it sheds them, by size and by age. Rates are
 * tested first, then their order with ties, and then trimming, which removes entries in that order
 * together with their descendants until the target is met. Expiry removes by time instead, but
 * takes descendants in the same way. Sizes, fees and times are set directly, so the pool can stand
 * exactly on a limit or one unit past it without real transactions of that size.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "src/mempool.h"
#include "tests/mempool/pool_fixture.h"

namespace fenk {
namespace {

using testing_pool::confirmed;
using testing_pool::EntryMaker;
using testing_pool::EntrySpec;

TEST(MempoolFeeRate, RoundsDownInUnitsPerThousandBytes) {
  struct Row {
    Amount fee;
    uint64_t size;
    uint64_t rate;
  };
  // The fee is multiplied by 1,000 before the division: 3 units for 2 bytes give 3,000 / 2 =
  // 1,500, and 1 unit for 1,001 bytes gives 1,000 / 1,001, rounded down to 0. The last row needs
  // the product for kMaxMoney to fit the integer type.
  const Row rows[] = {{999, 1000, 999}, {1, 1001, 0}, {1000, 1000, 1000},
                      {0, 5, 0},        {3, 2, 1500}, {kMaxMoney, 1, kMaxMoney * 1000}};
  for (const Row& r : rows) {
    MempoolEntry e;
    e.fee = r.fee;
    e.size = r.size;
    EXPECT_EQ(mempool::fee_rate(e), r.rate) << r.fee << " / " << r.size;
  }
}

TEST(MempoolFeeRate, PairsOrderByRateThenStoredTxidBytes) {
  Mempool pool;
  EntryMaker m;
  std::vector<Hash256> txids;
  // The fees cycle through 0, 1,000, 2,000 and 3,000 for 1,000 bytes each, so ten entries share
  // each rate and the txid has to order them.
  for (uint32_t i = 0; i < 40; ++i) txids.push_back(m.add(pool, {{confirmed(i)}, 1, 1000, Amount{1000} * (i % 4)}));
  const std::vector<FeeRatePair> list = mempool::fee_rate_list(pool);
  EXPECT_EQ(list.size(), 40u);
  const std::vector<FeeRatePair> sorted = pool.by_fee_rate();
  ASSERT_EQ(sorted.size(), 40u);
  // The unsorted list need only hold the same pairs; the order is asked of by_fee_rate alone.
  EXPECT_TRUE(std::is_permutation(list.begin(), list.end(), sorted.begin()));
  for (size_t i = 1; i < sorted.size(); ++i) {
    const FeeRatePair& a = sorted[i - 1];
    const FeeRatePair& b = sorted[i];
    ASSERT_TRUE(a.rate < b.rate ||
                (a.rate == b.rate && std::lexicographical_compare(a.txid.bytes.begin(), a.txid.bytes.end(),
                                                                  b.txid.bytes.begin(), b.txid.bytes.end())))
        << i;
  }
  EXPECT_TRUE(mempool::fee_rate_list(Mempool{}).empty());
  EXPECT_TRUE(Mempool{}.by_fee_rate().empty());
}

TEST(MempoolTrim, ExactlyTheThresholdStaysOneByteMoreTrimsToTheTarget) {
  Mempool pool;
  EntryMaker m;
  // Ten entries of 10,000,000 bytes with rates 1,000 to 10,000 (units per 1000 bytes).
  std::vector<Hash256> by_rate;
  // Entry i has a rate of 10,000,000 × (i + 1) × 1,000 / 10,000,000 = 1,000 × (i + 1), so by_rate
  // is already in ascending order.
  for (uint32_t i = 0; i < 10; ++i)
    by_rate.push_back(m.add(pool, {{confirmed(i)}, 1, 10'000'000, 10'000'000ull * (i + 1)}));
  ASSERT_EQ(pool.total_size(), 100'000'000u);
  pool.trim();
  EXPECT_EQ(pool.count(), 10u);
  // One byte more, at the highest rate: the two lowest-rate entries go (100,000,001 → 90,000,001 →
  // 80,000,001), nothing else.
  const Hash256 small = m.add(pool, {{confirmed(99)}, 1, 1, 1'000'000});
  pool.trim();
  EXPECT_EQ(pool.total_size(), 80'000'001u);
  EXPECT_FALSE(pool.contains(by_rate[0]));
  EXPECT_FALSE(pool.contains(by_rate[1]));
  for (size_t i = 2; i < 10; ++i) EXPECT_TRUE(pool.contains(by_rate[i])) << i;
  EXPECT_TRUE(pool.contains(small));
}

TEST(MempoolTrim, EqualRatesGoInTxidByteOrder) {
  Mempool pool;
  EntryMaker m;
  // Together 100,000,002 bytes, just over the threshold, both at rate 1,000. Removing one leaves
  // 50,000,001, below the target, so exactly one must go.
  const Hash256 a = m.add(pool, {{confirmed(1)}, 1, 50'000'001, 50'000'001});
  const Hash256 b = m.add(pool, {{confirmed(2)}, 1, 50'000'001, 50'000'001});
  pool.trim();
  ASSERT_EQ(pool.count(), 1u);
  const Hash256 lower = std::min(a, b);
  EXPECT_FALSE(pool.contains(lower));
  EXPECT_TRUE(pool.contains(lower == a ? b : a));
}

TEST(MempoolTrim, ALowRateParentTakesItsHighRateChildAlong) {
  Mempool pool;
  EntryMaker m;
  // Rates are 0 for the parent, 100,000 for the child and 1,000 for the other entry; the total is
  // 101,001,000. The parent goes first and takes 40,000,000 bytes of child with it, which leaves
  // 61,000,000. The other entry stays although its rate is far below the child's.
  const Hash256 parent = m.add(pool, {{confirmed(1)}, 1, 1'000, 0});
  const Hash256 child = m.add(pool, {{OutPoint{parent, 0}}, 1, 40'000'000, 4'000'000'000});
  const Hash256 other = m.add(pool, {{confirmed(2)}, 1, 61'000'000, 61'000'000});
  pool.trim();
  EXPECT_FALSE(pool.contains(parent));
  EXPECT_FALSE(pool.contains(child));
  EXPECT_TRUE(pool.contains(other));
  EXPECT_EQ(pool.total_size(), 61'000'000u);
  // The one row left is the surviving entry's input; those of the parent and the child are gone.
  EXPECT_TRUE(pool.spent().size() == 1);
}

TEST(MempoolExpire, TheCutoffIsStrictAndTakesDescendants) {
  constexpr uint64_t kAge = Mempool::kMaxAge;
  {
    // At 1,209,599 s after 1970 the cutoff is 0: not even an entry of time 0 goes.
    Mempool pool;
    EntryMaker m;
    m.add(pool, {{confirmed(1)}, 1, 100, 100, 0});
    // The clock is one second short of kMaxAge, so an unsigned subtraction would wrap to a huge
    // cutoff and drop the entry.
    pool.expire(kAge - 1);
    EXPECT_EQ(pool.count(), 1u);
    pool.expire(kAge);  // cutoff 0: time 0 is not below it
    EXPECT_EQ(pool.count(), 1u);
    pool.expire(kAge + 1);
    EXPECT_EQ(pool.count(), 0u);
  }
  const uint64_t now = 1'800'000'000;
  Mempool pool;
  EntryMaker m;
  const Hash256 old = m.add(pool, {{confirmed(1)}, 1, 100, 100, now - kAge - 1});
  const Hash256 young_child = m.add(pool, {{OutPoint{old, 0}}, 1, 100, 100, now});
  const Hash256 exact = m.add(pool, {{confirmed(2)}, 1, 100, 100, now - kAge});
  // The child is given an earlier time than its parent, so it is past the cutoff while the parent
  // sits exactly on it.
  const Hash256 exact_child = m.add(pool, {{OutPoint{exact, 0}}, 1, 100, 100, now - kAge - 5});
  pool.expire(now);
  EXPECT_FALSE(pool.contains(old));
  EXPECT_FALSE(pool.contains(young_child));
  EXPECT_TRUE(pool.contains(exact));
  // An old child goes by its own age; its parent stays.
  EXPECT_FALSE(pool.contains(exact_child));
  EXPECT_EQ(pool.total_size(), 100u);
  // One second later the cutoff passes the remaining entry's time, and it goes too.
  pool.expire(now + 1);
  EXPECT_TRUE(pool.empty());
}

}  // namespace
}  // namespace fenk
