// LruCache: a map from byte offsets to values with second-chance eviction. A hit only sets the entry's
// atomic `used` flag (so a reader holding a shared lock can record it); the eviction queue is reordered
// lazily when eviction or removal passes over it. No lock of its own: its owner locks it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>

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
  // The value under `key`, marked used; null on a miss. Valid until the entry is removed or replaced.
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
    for (auto& [key, entry] : map_) f(key, entry.value);
  }

 private:
  struct Entry {
    explicit Entry(V v) : value(std::move(v)) {}
    V value;
    mutable std::atomic<bool> used{false};
  };

  std::unordered_map<uint64_t, Entry> map_;
  std::deque<uint64_t> lru_queue_;  // oldest first; may hold stale keys and duplicates
};

template <class V>
std::optional<V> LruCache<V>::insert(uint64_t key, V value) {
  auto it = map_.find(key);
  if (it != map_.end()) {
    std::optional<V> old(std::move(it->second.value));
    it->second.value = std::move(value);
    it->second.used.store(false, std::memory_order_relaxed);
    return old;
  }
  map_.emplace(std::piecewise_construct, std::forward_as_tuple(key), std::forward_as_tuple(std::move(value)));
  lru_queue_.push_back(key);
  return std::nullopt;
}

template <class V>
const V* LruCache<V>::get(uint64_t key) const {
  auto it = map_.find(key);
  if (it == map_.end()) return nullptr;
  // Skip the store when the flag is set already, so hits on a hot page do not bounce its cache line.
  if (!it->second.used.load(std::memory_order_relaxed)) it->second.used.store(true, std::memory_order_relaxed);
  return &it->second.value;
}

template <class V>
V* LruCache<V>::get_mut(uint64_t key) {
  auto it = map_.find(key);
  if (it == map_.end()) return nullptr;
  // Skip the store when the flag is set already, so hits on a hot page do not bounce its cache line.
  if (!it->second.used.load(std::memory_order_relaxed)) it->second.used.store(true, std::memory_order_relaxed);
  return &it->second.value;
}

template <class V>
std::optional<V> LruCache<V>::remove(uint64_t key) {
  auto it = map_.find(key);
  if (it == map_.end()) return std::nullopt;
  std::optional<V> out(std::move(it->second.value));
  map_.erase(it);
  // Keep the queue from growing without bound under many removals: walk two keys forward.
  if (2 * map_.size() < lru_queue_.size()) {
    for (int i = 0; i < 2 && !lru_queue_.empty(); ++i) {
      const uint64_t k = lru_queue_.front();
      lru_queue_.pop_front();
      auto e = map_.find(k);
      if (e != map_.end()) {
        e->second.used.store(false, std::memory_order_relaxed);
        lru_queue_.push_back(k);
      }
    }
  }
  return out;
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
    auto e = map_.find(k);
    if (e == map_.end()) continue;  // stale
    if (e->second.used.exchange(false, std::memory_order_relaxed)) {
      lru_queue_.push_back(k);
      continue;
    }
    std::pair<uint64_t, V> out(k, std::move(e->second.value));
    map_.erase(e);
    return out;
  }
  return std::nullopt;
}

}  // namespace tolv
