// LruCache: a map from byte offsets to values with second-chance eviction. A hit only sets the entry's
// atomic `used` flag (so a reader holding a shared lock can record it); the eviction queue is reordered
// lazily when eviction or removal passes over it. No lock of its own: its owner locks it. Entries live in a
// flat map: any insert or removal may move them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include "tolv/src/tree_store/page_store/flat_map.h"

namespace tolv {

template <class V>
class LruCache {
 public:
  LruCache() = default;
  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  // Puts `value` under `key`, not marked used. Returns the value it replaced, if any; a new key joins the
  // back of the eviction queue, a replaced one keeps its place.
  std::optional<V> insert(uint64_t key, V value);
  // The value under `key`, marked used; null on a miss. Valid until the next insert, remove or pop.
  const V* get(uint64_t key) const;
  V* get_mut(uint64_t key);
  // Takes the value out of the cache; nothing when absent.
  std::optional<V> remove(uint64_t key);
  // Evicts the oldest entry not used since the queue last passed it, giving used ones a second chance.
  std::optional<std::pair<uint64_t, V>> pop_lowest_priority();

  size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  size_t queue_len() const { return lru_queue_.size(); }
  void clear() {
    map_.clear();
    lru_queue_.clear();
  }

  // Calls f(key, value) for every entry, in no particular order. f must not change the cache's keys.
  template <class F>
  void for_each_mut(F&& f) {
    map_.for_each([&](uint64_t key, Entry& entry) { f(key, entry.value); });
  }

 private:
  // Moved only under the owner's exclusive lock (inserts and removals), so the flag's plain copy on a move
  // races with no reader.
  struct Entry {
    Entry() = default;
    Entry(Entry&& o) noexcept : value(std::move(o.value)), used(o.used.load(std::memory_order_relaxed)) {}
    Entry& operator=(Entry&& o) noexcept {
      value = std::move(o.value);
      used.store(o.used.load(std::memory_order_relaxed), std::memory_order_relaxed);
      return *this;
    }
    V value{};
    mutable std::atomic<bool> used{false};
  };

  // Marks a hit. Skips the store when the flag is set already, so hits on a hot page do not bounce its
  // cache line.
  static void mark_used(const Entry& e) {
    if (!e.used.load(std::memory_order_relaxed)) e.used.store(true, std::memory_order_relaxed);
  }

  FlatMap<Entry> map_;
  std::deque<uint64_t> lru_queue_;  // oldest first; may hold stale keys and duplicates
};

template <class V>
std::optional<V> LruCache<V>::insert(uint64_t key, V value) {
  auto [entry, inserted] = map_.try_emplace(key);
  entry->used.store(false, std::memory_order_relaxed);
  if (!inserted) return std::optional<V>(std::exchange(entry->value, std::move(value)));
  entry->value = std::move(value);
  lru_queue_.push_back(key);
  return std::nullopt;
}

template <class V>
const V* LruCache<V>::get(uint64_t key) const {
  const Entry* e = map_.find(key);
  if (e == nullptr) return nullptr;
  mark_used(*e);
  return &e->value;
}

template <class V>
V* LruCache<V>::get_mut(uint64_t key) {
  Entry* e = map_.find(key);
  if (e == nullptr) return nullptr;
  mark_used(*e);
  return &e->value;
}

template <class V>
std::optional<V> LruCache<V>::remove(uint64_t key) {
  std::optional<Entry> taken = map_.take(key);
  if (!taken) return std::nullopt;
  // Keep the queue from growing without bound under many removals: walk two keys forward.
  if (2 * map_.size() < lru_queue_.size()) {
    for (int i = 0; i < 2 && !lru_queue_.empty(); ++i) {
      const uint64_t k = lru_queue_.front();
      lru_queue_.pop_front();
      if (Entry* e = map_.find(k)) {
        e->used.store(false, std::memory_order_relaxed);
        lru_queue_.push_back(k);
      }
    }
  }
  return std::optional<V>(std::move(taken->value));
}

template <class V>
std::optional<std::pair<uint64_t, V>> LruCache<V>::pop_lowest_priority() {
  if (map_.empty()) {
    lru_queue_.clear();
    return std::nullopt;
  }
  while (!lru_queue_.empty()) {
    const uint64_t k = lru_queue_.front();
    lru_queue_.pop_front();
    Entry* e = map_.find(k);
    if (e == nullptr) continue;  // stale
    if (e->used.exchange(false, std::memory_order_relaxed)) {
      lru_queue_.push_back(k);
      continue;
    }
    std::optional<Entry> taken = map_.take(k);
    return std::pair<uint64_t, V>(k, std::move(taken->value));
  }
  return std::nullopt;
}

}  // namespace tolv
