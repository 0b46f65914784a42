// Version-bit deployments and the upgrade warning.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "src/deploy.h"
#include "tests/chain/chain_fixture.h"

namespace fenk {
namespace {

using testing_chain::activate;
using testing_chain::ChainBuilder;
using testing_chain::HeaderMaker;
using testing_chain::kVersion;
using A = ChainTestAccess;

// Accepts headers on `parent` whose version at each height `version_at` decides; returns hash by height
// (position 0 is the parent).
std::vector<Hash256> build(Chain& chain, const Hash256& parent, size_t count,
                           const std::function<uint32_t(uint32_t)>& version_at, uint64_t nonce = 0) {
  HeaderMaker maker(chain, parent);
  std::vector<BlockHeader> headers;
  // The maker stands at the header it made last, so height() + 1 is the height of the header about
  // to be made, and version_at is asked about that one.
  for (size_t i = 0; i < count; ++i) headers.push_back(maker.next(0, version_at(maker.height() + 1), nonce));
  auto r = chain.accept_headers(headers);
  // EXPECT and not ASSERT, because the ASSERT macros return without a value and would not compile
  // in a function that returns a vector.
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  std::vector<Hash256> out{parent};
  for (const auto& h : headers) out.push_back(h.block_hash());
  return out;
}

DeploymentState state_at(Chain& chain, const Deployment& d, const Hash256& h) {
  return deploy::deployment_state(chain, d, h);
}

TEST(DeploymentTest, RegtestScheduleLocksInAndActivates) {
  ChainBuilder b;
  auto chain = b.open();
  ASSERT_TRUE(chain);
  const Deployment& dummy = b.params.deployments.at(0);
  ASSERT_EQ(dummy.bit, 1);
  const auto h = build(*chain, b.params.genesis_hash, 80,
                       [](uint32_t height) { return height >= 20 && height < 40 ? kVersion | 2 : kVersion; });
  // The state asked for at h[p] is the one that holds for the block after p, so it changes at p =
  // 19, 39 and 59, the last heights of the windows of 20. The signals at heights 20 to 39 fill the
  // second window: Started after 19, locked in after 39, active after 59.
  for (uint32_t p = 0; p <= 80; ++p) {
    SCOPED_TRACE("after height " + std::to_string(p));
    const DeploymentState want = p < 19   ? DeploymentState::Defined
                                 : p < 39 ? DeploymentState::Started
                                 : p < 59 ? DeploymentState::LockedIn
                                          : DeploymentState::Active;
    EXPECT_EQ(state_at(*chain, dummy, h[p]), want);
  }
  // The headers reach height 80, where the deployment is active, but with block 45 as the tip the
  // answer has to be LockedIn. states_at_tip follows the active chain, not the best header.
  activate(*chain, h[45]);
  EXPECT_EQ(deploy::states_at_tip(*chain), (std::vector<std::pair<std::string, std::string>>{{"testdummy", "LockedIn"}}));
}

TEST(DeploymentTest, CountsOnlyWellFormedSignals) {
  struct Case {
    uint32_t good;
    bool one_malformed;
    DeploymentState after_second_window;
  };
  // These cases bracket the threshold: 17 signals in a window of 20 leave the deployment Started,
  // 18 lock it in.
  const std::vector<Case> cases = {
      {17, false, DeploymentState::Started},
      {17, true, DeploymentState::Started},
      {18, false, DeploymentState::LockedIn},
      {20, false, DeploymentState::LockedIn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.good) + (c.one_malformed ? " and one malformed" : ""));
    ChainBuilder b;
    auto chain = b.open();
    ASSERT_TRUE(chain);
    const auto h = build(*chain, b.params.genesis_hash, 40, [&](uint32_t height) -> uint32_t {
      if (height < 20) return kVersion;
      const uint32_t i = height - 20;
      if (i < c.good) return kVersion | 2;
      // With 17 good signals at heights 20 to 36 this is height 37. Bit 1 is set, but the top
      // three bits read 2 where a signal needs 1. Counting it would make 18 and lock in.
      if (i == c.good && c.one_malformed) return 0x4000'0002;
      return kVersion;
    });
    EXPECT_EQ(state_at(*chain, b.params.deployments[0], h[39]), c.after_second_window);
  }
}

TEST(DeploymentTest, StartAndTimeout) {
  ChainBuilder b;
  auto chain = b.open();
  ASSERT_TRUE(chain);
  // Bit 3 signalled by 18 blocks of the second window; nothing else signals.
  const auto h = build(*chain, b.params.genesis_hash, 70,
                       [](uint32_t height) { return height >= 20 && height < 38 ? kVersion | 8 : kVersion; });
  const uint64_t m19 = chain::block_context(*chain, h[19]).median_time_past;
  const uint64_t m39 = chain::block_context(*chain, h[39]).median_time_past;
  // The cases use these two medians as start and timeout, so they must differ: with equal values
  // "fails" would already fail at 19 and "starts late" would already have started there.
  ASSERT_LT(m19, m39);
  struct Case {
    Deployment d;
    DeploymentState at19, at39, at59;
  };
  // Limits placed exactly on a boundary's median show that both comparisons include equality. Each
  // case has its own bit, so only the first one sees the 18 signals.
  const std::vector<Case> cases = {
      // Locked in at the very window the timeout is reached.
      {{"locks", 0, m39, 3}, DeploymentState::Started, DeploymentState::LockedIn, DeploymentState::Active},
      {{"fails", 0, m39, 4}, DeploymentState::Started, DeploymentState::Failed, DeploymentState::Failed},
      {{"fails at once", 0, m19, 5}, DeploymentState::Failed, DeploymentState::Failed, DeploymentState::Failed},
      {{"starts late", m39, UINT64_MAX, 6}, DeploymentState::Defined, DeploymentState::Started,
       DeploymentState::Started},
      {{"never starts", UINT64_MAX, UINT64_MAX, 7}, DeploymentState::Defined, DeploymentState::Defined,
       DeploymentState::Defined},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.d.name);
    // The latest boundary is asked first, so its state has to be worked out through the earlier
    // windows before those were queried themselves.
    EXPECT_EQ(state_at(*chain, c.d, h[59]), c.at59);
    EXPECT_EQ(state_at(*chain, c.d, h[39]), c.at39);
    EXPECT_EQ(state_at(*chain, c.d, h[19]), c.at19);
  }
}

