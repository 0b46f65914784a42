// Churn: tens of thousands of commits (spread over three workloads that run side by side), most of them
// non-durable, rewriting a fixed working set must keep the file's size bounded, also with readers that
// come and go.
#include <gtest/gtest.h>

#include <random>

#include "tests/tables/tables_fixture.h"

namespace tables_test {
namespace {

struct Workload {
  const char* name;
  int durable_every;  // every n-th commit is durable
  int reader_every;   // a reader is opened every n commits and held for a tenth of that
  size_t max_value;
};

class Churn : public ::testing::TestWithParam<Workload> {};

TEST_P(Churn, FileSizeStaysBounded) {
  const Workload w = GetParam();
  const uint64_t seed = 99;
  SCOPED_TRACE(std::string(w.name) + ", seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  auto disk = std::make_shared<tolv::testing::MemDisk>();
  auto db = open_mem(disk);
  constexpr int COMMITS = 5000;
  constexpr int WARM_UP = 1000;
  constexpr int MIDDLE = (COMMITS + WARM_UP) / 2;
  size_t early_peak = 0;  // the largest size from the warm-up to the middle
  size_t late_peak = 0;   // and from the middle to the end
  std::optional<tolv::ReadTransaction> reader;
  for (int i = 0; i < COMMITS; ++i) {
    if (i % w.reader_every == 0) reader.emplace(std::move(*db->begin_read()));
    if (i % w.reader_every == w.reader_every / 10) reader.reset();
    auto txn = db->begin_write();
    ASSERT_TRUE(txn.ok());
    if (i % w.durable_every != 0) {
      ASSERT_TRUE(txn->set_durability(tolv::Durability::None).ok());
    }
    {
      auto table = txn->open_table(COINS);
      for (int n = 0; n < 3; ++n) {
        const uint64_t k = rng() % 200;
        if (rng() % 4 == 0) {
          ASSERT_TRUE(table->remove(key36(k)).ok());
        } else {
          ASSERT_TRUE(table->insert(key36(k), value_of(rng(), 50 + rng() % w.max_value)).ok());
        }
      }
    }
    ASSERT_TRUE(std::move(*txn).commit().ok());
    const size_t size = disk->current.size();
    if (i >= WARM_UP) (i < MIDDLE ? early_peak : late_peak) = std::max(i < MIDDLE ? early_peak : late_peak, size);
  }
  // A file that keeps pages it should reuse grows on; a bounded one peaks no higher later than earlier.
  EXPECT_LE(late_peak, early_peak + early_peak / 4) << "peak " << early_peak << " bytes, later " << late_peak;
  reader.reset();
  db.reset();
  EXPECT_TRUE(check_integrity(disk->current).empty());
}

INSTANTIATE_TEST_SUITE_P(Workloads, Churn,
                         ::testing::Values(Workload{"mostly non-durable", 50, 500, 400},
                                           Workload{"durable every fifth, long readers", 5, 1000, 400},
                                           Workload{"non-durable only between rare durable ones", 500, 250, 400},
                                           Workload{"large values", 20, 300, 6000}),
                         [](const auto& info) { return std::to_string(info.index); });

}  // namespace
}  // namespace tables_test
