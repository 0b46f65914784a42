// Header acceptance: the rules of a header list, then storage and indexing.
#include <gtest/gtest.h>

#include <set>

#include "tests/chain/chain_fixture.h"

namespace fenk {
namespace {

using namespace header_status;
using testing_chain::activate;
using testing_chain::ChainBuilder;
using testing_chain::HeaderMaker;
using testing_chain::kVersion;
using A = ChainTestAccess;

// Reduces a result to one string, so that acceptance and the exact error text can be compared in
// the same way.
std::string text_of(const Result<std::vector<std::pair<Hash256, BlockHeader>>, ChainError>& r) {
  return r.ok() ? "ok" : r.error().to_string();
}

TEST(CheckHeadersTest, EmptyUnknownParentAndDisconnectedLists) {
  ChainBuilder b;
  auto chain = b.open();
  ASSERT_TRUE(chain);
  auto empty = chain->check_headers({});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  HeaderMaker maker(*chain, b.params.genesis_hash);
  const auto headers = maker.take(3);
  // The parent of headers[1] is headers[0], which the chain has not seen. This gives an error kind
  // of its own, apart from a broken rule.
  auto orphan = chain->check_headers({headers[1], headers[2]});
  ASSERT_FALSE(orphan.ok());
  EXPECT_EQ(orphan.error().kind(), ChainError::Kind::UnknownParent);

  ASSERT_TRUE(chain->accept_headers({headers[0]}).ok());
  // The second does not name the first, even though the first is known.
  const auto gap = chain->check_headers({headers[0], headers[2]});
  EXPECT_EQ(text_of(gap), "invalid: headers do not connect");
  const auto good = chain->check_headers({headers[0], headers[1], headers[2]});
  ASSERT_TRUE(good.ok());
  // The known headers[0] is left out of the result, which holds the new headers with their hashes,
  // in list order.
  ASSERT_EQ(good->size(), 2u);
  EXPECT_EQ((*good)[0].first, headers[1].block_hash());
  EXPECT_EQ((*good)[1].second, headers[2]);
}

TEST(CheckHeadersTest, KnownHeadersAreSkippedEvenInvalidOnes) {
  ChainBuilder b;
  auto chain = b.open();
  ASSERT_TRUE(chain);
  HeaderMaker maker(*chain, b.params.genesis_hash);
  const auto headers = maker.take(3);
  ASSERT_TRUE(chain->accept_headers({headers[0], headers[1]}).ok());
  // Set directly in the index, so the flag is on this one entry and nothing is written to storage.
  A::entry(*chain, headers[1].block_hash()).status |= INVALID;
  auto known = chain->check_headers({headers[0], headers[1]});
  ASSERT_TRUE(known.ok());
  EXPECT_TRUE(known->empty());
  const size_t commits = b.log->records.size();
  ASSERT_TRUE(chain->accept_headers({headers[0], headers[1]}).ok());
  // A list without new headers makes no commit.
  EXPECT_EQ(b.log->records.size(), commits);
  // Skipping an invalid header does not make it a valid parent: the refusal comes from headers[2],
  // with the same result when it is sent alone below.
  EXPECT_EQ(text_of(chain->check_headers({headers[0], headers[1], headers[2]})),
            "invalid: builds on an invalid block");
  EXPECT_EQ(text_of(chain->check_headers({headers[2]})), "invalid: builds on an invalid block");
}

TEST(CheckHeadersTest, MedianTimeAndFutureLimit) {
  ChainBuilder b;
  auto chain = b.open();
  ASSERT_TRUE(chain);
  const auto ten = ChainBuilder::extend(*chain, 10);
  const uint64_t median = chain::median_time(chain->recent_times(ten.back()));
  // The genesis and ten headers give eleven times at heights 0 to 10. The middle one is height 5,
  // which is ten[4].
  EXPECT_EQ(median, chain->header_entry(ten[4])->header.time);
  {
    HeaderMaker maker(*chain, ten.back());
    // A time equal to the median is refused, so the earliest valid time is one second later. Each
    // check takes a new maker, because a maker goes on from the header it made last.
    EXPECT_EQ(text_of(chain->check_headers({maker.next(median)})), "invalid: block time too early");
  }
  {
    HeaderMaker maker(*chain, ten.back());
    EXPECT_EQ(text_of(chain->check_headers({maker.next(median + 1)})), "ok");
  }
  const uint64_t now = b.clock->unix_seconds();
  {
    HeaderMaker maker(*chain, ten.back());
    // Exactly two hours ahead still passes, one second more does not.
    EXPECT_EQ(text_of(chain->check_headers({maker.next(now + 7'200)})), "ok");
  }
  {
    HeaderMaker maker(*chain, ten.back());
    auto late = chain->check_headers({maker.next(now + 7'201)});
    ASSERT_FALSE(late.ok());
    // Rejected is a different kind from a broken rule, and its text has no "invalid: " in front.
    EXPECT_EQ(late.error().kind(), ChainError::Kind::Rejected);
    EXPECT_EQ(late.error().to_string(), "block time too far in the future");
  }
  // A clock before 1970 reads 0: the limit is 7,200.
  b.clock->set_unix(0);
  HeaderMaker maker(*chain, ten.back());
  // Even a header with the maker's own time lies beyond that limit.
  EXPECT_EQ(text_of(chain->check_headers({maker.next()})), "block time too far in the future");
}

TEST(CheckHeadersTest, WrongDifficulty) {
  ChainBuilder b;
  auto chain = b.open();
  ASSERT_TRUE(chain);
  HeaderMaker maker(*chain, b.params.genesis_hash);
  BlockHeader h = maker.next();
  // Changed after the header was made, so the difficulty is the only rule it breaks.
  h.bits -= 1;
  EXPECT_EQ(text_of(chain->check_headers({h})), "invalid: wrong difficulty");
}

TEST(CheckHeadersTest, RetargetingNetworkCarriesTheAnchorThroughTheList) {
  ChainBuilder b(ChainBuilder::Where::Memory, Params::test());
  auto chain = b.open();
  ASSERT_TRUE(chain);
  HeaderMaker maker(*chain, b.params.genesis_hash);
  std::vector<BlockHeader> headers;
  uint64_t t = b.params.genesis.header.time;
  for (int i = 0; i < 30; ++i) {
    t += (i % 3 == 0) ? 60 : 1'500;  // off schedule, so the bits move
    headers.push_back(maker.next(t));
  }
  std::set<uint32_t> bits;
  for (const auto& h : headers) bits.insert(h.bits);
  // Makes sure that the difficulty really changed along the list. With constant bits the checks
  // below would pass even if the context were not carried forward.
  EXPECT_GT(bits.size(), 2u);
  // In one list, and again split so that the context comes from the index.
  auto whole = chain->check_headers(headers);
  ASSERT_TRUE(whole.ok()) << whole.error().to_string();
  EXPECT_EQ(whole->size(), headers.size());
  // check_headers stored nothing, so the same headers are still new here. Pieces of 1, 6 and 23
  // headers make each later piece start from a parent that only the index knows.
  ASSERT_TRUE(chain->accept_headers({headers.begin(), headers.begin() + 1}).ok());
  ASSERT_TRUE(chain->accept_headers({headers.begin() + 1, headers.begin() + 7}).ok());
  ASSERT_TRUE(chain->accept_headers({headers.begin() + 7, headers.end()}).ok());
  EXPECT_EQ(chain->best_headers().back(), headers.back().block_hash());
}

TEST(CheckHeadersTest, FinalDepth) {
  ChainBuilder b;
  auto chain = b.open();
  ASSERT_TRUE(chain);
  const auto main = ChainBuilder::extend(*chain, 101);  // main[i] at height i + 1
  activate(*chain, main.back());
  auto branch_on = [&](const Hash256& parent, size_t count) {
    // The nonce 77 sets the branch apart from the main chain. Nothing is stored by the check, so
    // the same branch can be asked about again after a status has changed.
    HeaderMaker maker(*chain, parent);
    return chain->check_headers(maker.take(count, kVersion, 77));
  };
  // 99 below the tip passes, with its active successor on time, and so does its second header.
  A::entry(*chain, main[2]).status |= ON_TIME;
  // The tip is at height 101 and main[1] at height 2, so the fork is 99 deep. The second header
  // builds on the first new one, not on an active block.
  EXPECT_EQ(text_of(branch_on(main[1], 2)), "ok");
  // 100 below: refused only when the active block above it arrived on time.
  EXPECT_EQ(text_of(branch_on(main[0], 1)), "ok");
  // main[1] is the active block right above main[0]. This flag is the only difference between the
  // accepted list above and the refused one below.
  A::entry(*chain, main[1]).status |= ON_TIME;
  auto refused = branch_on(main[0], 1);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ChainError::Kind::Rejected);
  EXPECT_EQ(refused.error().to_string(), "forks off below the final depth");
  // The rule looks at the first new header: a list that starts with known active headers gets there.
  HeaderMaker maker(*chain, main[0]);
  const BlockHeader fork = maker.next(0, kVersion, 77);
  // main[0] itself is known and skipped, so the depth rule is applied to fork, the first new
  // header, whose parent is 100 below the tip.
  EXPECT_EQ(text_of(chain->check_headers({chain->header_entry(main[0])->header, fork})),
            "forks off below the final depth");
}

TEST(CheckHeadersTest, Checkpoints) {
  Params p = Params::regtest();
  ChainBuilder probe(ChainBuilder::Where::Memory, p);
  auto c0 = probe.open();
  ASSERT_TRUE(c0);
  HeaderMaker m0(*c0, p.genesis_hash);
  // Made once on a separate chain, since the hashes have to be known before the checkpoints can
  // name them. The chains below start from the same genesis and differ in their checkpoints only.
  const auto headers = m0.take(2);
  struct Case {
    std::vector<Checkpoint> checkpoints;
    std::string result;
  };
  // The two headers have heights 1 and 2. Text that is not a hash counts as a conflict and is not
  // ignored, while a checkpoint at height 3 has no say over a list that ends at 2.
  const std::vector<Case> cases = {
      {{{2, headers[1].block_hash().to_hex()}}, "ok"},
      {{{2, Hash256{}.to_hex()}}, "invalid: conflicts with a checkpoint"},
      {{{2, "not hex"}}, "invalid: conflicts with a checkpoint"},
      {{{1, headers[0].block_hash().to_hex()}, {2, headers[1].block_hash().to_hex()}}, "ok"},
      {{{3, Hash256{}.to_hex()}}, "ok"},
  };
  for (const Case& c : cases) {
    Params q = p;
    q.checkpoints = c.checkpoints;
    ChainBuilder b(ChainBuilder::Where::Memory, q);
    auto chain = b.open();
    ASSERT_TRUE(chain);
    EXPECT_EQ(text_of(chain->check_headers(headers)), c.result);
  }
}

TEST(AcceptHeadersTest, StoredWithParentHeightPlusOneAndStatusZeroThenIndexed) {
  ChainBuilder b;
  auto chain = b.open();
  ASSERT_TRUE(chain);
  const auto first = ChainBuilder::extend(*chain, 3);
  HeaderMaker maker(*chain, first.back());
  const auto headers = maker.take(2);
  ASSERT_TRUE(chain->accept_headers(headers).ok());
  EXPECT_EQ(b.log->records.back(), (CommitRecord{CommitKind::Headers, tolv::Durability::None, true}));
  // Reads the table directly, so the stored rows are checked apart from the index in memory.
  auto txn = A::db(*chain).begin_read();
  ASSERT_TRUE(txn.ok());
  auto table = txn->open_table(chain::HEADERS);
  ASSERT_TRUE(table.ok());
  for (size_t i = 0; i < headers.size(); ++i) {
    const Hash256 h = headers[i].block_hash();
    auto row = table->get(h.bytes);
    ASSERT_TRUE(row.ok() && *row);
    auto rec = HeaderRecord::decode((*row)->bytes());
    ASSERT_TRUE(rec.ok());
    // Three headers are already there, so the new ones have heights 4 and 5. Status 0 means that
    // no flag is set on a header just accepted.
    EXPECT_EQ(*rec, (HeaderRecord{headers[i], static_cast<uint32_t>(4 + i), 0}));
    ASSERT_NE(chain->header_entry(h), nullptr);
    EXPECT_EQ(chain->header_entry(h)->height, 4 + i);
  }
  EXPECT_EQ(chain->best_headers().back(), headers.back().block_hash());
  // The genesis, the three earlier headers and the two new ones.
  EXPECT_EQ(chain->best_headers().size(), 6u);
}

}  // namespace
}  // namespace fenk
