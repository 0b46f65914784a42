// FlatMap: an open-addressed hash map keyed by u64, for the page caches and the page sets of the page
// manager. One array of slots, power-of-two capacity, linear probing and backward-shift deletion (no
// tombstones, so lookups never wade through deleted slots). No node allocations: a lookup touches one or
// two neighbouring cache lines. No lock of its own; its owner locks it.
//
// Any insert or erase may move entries: pointers into the map stay valid only until the next one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace tolv {

// The value of a set: takes no room in a slot.
struct FlatUnit {};

// Offsets are multiples of the page size and packed page numbers keep their index in the low bits: mix
// every bit into the low ones that pick the slot.
struct FlatMix {
  uint64_t operator()(uint64_t x) const {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
  }
};

template <class V, class Hash = FlatMix>
class FlatMap {
 public:
  FlatMap() = default;
  FlatMap(FlatMap&&) noexcept = default;
  FlatMap& operator=(FlatMap&&) noexcept = default;
  FlatMap(const FlatMap&) = delete;
  FlatMap& operator=(const FlatMap&) = delete;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t capacity() const { return slots_.size(); }

  // The value under `key`, or null. Valid until the next insert or erase.
  V* find(uint64_t key) {
    if (size_ == 0) return nullptr;
    for (size_t i = home(key);; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (!s.full) return nullptr;
      if (s.key == key) return &s.value;
    }
  }
  const V* find(uint64_t key) const { return const_cast<FlatMap*>(this)->find(key); }
  bool contains(uint64_t key) const { return find(key) != nullptr; }

  // The value under `key`, and whether it was just put there (value-initialised). Valid until the next
  // insert or erase.
  std::pair<V*, bool> try_emplace(uint64_t key) {
    if ((size_ + 1) * 4 > slots_.size() * 3) grow();
    size_t i = home(key);
    for (;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (!s.full) break;
      if (s.key == key) return {&s.value, false};
    }
    Slot& s = slots_[i];
    s.full = true;
    s.key = key;
    ++size_;
    return {&s.value, true};
  }
  // Puts `key` in the set (or with a value-initialised value); returns whether it was absent.
  bool insert(uint64_t key) { return try_emplace(key).second; }

  // Takes the value under `key` out of the map; nothing when absent.
  std::optional<V> take(uint64_t key) {
    const std::optional<size_t> i = index_of(key);
    if (!i) return std::nullopt;
    std::optional<V> out(std::move(slots_[*i].value));
    erase_at(*i);
    return out;
  }
  // Removes `key`; returns whether it was there.
  bool erase(uint64_t key) {
    const std::optional<size_t> i = index_of(key);
    if (!i) return false;
    erase_at(*i);
    return true;
  }

  // Removes every entry. Keeps the slots unless they are far more than the entries were.
  void clear() {
    if (slots_.size() > MIN_CAPACITY && size_ * 8 < slots_.size()) {
      slots_ = std::vector<Slot>();
      mask_ = 0;
    } else if (size_ != 0) {
      for (Slot& s : slots_) {
        if (s.full) s = Slot();
      }
    }
    size_ = 0;
  }

  // Calls f(key, value) for every entry, in slot order. f must not insert or erase.
  template <class F>
  void for_each(F&& f) {
    for (Slot& s : slots_) {
      if (s.full) f(s.key, s.value);
    }
  }
  template <class F>
  void for_each(F&& f) const {
    for (const Slot& s : slots_) {
      if (s.full) f(s.key, s.value);
    }
  }

 private:
  static constexpr size_t MIN_CAPACITY = 16;

  struct Slot {
    uint64_t key = 0;
    bool full = false;
    [[no_unique_address]] V value{};
  };

  size_t home(uint64_t key) const { return static_cast<size_t>(Hash{}(key)) & mask_; }

  std::optional<size_t> index_of(uint64_t key) const {
    if (size_ == 0) return std::nullopt;
    for (size_t i = home(key);; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (!s.full) return std::nullopt;
      if (s.key == key) return i;
    }
  }

  // Backward-shift deletion: pull each later entry of the probe run into the hole when the hole lies
  // between its home slot and its slot, so every entry stays reachable from its home.
  void erase_at(size_t hole) {
    for (size_t j = (hole + 1) & mask_;; j = (j + 1) & mask_) {
      Slot& s = slots_[j];
      if (!s.full) break;
      const size_t from_home = (j - home(s.key)) & mask_;
      const size_t from_hole = (j - hole) & mask_;
      if (from_home >= from_hole) {
        slots_[hole] = std::move(s);
        hole = j;
      }
    }
    slots_[hole] = Slot();
    --size_;
  }

  void grow() {
    const size_t capacity = slots_.empty() ? MIN_CAPACITY : slots_.size() * 2;
    std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(capacity));
    mask_ = capacity - 1;
    for (Slot& s : old) {
      if (!s.full) continue;
      size_t i = home(s.key);
      while (slots_[i].full) i = (i + 1) & mask_;
      slots_[i] = std::move(s);
    }
  }

  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t size_ = 0;
};

// A set of u64 keys.
using FlatSet = FlatMap<FlatUnit>;

}  // namespace tolv
