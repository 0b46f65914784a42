// Queries of peers and RPC: locators, header answers, blocks to fetch, blocks missing data, hash rate.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/chain/chain_fixture.h"

namespace fenk {
namespace {

using namespace header_status;
using testing_chain::activate;
using testing_chain::ChainBuilder;
using testing_chain::HeaderMaker;
using A = ChainTestAccess;

// Heights of the hashes in a chain's index.
std::vector<uint32_t> heights(const Chain& chain, const std::vector<Hash256>& hashes) {
  // Every hash has to be in the index, because its entry is read straight away.
  std::vector<uint32_t> out;
  for (const Hash256& h : hashes) out.push_back(chain.header_entry(h)->height);
  return out;
}

TEST(LocatorTest, DenseThenDoublingEndingWithGenesis) {
  ChainBuilder b;
  auto chain = b.open();
  ASSERT_TRUE(chain);
  EXPECT_EQ(chain->locator(), std::vector<Hash256>{b.params.genesis_hash});
  ChainBuilder::extend(*chain, 10);
  EXPECT_EQ(heights(*chain, chain->locator()), (std::vector<uint32_t>{10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}));
  ChainBuilder::extend(*chain, 10);
  // Ten hashes go down one by one, then the step doubles: from 11 back 2 to 9, back 4 to 5, and
  // back 8 would pass below 0, so genesis closes the list.
  EXPECT_EQ(heights(*chain, chain->locator()),
            (std::vector<uint32_t>{20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 9, 5, 0}));
  ChainBuilder::extend(*chain, 80);
  const auto loc = chain->locator();
  EXPECT_EQ(loc.front(), chain->best_headers().back());
  EXPECT_EQ(loc.back(), b.params.genesis_hash);
  EXPECT_EQ(std::count(loc.begin(), loc.end(), b.params.genesis_hash), 1);
}

TEST(HeadersAfterLocatorTest, StartsAfterTheFirstActiveHash) {
  ChainBuilder b;
  auto chain = b.open();
  ASSERT_TRUE(chain);
  const auto main = ChainBuilder::extend(*chain, 10);
  const auto side = ChainBuilder::extend(*chain, 3, &main[2], 5);
  activate(*chain, main.back());
  auto heights_of = [&](const std::vector<BlockHeader>& hs) {
    std::vector<uint32_t> out;
    for (const auto& h : hs) out.push_back(chain->header_entry(h.block_hash())->height);
    return out;
  };
  // side[2] is not on the active chain and is passed over. main[4] at height 5 is the first active
  // hash, so the answer starts at 6; main[1] after it has no effect.
  EXPECT_EQ(heights_of(chain->headers_after_locator({side[2], main[4], main[1]}, 2000)),
            (std::vector<uint32_t>{6, 7, 8, 9, 10}));
  // With no active hash in the locator the answer starts after genesis, here cut to the limit of
  // 3.
  EXPECT_EQ(heights_of(chain->headers_after_locator({Hash256{}, side[1]}, 3)), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(heights_of(chain->headers_after_locator({}, 2000)).size(), 10u);
  EXPECT_TRUE(chain->headers_after_locator({main.back()}, 2000).empty());
}

TEST(BlocksToFetchTest, AtMostSixteenMissingOldestFirst) {
  ChainBuilder b;
  auto chain = b.open();
  ASSERT_TRUE(chain);
  const auto main = ChainBuilder::extend(*chain, 20);
  activate(*chain, main[2]);
  // 16 beyond the tip, none stored.
  auto got = chain->blocks_to_fetch(main[18]);
  // The tip is at height 3 and main[18] at height 19, so exactly 16 blocks are missing: heights 4
  // to 19.
  EXPECT_EQ(got, (std::vector<Hash256>(main.begin() + 3, main.begin() + 19)));
  // One more block makes 17, and the answer is then empty, not the first 16.
  EXPECT_TRUE(chain->blocks_to_fetch(main[19]).empty());
  // Blocks with data are passed over and do not count.
  A::entry(*chain, main[5]).status |= DATA;
  got = chain->blocks_to_fetch(main[19]);
  // Heights 4 to 20 are 17 blocks, less main[5], which has data.
  ASSERT_EQ(got.size(), 16u);
  EXPECT_EQ(got.front(), main[3]);
  EXPECT_EQ(std::find(got.begin(), got.end(), main[5]), got.end());
  // Unknown, equal work, invalid, and held back give nothing.
  EXPECT_TRUE(chain->blocks_to_fetch(Hash256{}).empty());
  const auto side = ChainBuilder::extend(*chain, 1, &main[1], 3);
  EXPECT_TRUE(chain->blocks_to_fetch(side[0]).empty());
  A::entry(*chain, main[4]).status |= INVALID;
  EXPECT_TRUE(chain->blocks_to_fetch(main[4]).empty());
  A::entry(*chain, main[4]).status &= static_cast<HeaderStatus>(~INVALID);
  // A fork below an on-time block 6 deep needs more than twice the work above the fork.
  activate(*chain, main[7]);
  // This mark is at height 3 and the tip at 8, so the depth is 8 - 3 + 1 = 6. Above the fork at
  // height 2 stand 6 active blocks, so a branch needs more than 12; branch[1] has 2.
  A::entry(*chain, main[2]).status |= ON_TIME;
  const auto branch = ChainBuilder::extend(*chain, 7, &main[1], 4);
  EXPECT_TRUE(chain->is_held_back(branch[1]));
  EXPECT_TRUE(chain->blocks_to_fetch(branch[1]).empty());
}

TEST(BlocksMissingDataTest, PositionsWithoutData) {
  ChainBuilder b;
  auto chain = b.open();
  ASSERT_TRUE(chain);
  const auto main = ChainBuilder::extend(*chain, 6);
  A::entry(*chain, main[1]).status |= DATA;
  const auto got = chain->blocks_missing_data(1, 4);
  // The second argument counts heights looked at, not results: 1 to 4 are four heights, and height
  // 2 has data.
  EXPECT_EQ(got, (std::vector<std::pair<uint32_t, Hash256>>{{1, main[0]}, {3, main[2]}, {4, main[3]}}));
  EXPECT_EQ(chain->blocks_missing_data(5, 256).size(), 2u);
  EXPECT_TRUE(chain->blocks_missing_data(7, 256).empty());
  // Only height 0 is looked at, and genesis has its data.
  EXPECT_TRUE(chain->blocks_missing_data(0, 1).empty());
}

TEST(NetworkHashRateTest, WorkOverSeconds) {
  ChainBuilder b;
  auto chain = b.open();
  ASSERT_TRUE(chain);
  const auto main = ChainBuilder::extend(*chain, 50);
  activate(*chain, main[0]);
  // A window longer than the chain starts at height 1, not at genesis, so a tip at height 1 leaves
  // no span and the rate is 0.
  EXPECT_EQ(chain->network_hash_rate(120), 0.0);
  activate(*chain, main.back());
  const HeaderEntry& tip = *chain->header_entry(main.back());
  const HeaderEntry& first = *chain->header_entry(main[0]);
  const double work = (tip.chain_work - first.chain_work).low_u128_to_double();
  EXPECT_DOUBLE_EQ(chain->network_hash_rate(120), work / static_cast<double>(tip.header.time - first.header.time));
  // A window of 10 from height 50 starts at height 40, which is main[39]; the work of the start
  // block itself does not count.
  const HeaderEntry& tenth = *chain->header_entry(main[39]);
  EXPECT_DOUBLE_EQ(chain->network_hash_rate(10), (tip.chain_work - tenth.chain_work).low_u128_to_double() /
                                                     static_cast<double>(tip.header.time - tenth.header.time));
  // A tip dated before the start counts one second.
  A::entry(*chain, main.back()).header.time = first.header.time - 5;
  // The time difference would be -5 seconds; it is taken as 1, so the rate equals the work.
  EXPECT_DOUBLE_EQ(chain->network_hash_rate(120), work);
}

}  // namespace
}  // namespace fenk
