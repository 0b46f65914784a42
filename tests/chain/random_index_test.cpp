// Random header trees with data arriving in random order and random invalid marks, checked after every
// operation against a brute-force recomputation of linked, INVALID, waiting, the candidates and the best
// header.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "tests/chain/chain_fixture.h"

namespace fenk {
namespace {

using namespace header_status;
using testing_chain::ChainBuilder;
using testing_chain::HeaderMaker;
using testing_chain::kVersion;
using A = ChainTestAccess;

// Keeps a plain reference model of the header tree beside a real chain and answers each question
// by walking parents to genesis instead of reading stored flags. The test applies random
// operations to the chain first and mirrors them in the model, then check_against compares the two
// entry by entry. A refused batch of headers leaves the model as it was. brute_best serves the end
// of a run, where the candidates are rebuilt and the tip is moved about.
struct Model {
  Hash256 genesis;
  // A header's position here must equal the sequence the chain gave it, so genesis goes in first
  // and refused headers stay out.
  std::vector<Hash256> order;  // insertion order
  // Genesis is its own parent, so at() finds a value for any known hash; the walks must stop at
  // genesis or they would loop.
  std::map<Hash256, Hash256> parent;
  // Holds just the hashes passed to mark_invalid; the effect on descendants is derived by
  // invalid().
  std::set<Hash256> marked;
  // Arrival number of a block's data, 0 for genesis and then counting from 1; a missing key means
  // no data yet.
  std::map<Hash256, uint64_t> data_arrival;

