// Randomized model test of the write side against std::map: inserts, replacements, in-place replacements,
// reserved values, removals, retain, extraction, lookups and ranges, in transactions that commit, abort,
// and reopen the file cleanly or as after a crash. After every transaction the tree's structure and the
// transaction's page accounting are checked; after every reopen every checksum is verified. The test
// fails when a path of insertion or deletion never ran.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <random>

#include "tests/btree/mut_fixture.h"

namespace mut_test {
namespace {

using tolv::btree_mutator::Path;
using tolv::btree_mutator::PathCounts;

// Replays a seeded random workload on a tree and on a std::map that orders its keys with the
// tree's own compare function, and fails at the first difference. Workload draws keys and values,
// and ModelRun applies each operation to both sides and compares the results. A transaction works
// on a copy of the committed model, which replaces the committed model only if the commit
// succeeds, so an abort falls back to the earlier state. Path counts add up over all page sizes
// and seeds, and are checked once those runs are over.
struct KeyOrder {
  tolv::KeyCompare compare;
  bool operator()(const Bytes& a, const Bytes& b) const { return compare(a, b) < 0; }
};
using Model = std::map<Bytes, Bytes, KeyOrder>;

// Sizes that land on the page size's split and merge thresholds: mostly small pairs, some of a sizable
// fraction of a page, a few of at least a page.
class Workload {
 public:
  // The key pool holds 500 to 2999 keys and is fixed for the whole run. Operations draw from it
  // again and again, so they hit present keys as well as absent ones. Short keys can occur in the
  // pool twice.
  Workload(uint64_t seed, uint32_t page_size, tolv::FixedWidth key_width)
      : rng_(seed), page_size_(page_size), key_width_(key_width) {
    const size_t pool = 500 + rng_() % 2500;
    for (size_t i = 0; i < pool; ++i) keys_.push_back(make_key());
  }

  std::mt19937_64& rng() { return rng_; }
  // Returns 0 to n - 1, so n must not be zero. The C++ standard fixes the output of mt19937_64 but
  // not that of its distributions, so the plain modulo makes a seed give the same draws with any
  // standard library.
  size_t pick(size_t n) { return static_cast<size_t>(rng_() % n); }
  bool chance(unsigned percent) { return rng_() % 100 < percent; }

  const Bytes& key() { return keys_[pick(keys_.size())]; }
  // Out of 1000 rolls, 30 give an empty value, 670 a small one, 260 a sizable one and 40 one of at
  // least a page. With 512-byte pages the last three are 0 to 32, 64 to 319 and 512 to 1024 bytes
  // long.
  Bytes value() {
    const unsigned roll = static_cast<unsigned>(rng_() % 1000);
    size_t len;
    if (roll < 30) {
      len = 0;
    } else if (roll < 700) {
      len = pick(page_size_ / 16 + 1);
    } else if (roll < 960) {
      len = pick(page_size_ / 2) + page_size_ / 8;
    } else {
      len = page_size_ + pick(page_size_ + 1);  // a pair of at least a page
    }
    return filler(len);
  }
  // Each byte is 7 more than the one before, modulo 256, from a random start. Neighbouring bytes
  // therefore differ, and a value read from a shifted offset does not compare equal.
  Bytes filler(size_t len) {
    Bytes v(len);
    const uint8_t seed = static_cast<uint8_t>(rng_());
    for (size_t i = 0; i < len; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
  }

 private:
  // A fixed key width overrides the random length. Otherwise, with 512-byte pages, 80% of the keys
  // have 1 to 16 bytes, 15% have 1 to 64 and 5% have 1 to 256.
  Bytes make_key() {
    const unsigned roll = static_cast<unsigned>(pick(100));
    size_t len = key_width_ ? *key_width_ : 1 + pick(roll < 80 ? 16 : roll < 95 ? page_size_ / 8 : page_size_ / 2);
    Bytes k(len);
    for (auto& c : k) c = static_cast<uint8_t>('a' + rng_() % 26);
    return k;
  }

  std::mt19937_64 rng_;
  uint32_t page_size_;
  tolv::FixedWidth key_width_;
  std::vector<Bytes> keys_;
};

template <class K>
class ModelRun {
 public:
  using Db = TreeDb<K, ByteView>;

  ModelRun(uint64_t seed, uint32_t page_size)
      : work_(seed, page_size, tolv::TypeDescription<K>::fixed_width),
        db_(page_size),
        committed_(KeyOrder{tolv::TypeDescription<K>::compare}) {}