// The state by the rules, without any cache: every window boundary from the first, in order.
DeploymentState recompute(Chain& chain, const Deployment& d, const Hash256& block) {
  const Params& p = chain.params();
  const uint32_t height = chain.header_entry(block)->height;
  // Up to height 18 the first window of 20 is incomplete, so there is no boundary to judge yet.
  if (height + 1 < p.deployment_window) return DeploymentState::Defined;
  std::vector<Hash256> path;  // path[i] at height i
  for (Hash256 at = block;;) {
    path.push_back(at);
    const HeaderEntry& e = *chain.header_entry(at);
    if (e.height == 0) break;
    at = e.header.prev;
  }
  std::reverse(path.begin(), path.end());
  // Median of the block's time and up to ten before it: for height 19 the times at 9 to 19,
  // sorted, of which t[5] is taken. The check on 10 keeps the unsigned subtraction from wrapping.
  auto mtp = [&](uint32_t at) {
    std::vector<uint64_t> t;
    for (uint32_t i = at >= 10 ? at - 10 : 0; i <= at; ++i) t.push_back(chain.header_entry(path[i])->header.time);
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
  };
  DeploymentState s = DeploymentState::Defined;
  // Only finished windows take part. For height 45 the boundaries are 19 and 39, and blocks 40 to
  // 45 have no influence.
  for (uint32_t end = p.deployment_window - 1; end <= height; end += p.deployment_window) {
    const uint64_t m = mtp(end);
    // This cannot undo a started deployment: a header must be later than the median before it, so
    // the median does not fall from one boundary to the next.
    if (m < d.start) {
      s = DeploymentState::Defined;
      continue;
    }
    uint32_t count = 0;
    for (uint32_t i = end + 1 - p.deployment_window; i <= end; ++i) {
      const uint32_t v = chain.header_entry(path[i])->header.version;
      if ((v >> 29) == 1 && ((v >> d.bit) & 1) != 0) ++count;
    }
    // One step at most per boundary. Signals in a window that began as Defined are counted but not
    // used, so a deployment needs a further window to lock in and another to become active.
    switch (s) {
      case DeploymentState::Defined:
        s = m >= d.timeout ? DeploymentState::Failed : DeploymentState::Started;
        break;
      case DeploymentState::Started:
        // The threshold is tested before the timeout, so a window that reaches both locks in.
        s = count >= p.deployment_threshold ? DeploymentState::LockedIn
            : m >= d.timeout                ? DeploymentState::Failed
                                            : DeploymentState::Started;
        break;
      case DeploymentState::LockedIn:
        s = DeploymentState::Active;
        break;
      // Active and Failed are final.
      default:
        break;
    }
  }
  return s;
}