  bool invalid(const Hash256& h) const {
    for (Hash256 at = h;; at = parent.at(at)) {
      if (marked.count(at)) return true;
      if (at == genesis) return false;
    }
  }
  // The data test comes before the genesis test, so genesis needs data as well for the walk to
  // succeed.
  bool linked(const Hash256& h) const {
    for (Hash256 at = h;; at = parent.at(at)) {
      if (!data_arrival.count(at)) return false;
      if (at == genesis) return true;
    }
  }
};

void check_against(Chain& chain, const Model& m) {
  ASSERT_EQ(A::index(chain).size(), m.order.size());
  std::map<Hash256, std::vector<std::pair<uint64_t, Hash256>>> waiting;
  for (size_t i = 0; i < m.order.size(); ++i) {
    const Hash256& h = m.order[i];
    const HeaderEntry* e = chain.header_entry(h);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->sequence, i);
    const bool linked = m.linked(h);
    const bool invalid = m.invalid(h);
    ASSERT_EQ(e->linked, linked) << h.to_hex();
    ASSERT_EQ((e->status & INVALID) != 0, invalid) << h.to_hex();
    ASSERT_EQ((e->status & DATA) != 0, m.data_arrival.count(h) == 1);
    // A block waits under its direct parent even if that parent has data itself. In genesis-A-B-C
    // with data for B and C but not A, B waits under A and C under B.
    if (h != m.genesis && m.data_arrival.count(h) && !m.linked(m.parent.at(h))) {
      waiting[m.parent.at(h)].emplace_back(m.data_arrival.at(h), h);
    }
    const bool more_work = e->chain_work > chain.tip_entry().chain_work;
    // This direction is strict, but a candidate with no more work than the tip is tolerated: the
    // loop below asks just for linked and valid.
    if (linked && !invalid && more_work) {
      ASSERT_TRUE(chain.candidates().count(h)) << h.to_hex();
    }
  }
  for (const Hash256& c : chain.candidates()) {
    ASSERT_TRUE(m.linked(c));
    ASSERT_FALSE(m.invalid(c));
  }
  ASSERT_EQ(A::waiting(chain).size(), waiting.size());
  for (auto& [p, children] : waiting) {
    // Pairs compare by arrival first, and arrival numbers are unique, so the hash never decides
    // the order.
    std::sort(children.begin(), children.end());
    std::vector<Hash256> want;
    for (const auto& [arrival, h] : children) want.push_back(h);
    ASSERT_EQ(A::waiting(chain).at(p), want);
  }
}

// The best header by brute force: most work above the tip's, the earliest of equals; else the tip.
Hash256 brute_best(Chain& chain, const Model& m) {
  Hash256 best = chain.tip_hash();
  const HeaderEntry* best_entry = nullptr;
  for (const Hash256& h : m.order) {
    const HeaderEntry& e = *chain.header_entry(h);
    // Linking is not asked for: a header can be the best one before its block data is here.
    if (m.invalid(h) || !(e.chain_work > chain.tip_entry().chain_work)) continue;
    // The strict comparison over insertion order is what lets the earliest of equal headers win.
    if (best_entry == nullptr || e.chain_work > best_entry->chain_work) {
      best = h;
      best_entry = &e;
    }
  }
  return best;
}

TEST(RandomIndexTest, LinkingMarksAndCandidatesMatchBruteForce) {
  for (uint64_t seed : {11u, 12u, 13u, 14u, 15u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    ChainBuilder b;
    auto chain = b.open();
    ASSERT_TRUE(chain);
    Model m;
    m.genesis = b.params.genesis_hash;
    m.order.push_back(m.genesis);
    m.parent[m.genesis] = m.genesis;
    m.data_arrival[m.genesis] = 0;
    uint64_t arrivals = 1;

    for (int op = 0; op < 300; ++op) {
      // Of the 20 values, 0 to 10 add headers, 11 to 18 deliver data and 19 marks a block invalid.
      const unsigned kind = rng() % 20;
      if (kind < 11) {
        const Hash256 parent = m.order[rng() % m.order.size()];
        HeaderMaker maker(*chain, parent);
        const auto headers = maker.take(1 + rng() % 3, kVersion, rng());
        auto r = chain->accept_headers(headers);
        if (m.invalid(parent)) {
          ASSERT_FALSE(r.ok());
          ASSERT_EQ(r.error().to_string(), "invalid: builds on an invalid block");
          continue;
        }
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        Hash256 prev = parent;
        for (const auto& h : headers) {
          m.order.push_back(h.block_hash());
          m.parent[h.block_hash()] = prev;
          prev = h.block_hash();
        }
      } else if (kind < 19) {
        std::vector<Hash256> without;
        for (const Hash256& h : m.order)
          if (!m.data_arrival.count(h)) without.push_back(h);
        if (without.empty()) continue;
        const Hash256 h = without[rng() % without.size()];
        A::entry(*chain, h).status |= DATA;
        m.data_arrival[h] = arrivals++;
        chain->link_block_data(h);
      } else if (m.order.size() > 1) {
        // Starting at 1 keeps genesis from being marked, and the size check above avoids a modulo
        // by zero. A block may be picked twice; marking it again must still succeed.
        const Hash256 h = m.order[1 + rng() % (m.order.size() - 1)];
        ASSERT_TRUE(chain->mark_invalid(h).ok());
        m.marked.insert(h);
      }
      check_against(*chain, m);
      // A failed ASSERT in check_against leaves that function alone, so the loop has to stop here
      // itself.
      if (::testing::Test::HasFatalFailure()) {
        ADD_FAILURE() << "after operation " << op;
        return;
      }
    }
    chain->rebuild_candidates();
    EXPECT_EQ(chain->best_headers().back(), brute_best(*chain, m));

    // With the tip moved to a random valid block, a rebuild keeps exactly the linked valid entries above it.
    for (int round = 0; round < 5; ++round) {
      const Hash256 tip = m.order[rng() % m.order.size()];
      chain::point_chain_at(A::index(*chain), A::active(*chain), tip);
      // Candidates are measured against the tip's work, so they must be rebuilt once the tip has
      // moved.
      chain->rebuild_candidates();
      EXPECT_EQ(chain->best_headers().back(), brute_best(*chain, m));
      HashSet want;
      for (const Hash256& h : m.order) {
        if (m.linked(h) && !m.invalid(h) && chain->header_entry(h)->chain_work > chain->tip_entry().chain_work)
          want.insert(h);
      }
      // Exact equality here, unlike check_against: a rebuild may leave no entry at or below the
      // tip's work.
      EXPECT_EQ(chain->candidates(), want);
    }
  }
}

}  // namespace
}  // namespace fenk