  void run(size_t transactions) {
    // A failed ASSERT returns only from the function it stands in, so this loop and the one over
    // the operations must ask for a fatal failure themselves to stop.
    for (size_t t = 0; t < transactions && !::testing::Test::HasFatalFailure(); ++t) {
      SCOPED_TRACE("transaction " + std::to_string(t));
      transaction();
    }
  }

 private:
  void transaction() {
    auto& tree = db_.begin();
    // The copy takes the comparator along with the pairs.
    Model model = committed_;
    std::set<Bytes, KeyOrder> fresh(KeyOrder{tolv::TypeDescription<K>::compare});  // inserted in this txn
    std::vector<std::pair<tolv::AccessGuard<ByteView>, Bytes>> kept;               // old values kept across changes
    // Some transactions grow the tree, some drain it, so that it gains and loses levels.
    const unsigned mode = static_cast<unsigned>(work_.pick(4));
    // Mode 0 makes a short transaction of 1 to 80 operations, the other modes 1 to 600. Modes 0
    // and 3 keep the plain mix of one_op.
    const size_t ops = 1 + work_.pick(mode == 0 ? 80 : 600);
    for (size_t i = 0; i < ops && !::testing::Test::HasFatalFailure(); ++i) {
      one_op(tree, model, fresh, kept, mode);
      // A tree without a root counts as length 0, which is what the model has after its last key
      // is gone.
      ASSERT_EQ(tree.get_root() ? tree.get_root()->length : 0, model.size());
    }
    // The old values are compared only now, after all later operations, to show that a guard's
    // bytes outlast changes to the tree. The guards are dropped before the structure check and the
    // commit or abort.
    for (auto& [guard, expected] : kept) EXPECT_EQ(Bytes(guard.bytes().begin(), guard.bytes().end()), expected);
    kept.clear();
    const TreeReport report = db_.check_structure(tree.get_root(), false);
    expect_same(report, model);

    // 0 to 14 aborts and 15 to 99 commits. From 88 on the file is reopened too, so a reopen always
    // follows a commit; 88 to 93 pass false to reopen, 94 to 99 pass true.
    const unsigned end = static_cast<unsigned>(work_.pick(100));
    if (end < 15) {
      db_.abort();
    } else {
      auto committed = db_.commit();
      ASSERT_TRUE(committed.ok()) << committed.error().to_string();
      committed_ = model;
    }
    if (end >= 88) {
      db_.reopen(end >= 94);
      db_.verify_committed();
    }
    // This runs after an abort as well, where committed_ is still the model from before the
    // transaction.
    expect_same(db_.check_structure(db_.committed_root(), false), committed_);
  }

  // Walks both sides in step, so the report must list its entries in key order. The size check
  // comes first and keeps the index within the entries.
  void expect_same(const TreeReport& report, const Model& model) {
    ASSERT_EQ(report.entries.size(), model.size());
    size_t i = 0;
    for (const auto& [k, v] : model) {
      ASSERT_EQ(report.entries[i].first, k) << "entry " << i;
      ASSERT_EQ(report.entries[i].second, v) << "entry " << i;
      ++i;
    }
  }

  // The plain mix per 1000 rolls is 380 inserts, 50 reserves, 70 in-place replacements, 350
  // removals, 80 lookups, 40 ranges, 26 extractions and 4 retains. Growing turns every removal
  // into an insert: a roll of 600 is drawn again from 0 to 379. Draining turns 85% of the inserts
  // into removals, drawn again from 500 to 849.
  void one_op(typename Db::Tree& tree, Model& model, std::set<Bytes, KeyOrder>& fresh,
              std::vector<std::pair<tolv::AccessGuard<ByteView>, Bytes>>& kept, unsigned mode) {
    unsigned roll = static_cast<unsigned>(work_.pick(1000));
    if (mode == 1 && roll >= 500 && roll < 850) roll = static_cast<unsigned>(work_.pick(380));             // grow
    if (mode == 2 && roll < 380 && work_.chance(85)) roll = 500 + static_cast<unsigned>(work_.pick(350));  // drain
    if (roll < 380) return insert(tree, model, fresh, kept);
    if (roll < 430) return reserve(tree, model, fresh);
    if (roll < 500) return replace_in_place(tree, model, fresh);
    if (roll < 850) return remove(tree, model, fresh);
    if (roll < 930) return get(tree, model);
    if (roll < 970) return range(tree, model);
    if (roll < 996) return extract(tree, model, fresh);
    return retain(tree, model, fresh);
  }