TEST(DeploymentTest, RandomQueryOrderAgreesWithACacheFreeRecomputation) {
  for (uint64_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    ChainBuilder b;
    auto chain = b.open();
    ASSERT_TRUE(chain);
    const uint64_t g = b.params.genesis.header.time;
    const std::vector<Deployment> deployments = {
        b.params.deployments[0],
        {"windowed", g + 600 * 25, g + 600 * 75, 3},
        {"early timeout", 0, g + 600 * 45, 2},
    };
    // Rates run from 0.85 for seed 1 to 1.0 for seed 4, around the 18 of 20 that lock in, so
    // windows can fall on either side of the threshold.
    const double signal_rate = 0.8 + 0.05 * static_cast<double>(seed);
    auto version_at = [&](uint32_t) {
      uint32_t v = kVersion;
      for (uint32_t bit : {1u, 2u, 3u})
        if (std::uniform_real_distribution<double>(0, 1)(rng) < signal_rate) v |= 1u << bit;
      // About one header in 40 sets bits 1, 2 and 3 under top bits that read 3, so none of its
      // signals may count.
      if (rng() % 40 == 0) v = 0x6000'000E;
      return v;
    };
    std::vector<Hash256> all = build(*chain, b.params.genesis_hash, 120, version_at);
    // Forks at height 30, inside the second window. Both chains share the boundary at 19 but have
    // their own block at 39, so a state stored for one must not answer for the other.
    const auto branch = build(*chain, all[30], 70, version_at, 9);
    all.insert(all.end(), branch.begin() + 1, branch.end());
    for (int q = 0; q < 400; ++q) {
      const Hash256& h = all[rng() % all.size()];
      const Deployment& d = deployments[rng() % deployments.size()];
      ASSERT_EQ(state_at(*chain, d, h), recompute(*chain, d, h))
          << d.name << " after height " << chain->header_entry(h)->height << " query " << q;
    }
    // Without stored states the comparison above would say nothing about the cache.
    EXPECT_FALSE(A::deployment_cache(*chain).empty());
  }
}

TEST(UpgradeWarningTest, MoreThanHalfOfTheLastHundredUnknown) {
  ChainBuilder b;
  auto chain = b.open();
  ASSERT_TRUE(chain);
  chain->update_upgrade_warning();
  EXPECT_FALSE(chain->upgrade_needed());
  const auto h = build(*chain, b.params.genesis_hash, 120, [](uint32_t) { return kVersion | 2; });
  activate(*chain, h.back());
  // Rewrites versions in the index entries only. The entries stay under their old hashes, so h
  // still finds them.
  auto set_unknown = [&](size_t from_height, size_t count, uint32_t version) {
    for (size_t i = 0; i < count; ++i) A::entry(*chain, h[from_height + i]).header.version = version;
  };
  // Heights 21 to 120 are the last hundred; height 20 below them does not count.
  set_unknown(20, 1, 0x1000'0000);
  // Heights 21 to 70 make exactly 50 unknown of 100, which is not more than half. The other 50
  // signal bit 1, which a deployment uses, and must not count.
  set_unknown(21, 50, kVersion | 4);
  chain->update_upgrade_warning();
  EXPECT_FALSE(chain->upgrade_needed());
  // Height 71 is the 51st unknown block, this time through its top bits and not through an
  // unassigned bit.
  set_unknown(71, 1, 0x1000'0000);
  chain->update_upgrade_warning();
  EXPECT_TRUE(chain->upgrade_needed());
  // With two active blocks, one unknown, and the genesis never looked at.
  activate(*chain, h[1]);
  // The warning raised above has to clear again, so each update decides afresh.
  A::entry(*chain, h[1]).header.version = 0;
  chain->update_upgrade_warning();
  EXPECT_FALSE(chain->upgrade_needed());
}

TEST(DeploymentDeathTest, BitOf32OrMoreStopsTheProgram) {
  // In this style the child process runs the test again from its start, so the setup below is
  // repeated there up to the statement that dies.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ChainBuilder b;
  auto chain = b.open();
  ASSERT_TRUE(chain);
  const Deployment wide{"wide", 0, UINT64_MAX, 32};
  EXPECT_DEATH(deploy::deployment_state(*chain, wide, chain->tip_hash()), "deployment bit 32 is 32 or more");
  // The check above hands the deployment in directly. This one puts it among the chain's own
  // parameters, where update_upgrade_warning finds it.
  A::params(*chain).deployments.push_back(Deployment{"wider", 0, UINT64_MAX, 40});
  EXPECT_DEATH(chain->update_upgrade_warning(), "deployment bit 40 is 32 or more");
}

TEST(BlockContextTest, MedianHeightVersionParent) {
  ChainBuilder b;
  auto chain = b.open();
  ASSERT_TRUE(chain);
  const auto h = build(*chain, b.params.genesis_hash, 12, [](uint32_t height) { return kVersion + height; });
  const BlockContext c = chain::block_context(*chain, h[12]);
  EXPECT_EQ(c.height, 12u);
  EXPECT_EQ(c.version, kVersion + 12);
  EXPECT_EQ(c.prev, h[11]);
  // The median covers the eleven blocks at heights 2 to 12, and the sixth of them is height 7.
  EXPECT_EQ(c.median_time_past, chain->header_entry(h[7])->header.time);
}

}  // namespace
}  // namespace fenk
