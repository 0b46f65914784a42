// Test helpers: leaves and branches written into plain byte buffers with the raw builders.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolv/src/tree_store/btree_base.h"

namespace btree_test {

using Bytes = std::vector<uint8_t>;

inline Bytes b(std::string_view s) {
  return Bytes(s.begin(), s.end());
}
inline Bytes hex(std::string_view h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    while (h[i] == ' ') ++i;
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

struct Pair {
  Bytes key;
  Bytes value;
};

// A leaf of `page_size` bytes (zero-filled after the pairs) holding the pairs in the order given.
inline Bytes leaf_buffer(const std::vector<Pair>& pairs, tolv::FixedWidth k, tolv::FixedWidth v,
                         size_t page_size = 4096) {
  Bytes page(page_size, 0);
  size_t key_bytes = 0;
  for (const Pair& p : pairs) key_bytes += p.key.size();
  tolv::RawLeafBuilder builder(page, k, v, pairs.size(), key_bytes);
  for (const Pair& p : pairs) builder.append(p.key, p.value);
  return page;
}

struct Child {
  tolv::PageNumber page;
  tolv::Checksum checksum;
};

// A branch of `page_size` bytes with children.size() == keys.size() + 1.
inline Bytes branch_buffer(const std::vector<Bytes>& keys, const std::vector<Child>& children, tolv::FixedWidth k,
                           size_t page_size = 4096) {
  Bytes page(page_size, 0);
  tolv::RawBranchBuilder builder(page, k, keys.size());
  builder.write_first_page(children[0].page, children[0].checksum);
  for (size_t i = 0; i < keys.size(); ++i)
    builder.write_nth_key(keys[i], children[i + 1].page, children[i + 1].checksum, i);
  return page;
}

}  // namespace btree_test