  void insert(typename Db::Tree& tree, Model& model, std::set<Bytes, KeyOrder>& fresh,
              std::vector<std::pair<tolv::AccessGuard<ByteView>, Bytes>>& kept) {
    const Bytes key = work_.key();
    const Bytes value = work_.value();
    auto r = tree.insert(key, value);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    // The model must still hold the old value here, as it is what the returned guard is compared
    // with. The pair put into kept has its own copy of it, since the assignment below overwrites
    // the model's.
    auto old = model.find(key);
    ASSERT_EQ(r->has_value(), old != model.end());
    if (old != model.end()) {
      ASSERT_EQ(Bytes((*r)->bytes().begin(), (*r)->bytes().end()), old->second);
      if (work_.chance(10) && kept.size() < 8) kept.emplace_back(std::move(**r), old->second);
    }
    model[key] = value;
    fresh.insert(key);
  }

  void reserve(typename Db::Tree& tree, Model& model, std::set<Bytes, KeyOrder>& fresh) {
    const Bytes key = work_.key();
    const Bytes value = work_.value();
    auto r = tree.insert_reserve(key, value.size());
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    ASSERT_EQ(r->len(), value.size());
    // The reserved bytes must read as zero before the test fills them. The guard is then moved
    // into an inner scope, so that it is gone before the next operation on the tree.
    for (uint8_t byte : r->value()) ASSERT_EQ(byte, 0);
    std::copy(value.begin(), value.end(), r->value_mut().begin());
    { tolv::WritableValueGuard released = std::move(*r); }
    model[key] = value;
    fresh.insert(key);
  }

  // Picks only among keys inserted in this transaction, and a new length from 0 to the stored one,
  // never longer. Every operation that deletes keys must take them out of fresh too, or model.at
  // would throw here.
  void replace_in_place(typename Db::Tree& tree, Model& model, std::set<Bytes, KeyOrder>& fresh) {
    if (fresh.empty()) return;
    auto it = fresh.begin();
    std::advance(it, static_cast<long>(work_.pick(fresh.size())));
    Bytes& stored = model.at(*it);
    const Bytes value = work_.filler(work_.pick(stored.size() + 1));
    auto r = tree.insert_inplace(*it, value);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    stored = value;
  }

  void remove(typename Db::Tree& tree, Model& model, std::set<Bytes, KeyOrder>& fresh) {
    Bytes key = work_.key();
    // In 80% of the cases the key moves up to the next present one, wrapping to the first, so that
    // most removals find something. The rest use the drawn key as it is, which may be absent and
    // must then return nothing.
    if (!model.empty() && work_.chance(80)) {
      auto it = model.lower_bound(key);
      if (it == model.end()) it = model.begin();
      key = it->first;
    }
    auto r = tree.remove(key);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    auto old = model.find(key);
    ASSERT_EQ(r->has_value(), old != model.end());
    if (old == model.end()) return;
    ASSERT_EQ(Bytes((*r)->bytes().begin(), (*r)->bytes().end()), old->second);
    model.erase(old);
    fresh.erase(key);
  }

  void get(typename Db::Tree& tree, Model& model) {
    const Bytes key = work_.key();
    auto r = tree.get(key);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    auto it = model.find(key);
    ASSERT_EQ(r->has_value(), it != model.end());
    if (*r) {
      ASSERT_EQ(Bytes((*r)->bytes().begin(), (*r)->bytes().end()), it->second);
    }
  }

  void range(typename Db::Tree& tree, Model& model) {
    Bytes low = work_.key();
    Bytes high = work_.key();
    if (model.key_comp()(high, low)) std::swap(low, high);
    const bool included = work_.chance(50);
    // The bounds are views into low and high, so both must outlive the iteration.
    tolv::KeyRange keys;
    keys.lower = ByteView(low);
    keys.upper = tolv::UpperBound{ByteView(high), included};
    auto it = tree.range(keys);
    ASSERT_TRUE(it.ok()) << it.error().to_string();
    auto expected = model.lower_bound(low);
    for (;;) {
      auto entry = it->next();
      ASSERT_TRUE(entry.ok()) << entry.error().to_string();
      // The tree must end at the same step as the model. With low equal to high and the upper
      // bound excluded, the range is empty even if that key is present.
      const bool in_range = expected != model.end() && (included ? !model.key_comp()(high, expected->first)
                                                                 : model.key_comp()(expected->first, high));
      if (!*entry) {
        ASSERT_FALSE(in_range);
        return;
      }
      ASSERT_TRUE(in_range);
      ASSERT_EQ(Bytes((*entry)->key().begin(), (*entry)->key().end()), expected->first);
      ASSERT_EQ(Bytes((*entry)->value().begin(), (*entry)->value().end()), expected->second);
      ++expected;
    }
  }

