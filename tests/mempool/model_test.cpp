// Random inserts, removals, trims and expiries over random graphs of non-conflicting entries,
// checked against a plain reference that finds descendants by brute force.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "src/mempool.h"
#include "tests/mempool/pool_fixture.h"

namespace fenk {
namespace {

using testing_pool::confirmed;
using testing_pool::EntryMaker;
using testing_pool::EntrySpec;

// Keeps nothing but the entries: totals, descendants and rates are worked out afresh on every
// call. The pool's running size and spent map are therefore checked against values that cannot
// drift in the same way.
class Reference {
 public:
  std::map<Hash256, EntrySpec> entries;  // what each entry was made from

  uint64_t total() const {
    uint64_t t = 0;
    for (const auto& [txid, e] : entries) t += e.size;
    return t;
  }
  // The txid and every entry reaching it through inputs, found by rescanning until nothing is added.
  std::set<Hash256> closure(const Hash256& root) const {
    std::set<Hash256> out;
    // An absent root gives an empty set, so removing its closure does nothing. The trim below and
    // the random removals both rely on this.
    if (!entries.contains(root)) return out;
    out.insert(root);
    // The map runs in txid order, which says nothing about parentage, so a child may be visited
    // before its parent has joined the set. Passes repeat until one adds nothing; a chain whose
    // txids sort against its order gains one generation a pass.
    for (bool grew = true; grew;) {
      grew = false;
      for (const auto& [txid, e] : entries) {
        if (out.contains(txid)) continue;
        for (const OutPoint& in : e.inputs) {
          if (out.contains(in.txid)) {
            out.insert(txid);
            grew = true;
            break;
          }
        }
      }
    }
    return out;
  }
  void remove_all(const std::set<Hash256>& txids) {
    for (const Hash256& t : txids) entries.erase(t);
  }
  void trim() {
    uint64_t size = total();
    if (size <= Mempool::kTrimThreshold) return;
    // The order is fixed once, before anything is removed. A txid that went earlier as a
    // descendant still turns up in the list, but its closure is then empty and the size stays as
    // it was.
    std::vector<std::pair<uint64_t, Hash256>> order;
    for (const auto& [txid, e] : entries) order.emplace_back(e.fee * 1000 / e.size, txid);
    std::sort(order.begin(), order.end());
    for (const auto& [rate, txid] : order) {
      if (size <= Mempool::kTrimTarget) break;
      remove_all(closure(txid));
      size = total();
    }
  }
  void expire(uint64_t now) {
    // The times are unsigned: without this return, now - kMaxAge would wrap to a huge cutoff and
    // every entry would count as too old.
    if (now < Mempool::kMaxAge) return;
    // Victims are collected first and erased after the loop. Erasing inside it could invalidate
    // the iterator, and would cut the links through which later closures find their descendants.
    std::set<Hash256> gone;
    for (const auto& [txid, e] : entries) {
      if (e.time < now - Mempool::kMaxAge) {
        const std::set<Hash256> c = closure(txid);
        gone.insert(c.begin(), c.end());
      }
    }
    remove_all(gone);
  }
};

// A failed ASSERT here leaves only this function, so the caller has to ask HasFatalFailure before
// it goes on.
void expect_matches(const Mempool& pool, const Reference& ref, uint64_t seed, int step) {
  SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step));
  ASSERT_EQ(pool.count(), ref.entries.size());
  size_t inputs = 0;
  for (const auto& [txid, e] : ref.entries) {
    ASSERT_TRUE(pool.contains(txid));
    for (const OutPoint& in : e.inputs) {
      ++inputs;
      ASSERT_EQ(pool.spender(in), txid);
    }
  }
  // As many spent rows as inputs, each naming its spender: no outpoint is spent twice.
  ASSERT_EQ(pool.spent().size(), inputs);
  ASSERT_EQ(pool.total_size(), ref.total());
}

