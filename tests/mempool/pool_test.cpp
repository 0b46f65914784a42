/*
 * Checks the pool's bookkeeping on small hand-built graphs, and the standard policy rules apart
 * from any pool. Each edge case is a lambda with its own pool and entry maker, run from a table
 * under its name, so no state passes between cases. Entries come from the fixture with chosen
 * inputs, output counts and sizes, and go straight into the pool without chain or signature
 * checks. Several cases end by comparing the spent map and the running size with sums taken over
 * the entries themselves.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "src/mempool.h"
#include "tests/mempool/pool_fixture.h"

namespace fenk {
namespace {

using testing_pool::confirmed;
using testing_pool::EntryMaker;
using testing_pool::EntrySpec;

// The spent map names exactly the entries' inputs.
void expect_consistent(const Mempool& pool) {
  // Each input is looked up in the spent map and the number of rows is compared too. The lookups
  // alone would miss a stale row left by a removed entry; the count alone would miss a row naming
  // the wrong spender.
  size_t inputs = 0;
  uint64_t size = 0;
  for (const auto& [txid, entry] : pool.entries()) {
    size += entry.size;
    for (const TxIn& in : entry.tx.inputs) {
      ++inputs;
      ASSERT_EQ(pool.spender(in.prevout), txid);
    }
  }
  EXPECT_EQ(pool.spent().size(), inputs);
  EXPECT_EQ(pool.total_size(), size);
}

// The name is shown with any failure inside run. An ASSERT that fails in the lambda ends that case
// only, and the loop goes on to the next.
struct PoolCase {
  std::string name;
  std::function<void()> run;
};

TEST(Mempool, EdgeCases) {
  const PoolCase cases[] = {
      {"removing an absent txid changes nothing",
       [] {
         Mempool pool;
         EntryMaker m;
         // The braces fill EntrySpec in field order: inputs, outputs, size, fee, time. Fields left
         // out keep their defaults, here a fee of 1,000 and a time of 0.
         m.add(pool, {{confirmed(1)}, 2, 500});
         EXPECT_FALSE(pool.remove(confirmed(9).txid).has_value());
         pool.remove_with_descendants(confirmed(9).txid);
         EXPECT_EQ(pool.count(), 1u);
         EXPECT_EQ(pool.total_size(), 500u);
         expect_consistent(pool);
       }},
      {"A, B on A:0, C on B:1, D on A:1: A with descendants empties the pool, B leaves A and D",
       [] {
         // Both removals start from the same graph in a fresh pool, because the first one leaves
         // nothing to work on.
         for (bool remove_a : {true, false}) {
           Mempool pool;
           EntryMaker m;
           const Hash256 a = m.add(pool, {{confirmed(1)}, 2, 100});
           const Hash256 b = m.add(pool, {{OutPoint{a, 0}}, 2, 200});
           const Hash256 c = m.add(pool, {{OutPoint{b, 1}}, 1, 300});
           const Hash256 d = m.add(pool, {{OutPoint{a, 1}}, 1, 400});
           EXPECT_EQ(pool.total_size(), 1000u);
           pool.remove_with_descendants(remove_a ? a : b);
           expect_consistent(pool);
           if (remove_a) {
             EXPECT_TRUE(pool.empty());
             EXPECT_EQ(pool.total_size(), 0u);
             EXPECT_TRUE(pool.spent().empty());
           } else {
             // B takes its child C along, but neither its parent A nor its sibling D: 1,000 - 200
             // - 300 = 500 bytes stay.
             EXPECT_EQ(pool.count(), 2u);
             EXPECT_TRUE(pool.contains(a) && pool.contains(d));
             EXPECT_FALSE(pool.contains(b) || pool.contains(c));
             EXPECT_EQ(pool.total_size(), 500u);
           }
         }
       }},
      {"the end of a chain of 30 has 26 ancestors; one step up the chain stays exact",
       [] {
         Mempool pool;
         EntryMaker m;
         std::vector<Hash256> chain{m.add(pool, {{confirmed(1)}, 1})};
         for (int i = 1; i < 30; ++i) chain.push_back(m.add(pool, {{OutPoint{chain.back(), 0}}, 1}));
         // Made but not inserted: ancestors works from the transaction's inputs, so it can be
         // asked about a transaction before it enters the pool.
         const MempoolEntry next = m.make({{OutPoint{chain.back(), 0}}, 1});
         // All 30 entries are ancestors, yet the result stops at 26. A result of 26 therefore
         // means "26 or more", while up to 25 the count is exact, as the next check shows.
         EXPECT_EQ(pool.ancestors(next.tx).size(), 26u);
         // The 26th transaction of the chain descends from exactly 25.
         EXPECT_EQ(pool.ancestors(pool.find(chain[25])->tx).size(), 25u);
         EXPECT_EQ(pool.ancestors(pool.find(chain[0])->tx).size(), 0u);
       }},
      {"no pool parents, or an empty pool: no ancestors; shared ancestors count once",
       [] {
         Mempool pool;
         EntryMaker m;
         const MempoolEntry lone = m.make({{confirmed(1), confirmed(2)}});
         EXPECT_TRUE(pool.ancestors(lone.tx).empty());
         const Hash256 a = m.add(pool, {{confirmed(3)}, 2});
         const Hash256 b = m.add(pool, {{OutPoint{a, 0}}, 1});
         const Hash256 c = m.add(pool, {{OutPoint{a, 1}}, 1});
         EXPECT_TRUE(pool.ancestors(lone.tx).empty());
         // A is reached twice, through B and through C, but must appear once: three ancestors, not
         // four. The confirmed input adds none.
         const MempoolEntry both = m.make({{OutPoint{b, 0}, OutPoint{c, 0}, confirmed(4)}});
         const TxidSet got = pool.ancestors(both.tx);
         EXPECT_EQ(got, (TxidSet{a, b, c}));
       }},
      {"pool_coin: the last output and none at index = output count or for an unknown txid",
       [] {
         Mempool pool;
         EntryMaker m;
         const Hash256 a = m.add(pool, {{confirmed(1)}, 3});
         // With 3 outputs the valid indexes are 0 to 2, so 2 is the last one and 3 the first that
         // must give nothing.
         const std::optional<TxOut> last = pool.pool_coin(OutPoint{a, 2});
         ASSERT_TRUE(last.has_value());
         EXPECT_EQ(*last, pool.find(a)->tx.outputs[2]);
         EXPECT_FALSE(pool.pool_coin(OutPoint{a, 3}).has_value());
         EXPECT_FALSE(pool.pool_coin(OutPoint{a, OutPoint::kNullIndex}).has_value());
         EXPECT_FALSE(pool.pool_coin(confirmed(1)).has_value());
         // Spent by another entry or not, the output is still there.
         m.add(pool, {{OutPoint{a, 0}}, 1});
         EXPECT_TRUE(pool.pool_coin(OutPoint{a, 0}).has_value());
       }},
      {"insert then remove restores spent and total_size",
       [] {
         Mempool pool;
         EntryMaker m;
         m.add(pool, {{confirmed(1)}, 1, 700});
         // auto makes a copy here. A reference to the pool's own map would change with the insert
         // below, and the later comparison would prove nothing.
         const auto spent_before = pool.spent();
         // Two inputs, one with a nonzero index, so removal has to clear a row for every input
         // under its full outpoint.
         const Hash256 t = m.add(pool, {{confirmed(2), confirmed(3, 5)}, 1, 900});
         EXPECT_EQ(pool.total_size(), 1600u);
         const std::optional<MempoolEntry> out = pool.remove(t);
         ASSERT_TRUE(out.has_value());
         EXPECT_EQ(out->size, 900u);
         EXPECT_EQ(pool.spent(), spent_before);
         EXPECT_EQ(pool.total_size(), 700u);
         EXPECT_FALSE(pool.spender(confirmed(3, 5)).has_value());
       }},
  };
  for (const PoolCase& c : cases) {
    SCOPED_TRACE(c.name);
    c.run();
  }
}

// Rows that break several rules at once fix the order in which they are tested. The first row is
// wrong in version, size and output and must be refused for its version; the third is wrong in
// size and output and must be refused for its size.
TEST(Mempool, StandardPolicyRulesInOrder) {
  struct Row {
    uint32_t version;
    uint64_t size;
    Amount smallest_output;
    const char* want;  // null: passes
  };
  const Row rows[] = {
      {2, 2'000'000, 1, "non-standard transaction version"},
      {0, 500, 10'000, "non-standard transaction version"},
      {1, 2'000'000, 1, "transaction too large to relay"},
      {1, 1'000'001, 10'000, "transaction too large to relay"},
      {1, 1'000'000, 10'000, nullptr},
      {1, 500, 1, "output below the dust limit"},
      {1, 500, 9'999, "output below the dust limit"},
      {1, 500, 10'000, nullptr},
  };
  for (const Row& r : rows) {
    Transaction tx;
    tx.version = r.version;
    // The first output is well above the limit and the small one comes second, so a check of the
    // first output alone would not pass. The size is handed over separately, and the transaction
    // need not really be that large.
    tx.outputs = {TxOut{50'000, 0, Bytes(28)}, TxOut{r.smallest_output, 0, Bytes(28)}};
    const std::optional<std::string_view> got = mempool::check_standard(tx, r.size);
    SCOPED_TRACE("version " + std::to_string(r.version) + " size " + std::to_string(r.size) + " output " +
                 std::to_string(r.smallest_output));
    if (r.want == nullptr) {
      // The streamed *got is evaluated only when the expectation fails, which is when got holds a
      // value.
      EXPECT_FALSE(got.has_value()) << *got;
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, r.want);
    }
  }
}

}  // namespace
}  // namespace fenk
