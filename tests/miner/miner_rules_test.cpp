// The coordinator's rules on a fake clock: the status table, job ages, the hash-rate smoothing, and
// a cycle on a regtest node making, renewing and dropping jobs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/miner.h"
#include "tests/miner/miner_fixture.h"

namespace fenk {
namespace {

using testing_miner::MinerNode;

// The coordinator's clock values are plain nanosecond counts, so 2'999 * kMilli is 2.999 s.
constexpr uint64_t kSecond = 1'000'000'000;
constexpr uint64_t kMilli = 1'000'000;

// The steps share one state and must run in this order: what a row expects depends on when earlier
// rows gained or lost their peers. After peers are lost, the 3 s wait starts anew, as the rows
// from 6 s to 9 s show. In solo mode having no peers is fine, but a peer that comes back still
// brings the wait.
TEST(MinerStatus, TheTable) {
  struct Step {
    const char* what;
    bool enabled;
    size_t connections;
    bool solo;
    uint64_t now;
    bool synced;
    std::string_view expected;
    bool asks_chain;
  };
  const uint64_t t0 = 10 * kSecond;
  const std::vector<Step> steps = {
      {"off", false, 3, false, t0, true, Miner::kOff, false},
      {"first peers", true, 2, false, t0, true, Miner::kChecking, false},
      {"2.999 s after", true, 2, false, t0 + 2'999 * kMilli, true, Miner::kChecking, false},
      {"3.000 s after", true, 1, false, t0 + 3'000 * kMilli, true, Miner::kMining, true},
      {"chain behind", true, 1, false, t0 + 4 * kSecond, false, Miner::kWaitingChain, true},
      {"peers lost", true, 0, false, t0 + 5 * kSecond, true, Miner::kWaitingConnection, false},
      {"new peer waits again", true, 1, false, t0 + 6 * kSecond, true, Miner::kChecking, false},
      {"2.999 s after it", true, 1, false, t0 + 8'999 * kMilli, true, Miner::kChecking, false},
      {"3.000 s after it", true, 1, false, t0 + 9 * kSecond, true, Miner::kMining, true},
      {"solo, no peers", true, 0, true, t0 + 10 * kSecond, true, Miner::kMining, true},
      {"solo, chain behind", true, 0, true, t0 + 11 * kSecond, false, Miner::kWaitingChain, true},
      {"solo, peer back", true, 1, true, t0 + 12 * kSecond, true, Miner::kChecking, false},
  };
  miner::CoordinatorState state;
  for (const Step& s : steps) {
    bool asked = false;
    // The callback stands in for the question whether the chain is synced and records that it was
    // asked. The question may be put only once the connection rules are met, so rows that are off,
    // waiting for a connection or checking peers expect no call.
    const std::string_view got = miner::decide_status(s.enabled, s.connections, s.solo, s.now, state, [&] {
      asked = true;
      return s.synced;
    });
    EXPECT_EQ(got, s.expected) << s.what;
    EXPECT_EQ(asked, s.asks_chain) << s.what;
  }
}

TEST(MinerRules, JobAgeAndHashRate) {
  // The limit is strict: an age of exactly 30 s still passes, and one millisecond more does not.
  EXPECT_FALSE(miner::job_expired(5 * kSecond, 35 * kSecond));
  EXPECT_TRUE(miner::job_expired(5 * kSecond, 35 * kSecond + kMilli));

  struct Case {
    double stored;
    uint64_t count;
    double seconds;
    bool mining;
    double expected;
  };
  // A stored rate of 0 means there is no earlier sample, so the new one is not weighted: 400 / 2.0
  // = 200, not 60. Otherwise the old rate counts 0.7 and the new sample 0.3.
  for (const Case& c : std::vector<Case>{
           {0.0, 400, 2.0, true, 200.0},           // the first sample is taken as it is
           {100.0, 400, 2.0, true, 130.0},         // 0.7 × 100 + 0.3 × 200
           {100.0, 0, 2.5, true, 70.0},            // no hashes pull the rate down
           {130.0, 1'000, 2.0, false, 0.0},        // not mining
           {0.0, 3, 2.5, true, 1.2},               // seconds with their fraction
       }) {
    EXPECT_DOUBLE_EQ(miner::smoothed_rate(c.stored, c.count, c.seconds, c.mining), c.expected)
        << c.stored << " " << c.count << " " << c.seconds;
  }
}

// No miner threads are started; the test calls the cycle itself with made-up times, so it alone
// moves the state, and the counter values can be given exactly.
TEST(MinerCycle, MakesRenewsAndDropsJobs) {
  MinerNode n(1, true, true);
  Miner& m = n.node->miner;
  miner::CoordinatorState state;
  const uint64_t t0 = 100 * kSecond;
  // Both times start at t0, so the first cycle sees no time elapsed since the last rate update.
  state.job_made = state.rate_updated = t0;

  // Copies the shared pointer under the job lock. Holding the copy keeps a replaced job alive, so
  // its address cannot be reused and comparing pointers really tells an old job from a new one.
  auto job = [&] {
    std::shared_lock lock(m.job_mutex);
    return m.job;
  };

  miner::coordinator_cycle(*n.node, state, t0);
  EXPECT_EQ(m.status(), Miner::kMining);
  auto first = job();
  ASSERT_TRUE(first);
  // A job's id is the counter's value after the raise that came with it. Each new job raises it
  // once, giving 2, 3 and 4 here.
  EXPECT_EQ(first->job_id, 2u);
  EXPECT_EQ(m.job_counter.load(), 2u);
  EXPECT_EQ(first->block.header.prev, n.tip());
  EXPECT_EQ(first->block.header.nonce, 0u);
  EXPECT_TRUE(pow::target_from_bits(first->block.header.bits) == first->target);

  miner::coordinator_cycle(*n.node, state, t0 + 30 * kSecond);
  EXPECT_EQ(job(), first) << "30.000 s old is not too old";
  miner::coordinator_cycle(*n.node, state, t0 + 30 * kSecond + kMilli);
  auto second = job();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->job_id, 3u);

  // The second job is only 0.999 s old at this cycle, so its age cannot be why it is replaced; the
  // flag is, and the cycle clears it.
  m.new_tip = true;
  miner::coordinator_cycle(*n.node, state, t0 + 31 * kSecond);
  EXPECT_FALSE(m.new_tip.load());
  ASSERT_TRUE(job());
  EXPECT_EQ(job()->job_id, 4u);

  // The rate: hashes counted since the last update, over the seconds since it.
  m.hash_counter = 400;
  // Moving the last update back makes the interval 31 - 29 = 2 s, just enough for an update.
  // Earlier cycles counted no hashes and left the rate at 0, so the sample 400 / 2 = 200 is taken
  // unweighted.
  state.rate_updated = t0 + 29 * kSecond;
  miner::coordinator_cycle(*n.node, state, t0 + 31 * kSecond);
  EXPECT_DOUBLE_EQ(m.hash_rate(), 200.0);
  EXPECT_EQ(m.hash_counter.load(), 0u);
  miner::coordinator_cycle(*n.node, state, t0 + 32 * kSecond);  // under 2 s: no update
  EXPECT_DOUBLE_EQ(m.hash_rate(), 200.0);

  // Switched off: no job, and the counter raised so that workers leave the dropped one.
  m.enabled = false;
  // One nanosecond more than 2 s after the last update, so the rate is due again and falls to 0
  // because nothing is being mined.
  miner::coordinator_cycle(*n.node, state, t0 + 33 * kSecond + 1);
  EXPECT_EQ(m.status(), Miner::kOff);
  EXPECT_FALSE(job());
  EXPECT_EQ(m.job_counter.load(), 5u);
  EXPECT_DOUBLE_EQ(m.hash_rate(), 0.0);
  miner::coordinator_cycle(*n.node, state, t0 + 34 * kSecond);
  EXPECT_EQ(m.job_counter.load(), 5u) << "no job to drop, no raise";
}

// Mining is enabled, but there is neither a peer nor solo mode. The cycle must stop at the
// connection status and leave no job for a worker to pick up.
TEST(MinerCycle, WithoutPeersOrSoloItWaitsForAConnection) {
  MinerNode n(1, true, false);
  miner::CoordinatorState state;
  miner::coordinator_cycle(*n.node, state, kSecond);
  EXPECT_EQ(n.node->miner.status(), Miner::kWaitingConnection);
  std::shared_lock lock(n.node->miner.job_mutex);
  EXPECT_FALSE(n.node->miner.job);
}

}  // namespace
}  // namespace fenk