TEST(MempoolModel, RandomOperationsAgreeWithTheReference) {
  for (uint64_t seed : {1131u, 1132u, 1133u, 1134u}) {
    std::mt19937_64 rng(seed);
    // n must not be zero, as it is the divisor. The callers pass constants, an output count of at
    // least 1, or the entry count after checking that it is not empty.
    auto below = [&](uint64_t n) { return rng() % n; };
    Mempool pool;
    Reference ref;
    EntryMaker maker;
    uint32_t next_confirmed = 0;
    uint64_t now = 2'000'000;
    int step = 0;
    for (; step < 1500; ++step) {
      const uint64_t op = below(100);
      // Of 100 draws, 65 insert, 5 remove one entry, 10 remove with descendants, 14 trim and 6
      // expire, so the pool tends to grow until a trim or expiry cuts it.
      if (op < 65) {
        // Insert: spend fresh confirmed outpoints and unspent outputs of pool entries.
        EntrySpec spec;
        const size_t n_in = 1 + below(3);
        for (size_t k = 0; k < n_in; ++k) {
          if (!ref.entries.empty() && below(3) != 0) {
            auto it = ref.entries.begin();
            std::advance(it, static_cast<long>(below(ref.entries.size())));
            const OutPoint o{it->first, static_cast<uint32_t>(below(it->second.outputs))};
            // Entries must not conflict. The pool knows the outpoints spent by earlier entries but
            // not those already picked for this one, so both places are searched.
            const bool taken = pool.spender(o).has_value() ||
                               std::find(spec.inputs.begin(), spec.inputs.end(), o) != spec.inputs.end();
            if (!taken) spec.inputs.push_back(o);
          } else {
            spec.inputs.push_back(confirmed(next_confirmed++, static_cast<uint32_t>(below(3))));
          }
        }
        // Every pick may have hit a taken output and been skipped; a fresh confirmed outpoint then
        // keeps the entry from having no inputs.
        if (spec.inputs.empty()) spec.inputs.push_back(confirmed(next_confirmed++));
        spec.outputs = 1 + below(3);
        // Sizes average about 3,000,000, so some 34 entries are enough to pass the 100,000,000
        // threshold.
        spec.size = 1 + below(6'000'000);
        // About a quarter get fee = size, a rate of exactly 1,000, so that equal rates occur and
        // the txid has to decide the trim order.
        spec.fee = below(4) == 0 ? spec.size : below(5'000'000'000);
        // Ages run up to 999 s past kMaxAge, so some entries are already due at the next expiry.
        // The clock starts at 2,000,000, above the largest age, and the subtraction cannot wrap.
        spec.time = now - below(Mempool::kMaxAge + 1000);
        const Hash256 txid = maker.add(pool, spec);
        ref.entries[txid] = spec;
      } else if (op < 70) {
        // Remove one entry alone (its children keep their now-missing parent's outpoints spent).
        Hash256 t = confirmed(7).txid;
        // One draw in five keeps the made-up txid, which exercises removal of an entry that is not
        // there.
        if (!ref.entries.empty() && below(5) != 0) {
          auto it = ref.entries.begin();
          std::advance(it, static_cast<long>(below(ref.entries.size())));
          t = it->first;
        }
        const std::optional<MempoolEntry> got = pool.remove(t);
        ASSERT_EQ(got.has_value(), ref.entries.contains(t)) << "seed " << seed;
        if (got) {
          ASSERT_EQ(got->size, ref.entries[t].size);
        }
        ref.entries.erase(t);
      } else if (op < 80) {
        Hash256 t = confirmed(8).txid;
        if (!ref.entries.empty()) {
          auto it = ref.entries.begin();
          std::advance(it, static_cast<long>(below(ref.entries.size())));
          t = it->first;
        }
        pool.remove_with_descendants(t);
        ref.remove_all(ref.closure(t));
      } else if (op < 94) {
        const uint64_t before = pool.total_size();
        pool.trim();
        ref.trim();
        if (before > Mempool::kTrimThreshold) {
          ASSERT_LE(pool.total_size(), Mempool::kTrimTarget) << "seed " << seed;
        } else {
          ASSERT_EQ(pool.total_size(), before) << "seed " << seed;
        }
      } else {
        // The clock only moves forward, by less than an eighth of kMaxAge (151,200 s) a step, so
        // entries age out gradually.
        now += below(Mempool::kMaxAge / 8);
        pool.expire(now);
        ref.expire(now);
      }
      expect_matches(pool, ref, seed, step);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace fenk