  void extract(typename Db::Tree& tree, Model& model, std::set<Bytes, KeyOrder>& fresh) {
    const Bytes bound = work_.key();
    // 30% of the extractions stop after at most 0 to 4 pairs, the others run until the iterator
    // ends. The iterator is destroyed at the end of the inner scope, while the guards in taken
    // live on and are compared afterwards.
    const size_t stop_after = work_.chance(30) ? work_.pick(5) : SIZE_MAX;
    std::vector<std::pair<tolv::AccessGuard<K>, tolv::AccessGuard<ByteView>>> taken;
    {
      auto it = tree.extract_range(bound);
      ASSERT_TRUE(it.ok()) << it.error().to_string();
      while (taken.size() < stop_after) {
        auto entry = it->next();
        ASSERT_TRUE(entry.ok()) << entry.error().to_string();
        if (!*entry) break;
        taken.push_back(std::move(**entry));
      }
    }
    auto expected = model.begin();
    for (auto& [k, v] : taken) {
      ASSERT_NE(expected, model.end());
      ASSERT_TRUE(model.key_comp()(expected->first, bound));
      ASSERT_EQ(Bytes(k.bytes().begin(), k.bytes().end()), expected->first);
      ASSERT_EQ(Bytes(v.bytes().begin(), v.bytes().end()), expected->second);
      fresh.erase(expected->first);
      expected = model.erase(expected);
    }
    // Only an extraction that ran to its end must have removed every key below the bound.
    if (stop_after == SIZE_MAX) {
      ASSERT_TRUE(expected == model.end() || !model.key_comp()(expected->first, bound));
    }
  }

  void retain(typename Db::Tree& tree, Model& model, std::set<Bytes, KeyOrder>& fresh) {
    auto r = tree.retain();
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    ASSERT_FALSE(tree.get_root().has_value());
    model.clear();
    fresh.clear();
  }

  Workload work_;
  Db db_;
  Model committed_;
};

// The paths a test workload must reach; a path that never ran means the test did not cover it.
void expect_every_path(const PathCounts& counts, std::set<Path> unreachable = {}) {
  for (size_t p = 0; p < static_cast<size_t>(Path::Count); ++p) {
    if (unreachable.count(static_cast<Path>(p))) continue;
    EXPECT_GT(counts.runs[p], 0u) << "path never ran: " << tolv::btree_mutator::path_name(static_cast<Path>(p));
  }
}

template <class K>
void run_model(PathCounts& counts) {
  for (const uint32_t page_size : {512u, 1024u, 4096u}) {
    for (uint64_t seed = 1; seed <= 6; ++seed) {
      SCOPED_TRACE("page size " + std::to_string(page_size) + ", seed " + std::to_string(seed));
      // The previous counter is put back before the early return, so the pointer to the caller's
      // local counts does not stay installed after a failure.
      tolv::btree_mutator::PathCounts* previous = tolv::btree_mutator::set_path_counts(&counts);
      ModelRun<K>(seed * 7919 + page_size, page_size).run(page_size == 4096 ? 25 : 40);
      tolv::btree_mutator::set_path_counts(previous);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

TEST(MutModelTest, TextKeysAgainstStdMap) {
  PathCounts counts;
  run_model<std::string_view>(counts);
  expect_every_path(counts);
}

TEST(MutModelTest, FixedWidthKeysAgainstStdMap) {
  PathCounts counts;
  run_model<std::array<uint8_t, 36>>(counts);
  // A branch below the root keeps two children only when its keys are long (a split of three or four
  // keys that exceed a page, or one too big to be underfull); 36-byte keys never are, so no such branch
  // dissolves. The text keys reach these paths.
  expect_every_path(counts, {Path::DeleteDissolvedMerged, Path::DeleteDissolvedMergedSplit});
}

}  // namespace
}  // namespace mut_test
