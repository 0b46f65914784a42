/*
 * Runs the flat containers beside simple models built on standard containers: FlatMap beside
 * std::unordered_map, LruCache beside ReferenceLru. Each random step applies one operation to both
 * sides, so model and container must get the same calls in the same order or the later comparisons
 * mean nothing. The generators have fixed seeds, so the step number in a failure message can be
 * reached again. The other tests use fixed data for growth, clearing, extreme keys and the limits
 * of packed page numbers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tolv/src/tree_store/page_store/flat_map.h"
#include "tolv/src/tree_store/page_store/lru_cache.h"
#include "tolv/src/tree_store/page_store/page_manager.h"

namespace tolv {
namespace {

// Hashes that force long probe runs, shared homes and runs that wrap around the end of the slots.
struct ConstantHash {
  // With one hash for all keys, only the key comparison tells entries apart.
  uint64_t operator()(uint64_t) const { return 0; }
};
struct LastSlotHash {
  uint64_t operator()(uint64_t) const { return ~uint64_t{0}; }
};
struct FewHomesHash {
  // The unsigned sum wraps on purpose: k % 3 of 0, 1 and 2 gives 2^64 - 5, 0 and 5, so the keys
  // share three hashes lying on both sides of the wrap.
  uint64_t operator()(uint64_t k) const { return (k % 3) * 5 + ~uint64_t{0} - 4; }
};

// Long enough that a value left behind by a move shows as an empty string.
std::string value_of(uint64_t key, uint32_t version) {
  return "value-" + std::to_string(key) + "-" + std::to_string(version) + std::string(24, 'x');
}

// Random inserts, replacements, takes, erases and clears against std::unordered_map; the whole content is
// compared after every step. Keys come from a small pool so that erased keys come back often.
template <class Hash>
void run_model(uint32_t seed, uint64_t key_stride, size_t pool, int steps) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  FlatMap<std::string, Hash> map;
  std::unordered_map<uint64_t, std::string> model;
  // Goes up with every write, so no two stored values are equal and a value surviving from an
  // earlier write of the same key is noticed.
  uint32_t version = 0;
  for (int step = 0; step < steps; ++step) {
    const uint64_t key = (rng() % pool) * key_stride;
    const uint64_t op = rng() % 100;
    // op runs from 0 to 99: about 45% of the steps insert or replace, 25% take, 15% erase, 14%
    // look up and 1% clear.
    if (op < 45) {
      auto [value, inserted] = map.try_emplace(key);
      EXPECT_EQ(inserted, model.count(key) == 0) << "step " << step;
      if (inserted) {
        // A new entry must start with a default value, even if its slot held another entry before.
        // A leftover string has to be caught here, because the assignment below overwrites it.
        EXPECT_TRUE(value->empty());
      } else {
        EXPECT_EQ(*value, model[key]);
      }
      *value = value_of(key, ++version);
      model[key] = *value;
    } else if (op < 70) {
      const std::optional<std::string> taken = map.take(key);
      auto it = model.find(key);
      // This has to be an ASSERT: if the map returned a value the model lacks, the lines below
      // would dereference the end iterator.
      ASSERT_EQ(taken.has_value(), it != model.end()) << "step " << step;
      if (taken) {
        EXPECT_EQ(*taken, it->second);
        model.erase(it);
      }
    } else if (op < 85) {
      EXPECT_EQ(map.erase(key), model.erase(key) != 0) << "step " << step;
    } else if (op < 99) {
      const std::string* found = map.find(key);
      auto it = model.find(key);
      ASSERT_EQ(found != nullptr, it != model.end()) << "step " << step;
      if (found) {
        EXPECT_EQ(*found, it->second);
      }
    } else {
      map.clear();
      model.clear();
    }
    ASSERT_EQ(map.size(), model.size()) << "step " << step;
    // The size is checked on each step, the whole content only on every 16th, as the walk and the
    // lookups cost time in proportion to the entries.
    if (step % 16 == 0) {
      std::map<uint64_t, std::string> seen;
      // emplace reports false for a key already seen, so an entry visited twice fails here.
      map.for_each([&](uint64_t k, const std::string& v) { EXPECT_TRUE(seen.emplace(k, v).second); });
      const std::map<uint64_t, std::string> want(model.begin(), model.end());
      ASSERT_EQ(seen, want) << "step " << step;
      // The walk alone is not enough: an entry can sit in the slots and still be out of reach of
      // its key's probe run, which only find shows.
      for (const auto& [k, v] : model) {
        const std::string* found = map.find(k);
        ASSERT_NE(found, nullptr) << "key " << k << " step " << step;
        EXPECT_EQ(*found, v);
      }
    }
  }
}

struct ModelCase {
  const char* name;
  // A plain function pointer lets instantiations of run_model with different hash types share one
  // table.
  void (*run)(uint32_t seed, uint64_t stride, size_t pool, int steps);
  uint64_t stride;
  size_t pool;
  int steps;
};

TEST(FlatMapTest, MatchesUnorderedMap) {
  const ModelCase cases[] = {
      {"page offsets", run_model<FlatMix>, 4096, 3000, 40000},
      {"dense keys", run_model<FlatMix>, 1, 200, 20000},
      {"packed page numbers", run_model<FlatMix>, uint64_t{1} << 20, 500, 20000},
      {"all in one home", run_model<ConstantHash>, 4096, 60, 6000},
      {"home is the last slot", run_model<LastSlotHash>, 1, 40, 6000},
      {"three homes at the wrap", run_model<FewHomesHash>, 1, 90, 8000},
  };
  uint32_t seed = 1000;
  for (const ModelCase& c : cases) {
    SCOPED_TRACE(c.name);
    c.run(++seed, c.stride, c.pool, c.steps);
  }
}

TEST(FlatMapTest, GrowthKeepsEveryEntry) {
  FlatMap<uint64_t> map;
  for (uint64_t k = 0; k < 50000; ++k) *map.try_emplace(k * 4096).first = k;
  EXPECT_EQ(map.size(), 50000u);
  // At most three quarters of the slots may be in use: 50000 entries need a capacity of at least
  // 66667.
  EXPECT_GE(map.capacity() * 3, map.size() * 4);  // room for the probe runs to end
  for (uint64_t k = 0; k < 50000; ++k) {
    const uint64_t* v = map.find(k * 4096);
    ASSERT_NE(v, nullptr) << k;
    EXPECT_EQ(*v, k);
  }
  // The first key after the inserted range, then one that is no multiple of 4096; both must end
  // their probe and answer absent.
  EXPECT_EQ(map.find(4096 * 50000), nullptr);
  EXPECT_EQ(map.find(1), nullptr);
}

TEST(FlatMapTest, EmptyAndClearedMapsAnswerAbsent) {
  FlatSet set;
  EXPECT_FALSE(set.contains(0));
  EXPECT_FALSE(set.erase(0));
  EXPECT_TRUE(set.insert(0));
  EXPECT_FALSE(set.insert(0));
  EXPECT_TRUE(set.contains(0));
  for (uint64_t k = 1; k < 1000; ++k) set.insert(k);
  for (uint64_t k = 1; k < 1000; ++k) set.erase(k);
  set.clear();  // one entry left in many slots: the slots go
  EXPECT_TRUE(set.empty());
  EXPECT_FALSE(set.contains(0));
  EXPECT_TRUE(set.insert(~uint64_t{0}));  // every key is a key, the largest too
  EXPECT_TRUE(set.contains(~uint64_t{0}));
  EXPECT_FALSE(set.contains(0));
}

// The eviction algorithm as the cache is meant to run it, on node-based containers.
class ReferenceLru {
 public:
  // Replacing a value clears the entry's mark but keeps its place in the queue; only a key new to
  // the map is pushed.
  std::optional<int> insert(uint64_t key, int value) {
    auto it = map_.find(key);
    if (it != map_.end()) {
      const int old = it->second.first;
      it->second = {value, false};
      return old;
    }
    map_[key] = {value, false};
    queue_.push_back(key);
    return std::nullopt;
  }
  std::optional<int> get(uint64_t key) {
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    // A hit only sets the mark. The queue is not touched; pop acts on the mark later.
    it->second.second = true;
    return it->second.first;
  }
  std::optional<int> remove(uint64_t key) {
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    const int out = it->second.first;
    map_.erase(it);
    // Removal leaves the key in the queue, so the queue is trimmed once it is more than twice the
    // map. With A, B and C inserted, removing A leaves 2 entries and 3 queued, and 4 < 3 is false;
    // removing B leaves 1 entry, 2 < 3 holds, and the two steps drop A and B. A live key met here
    // goes to the back and loses its mark.
    if (2 * map_.size() < queue_.size()) {
      for (int i = 0; i < 2 && !queue_.empty(); ++i) {
        const uint64_t k = queue_.front();
        queue_.pop_front();
        auto e = map_.find(k);
        if (e != map_.end()) {
          e->second.second = false;
          queue_.push_back(k);
        }
      }
    }
    return out;
  }
  std::optional<std::pair<uint64_t, int>> pop() {
    if (map_.empty()) {
      queue_.clear();
      return std::nullopt;
    }
    // Keys no longer in the map are skipped, and a marked entry gets one more round at the back
    // with its mark cleared. The loop ends because each turn either shortens the queue or clears a
    // mark.
    while (!queue_.empty()) {
      const uint64_t k = queue_.front();
      queue_.pop_front();
      auto e = map_.find(k);
      if (e == map_.end()) continue;
      if (e->second.second) {
        e->second.second = false;
        queue_.push_back(k);
        continue;
      }
      std::pair<uint64_t, int> out(k, e->second.first);
      map_.erase(e);
      return out;
    }
    return std::nullopt;
  }
  size_t size() const { return map_.size(); }
  size_t queue_len() const { return queue_.size(); }

 private:
  // Key to value and mark; the mark is true if get hit the entry since it was last stored or
  // requeued.
  std::unordered_map<uint64_t, std::pair<int, bool>> map_;
  // Candidates for eviction, oldest first. It can hold removed keys, and a key twice if it was
  // removed and inserted again, but each key in the map is in it at least once.
  std::deque<uint64_t> queue_;
};

// The cache on its flat map evicts in exactly the order of the reference, under the mixes of inserts,
// hits, removals and evictions the read cache and the write buffer make.
TEST(LruCacheTest, EvictsInTheReferenceOrder) {
  for (uint32_t seed : {7u, 8u, 9u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    LruCache<int> cache;
    ReferenceLru ref;
    for (int step = 0; step < 30000; ++step) {
      const uint64_t key = (rng() % 300) * 4096;
      const uint64_t op = rng() % 100;
      const int value = static_cast<int>(rng() % 1000000);
      if (op < 35) {
        ASSERT_EQ(cache.insert(key, value), ref.insert(key, value)) << "step " << step;
      } else if (op < 65) {
        const int* got = cache.get(key);
        const std::optional<int> want = ref.get(key);
        ASSERT_EQ(got != nullptr, want.has_value()) << "step " << step;
        if (got) {
          EXPECT_EQ(*got, *want);
        }
      } else if (op < 85) {
        ASSERT_EQ(cache.remove(key), ref.remove(key)) << "step " << step;
      } else {
        ASSERT_EQ(cache.pop_lowest_priority(), ref.pop()) << "step " << step;
      }
      ASSERT_EQ(cache.size(), ref.size()) << "step " << step;
      // Equal queue lengths show that removed keys are trimmed at the same moments, which the
      // returned values alone would reveal only later, if at all.
      ASSERT_EQ(cache.queue_len(), ref.queue_len()) << "step " << step;
    }
    while (auto popped = cache.pop_lowest_priority()) ASSERT_EQ(popped, ref.pop());
    // Once the cache is drained the reference must be empty too.
    EXPECT_FALSE(ref.pop());
  }
}

TEST(PageSetTest, PageNumbersThePackedFormCannotHoldAreInNoSet) {
  struct Case {
    const char* name;
    PageNumber stored;
    PageNumber asked;
    bool found;
  };
  // An order leaves 20 - order bits for the index: order 19 leaves one, so index 1 fits and 3 does
  // not, and order 20 leaves only index 0.
  const Case cases[] = {
      {"the same page", {3, 17, 2}, {3, 17, 2}, true},
      {"another order", {3, 17, 2}, {3, 17, 1}, false},
      {"largest packable page", {(1u << 20) - 1, (1u << 20) - 1, 0}, {(1u << 20) - 1, (1u << 20) - 1, 0}, true},
      {"region past 20 bits aliases region 0", {0, 5, 0}, {1u << 20, 5, 0}, false},
      {"index past 20 bits aliases index 0", {2, 0, 0}, {2, 1u << 20, 0}, false},
      {"order past 31 aliases order 0", {2, 9, 0}, {2, 9, 32}, false},
      {"order 21", {2, 0, 21}, {2, 0, 21}, false},
      {"largest index of order 20", {2, 0, 20}, {2, 0, 20}, true},
      {"index past its order's bits", {2, 3, 19}, {2, 3, 19}, false},
      {"largest index of order 19", {2, 1, 19}, {2, 1, 19}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PageSet set;
    if (PageSet::packable(c.stored)) {
      EXPECT_TRUE(set.insert(c.stored));
      EXPECT_FALSE(set.insert(c.stored));
    }
    EXPECT_EQ(set.contains(c.asked), c.found);
    EXPECT_EQ(set.erase(c.asked), c.found);
    // After the erase the set is empty if the asked page was found or nothing was stored;
    // otherwise the stored page must still be there.
    EXPECT_EQ(set.size(), c.found || !PageSet::packable(c.stored) ? 0u : 1u);
  }
}

TEST(PageSetTest, VisitsEveryPageOnce) {
  PageSet set;
  std::vector<PageNumber> pages;
  for (uint32_t r = 0; r < 4; ++r) {
    // Five orders in each of four regions make 20 different pages. The shift keeps the index
    // within its order's range: region 3 gives index 21 at order 0 and 0 at order 5.
    for (uint8_t order = 0; order <= 20; order += 5) pages.emplace_back(r, (r * 7 + order) >> order, order);
  }
  for (const PageNumber& p : pages) set.insert(p);
  std::vector<PageNumber> seen;
  set.for_each([&](PageNumber p) { seen.push_back(p); });
  // Both lists are sorted because the visiting order is not part of the check; a page visited
  // twice would still make seen longer than pages.
  std::sort(seen.begin(), seen.end());
  std::sort(pages.begin(), pages.end());
  EXPECT_EQ(seen, pages);
}

}  // namespace
}  // namespace tolv
