// Test helpers: page managers over memory or real files, and trees built bottom-up with the builders.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/btree/memory_backend.h"
#include "tests/btree/page_buffers.h"
#include "tests/common/temp_dir.h"
#include "tolv/src/tree_store/btree.h"
#include "tolv/src/tree_store/btree_base.h"
#include "tolv/src/tree_store/page_store/page_manager.h"

namespace btree_test {

inline constexpr uint64_t CACHE_BYTES = 16 << 20;

inline std::shared_ptr<tolv::PageManager> open_memory(std::shared_ptr<MemoryFile> file, uint64_t page_size = 4096,
                                                      std::optional<uint64_t> region_size = std::nullopt) {
  auto mem = tolv::PageManager::create(std::make_unique<MemoryBackend>(std::move(file)), true, page_size, region_size,
                                       CACHE_BYTES, CACHE_BYTES);
  if (!mem.ok()) ADD_FAILURE() << mem.error().to_string();
  return std::shared_ptr<tolv::PageManager>(std::move(mem).value());
}

inline std::shared_ptr<tolv::PageManager> open_file(const std::filesystem::path& path, uint64_t page_size = 4096) {
  auto handle = tolv::FileHandle::open_read_write(path);
  if (!handle.ok()) ADD_FAILURE() << handle.error().text;
  auto backend = tolv::FileBackend::create(std::move(handle).value());
  if (!backend.ok()) ADD_FAILURE() << backend.error().to_string();
  auto mem =
      tolv::PageManager::create(std::move(backend).value(), true, page_size, std::nullopt, CACHE_BYTES, CACHE_BYTES);
  if (!mem.ok()) ADD_FAILURE() << mem.error().to_string();
  return std::shared_ptr<tolv::PageManager>(std::move(mem).value());
}

// A fresh directory under the system's temporary folder, removed with the object.
class TempDir {
 public:
  std::filesystem::path file(const std::string& name) const { return dir_.path() / name; }

 private:
  test_temp::TempDir dir_{"tolv-btree"};
};

// One page of a built tree: where it is, its checksum and the largest key beneath it.
struct BuiltPage {
  tolv::PageNumber page;
  tolv::Checksum checksum;
  Bytes last_key;
};

struct BuiltTree {
  tolv::TreeHeader header;
  std::vector<tolv::PageNumber> pages;  // every page, in no particular order
  size_t height = 0;
};

struct TreeShape {
  size_t pairs_per_leaf = 4;
  size_t children_per_branch = 3;
};

// Writes `pairs` (sorted, distinct keys) as a tree bottom-up: leaves of pairs_per_leaf pairs, then
// levels of branches of children_per_branch children whose separators are their children's largest keys,
// with real checksums. Requires: at least one pair, children_per_branch >= 3.
inline BuiltTree build_tree(tolv::PageManager& mem, tolv::GuardedPageTracker& tracker, const std::vector<Pair>& pairs,
                            tolv::FixedWidth k, tolv::FixedWidth v, TreeShape shape = {}) {
  BuiltTree tree;
  std::vector<BuiltPage> level;
  for (size_t begin = 0; begin < pairs.size(); begin += shape.pairs_per_leaf) {
    const size_t end = std::min(pairs.size(), begin + shape.pairs_per_leaf);
    tolv::LeafBuilder builder(mem, tracker, end - begin, k, v);
    for (size_t i = begin; i < end; ++i) builder.push(pairs[i].key, pairs[i].value);
    tolv::WritablePage page = builder.build().value();
    level.push_back({page.get_page_number(), tolv::btree_base::leaf_checksum(page, k, v).value(), pairs[end - 1].key});
    tree.pages.push_back(page.get_page_number());
  }
  tree.height = 1;
  while (level.size() > 1) {
    // Children spread evenly over the fewest branches, so every branch has at least two.
    const size_t groups = (level.size() + shape.children_per_branch - 1) / shape.children_per_branch;
    std::vector<BuiltPage> up;
    size_t begin = 0;
    for (size_t g = 0; g < groups; ++g) {
      const size_t end = begin + level.size() / groups + (g < level.size() % groups ? 1 : 0);
      tolv::BranchBuilder builder(mem, tracker, end - begin, k);
      for (size_t i = begin; i < end; ++i) {
        builder.push_child(level[i].page, level[i].checksum);
        if (i + 1 < end) builder.push_key(level[i].last_key);
      }
      tolv::WritablePage page = builder.build().value();
      up.push_back(
          {page.get_page_number(), tolv::btree_base::branch_checksum(page, k).value(), level[end - 1].last_key});
      tree.pages.push_back(page.get_page_number());
      begin = end;
    }
    level = std::move(up);
    ++tree.height;
  }
  tree.header = tolv::TreeHeader(level[0].page, level[0].checksum, pairs.size());
  return tree;
}

// `n` pairs with 4-byte big-endian keys 0, step, 2 step, ... and values "v<i>".
inline std::vector<Pair> numbered_pairs(size_t n, uint32_t step = 10, uint32_t first = 10) {
  std::vector<Pair> pairs;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t key = first + step * static_cast<uint32_t>(i);
    pairs.push_back({Bytes{static_cast<uint8_t>(key >> 24), static_cast<uint8_t>(key >> 16),
                           static_cast<uint8_t>(key >> 8), static_cast<uint8_t>(key)},
                     b("v" + std::to_string(key))});
  }
  return pairs;
}

inline Bytes key4(uint32_t key) {
  return Bytes{static_cast<uint8_t>(key >> 24), static_cast<uint8_t>(key >> 16), static_cast<uint8_t>(key >> 8),
               static_cast<uint8_t>(key)};
}

}  // namespace btree_test
