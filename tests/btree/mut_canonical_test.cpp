// Pages a change writes in place of committed ones, whether copied and edited or rebuilt by the builders,
// are byte for byte the pages the builders write for their entries: one change per transaction over a
// committed tree, so that every page it wrote is new, then every such page is compared with a page built
// from its own entries.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "tests/btree/mut_fixture.h"
#include "tests/btree/page_buffers.h"

namespace mut_test {
namespace {

using tolv::BranchAccessor;
using tolv::FixedWidth;
using tolv::LeafAccessor;

template <class K>
class CanonicalRun {
 public:
  using Db = TreeDb<K, ByteView>;

  CanonicalRun(uint64_t seed, uint32_t page_size) : rng_(seed), page_size_(page_size), db_(page_size) {}

  void run(size_t transactions) {
    for (size_t t = 0; t < transactions && !::testing::Test::HasFatalFailure(); ++t) {
      SCOPED_TRACE("transaction " + std::to_string(t));
      auto& tree = db_.begin();
      change(tree);
      check_written(tree.get_root());
      ASSERT_TRUE(db_.commit().ok());
    }
    db_.verify_committed();
  }

 private:
  Bytes key_of(uint64_t n) {
    const FixedWidth w = tolv::TypeDescription<K>::fixed_width;
    if (!w) return bytes_of("key" + std::to_string(n % 5000) + std::string(n % 4, '.'));
    Bytes key(*w, 0);
    for (size_t b = 0; b < *w && b < 8; ++b) key[*w - 1 - b] = static_cast<uint8_t>(n >> (8 * b));
    return key;
  }
  // Mostly small values, some empty and some larger than a page.
  Bytes value_of() {
    const uint64_t pick = rng_() % 20;
    const size_t len = pick == 0 ? 0 : pick == 1 ? page_size_ + rng_() % page_size_ : rng_() % 40;
    return Bytes(len, static_cast<uint8_t>(rng_()));
  }

  // One insertion of a new key, one replacement or one removal.
  void change(typename Db::Tree& tree) {
    const uint64_t op = model_.size() < 20 ? 0 : rng_() % 10;
    if (op < 5 || model_.empty()) {
      const Bytes key = key_of(rng_() % 100000);
      const Bytes value = value_of();
      ASSERT_TRUE(tree.insert(key, value).ok());
      model_[key] = value;
      return;
    }
    auto it = model_.begin();
    std::advance(it, static_cast<long>(rng_() % model_.size()));
    if (op < 7) {
      const Bytes value = value_of();
      ASSERT_TRUE(tree.insert(it->first, value).ok());
      it->second = value;
      return;
    }
    auto removed = tree.remove(it->first);
    ASSERT_TRUE(removed.ok() && removed->has_value());
    model_.erase(it);
  }

  // Every page of this transaction, reached from the root, against the page built from its entries.
  void check_written(const std::optional<TreeHeader>& root) {
    if (root) check_page(root->root);
  }
  void check_page(PageNumber number) {
    if (!db_.mem().uncommitted(number)) return;
    auto page = db_.mem().get_page(number, tolv::PageHint::None);
    ASSERT_TRUE(page.ok());
    const ByteView bytes = page->memory();
    const FixedWidth k = tolv::TypeDescription<K>::fixed_width;
    const FixedWidth v = tolv::TypeDescription<ByteView>::fixed_width;
    if (tolv::page_type(bytes) == tolv::LEAF) {
      const LeafAccessor leaf(bytes, k, v);
      std::vector<btree_test::Pair> pairs;
      for (size_t i = 0; i < leaf.num_pairs(); ++i) {
        const auto entry = leaf.entry(i).value();
        pairs.push_back(
            {Bytes(entry.first.begin(), entry.first.end()), Bytes(entry.second.begin(), entry.second.end())});
      }
      EXPECT_TRUE(Bytes(bytes.begin(), bytes.end()) == btree_test::leaf_buffer(pairs, k, v, bytes.size()))
          << "leaf " << number.to_string() << " is not the built leaf";
      return;
    }
    const BranchAccessor branch(bytes, k);
    std::vector<Bytes> keys;
    std::vector<btree_test::Child> children;
    for (size_t i = 0; i <= branch.num_keys(); ++i) {
      children.push_back({branch.child_page(i).value(), branch.child_checksum(i).value()});
      if (i < branch.num_keys()) {
        const ByteView key = branch.key(i).value();
        keys.emplace_back(key.begin(), key.end());
      }
    }
    EXPECT_TRUE(Bytes(bytes.begin(), bytes.end()) == btree_test::branch_buffer(keys, children, k, bytes.size()))
        << "branch " << number.to_string() << " is not the built branch";
    for (const btree_test::Child& child : children) check_page(child.page);
  }

  std::mt19937_64 rng_;
  uint32_t page_size_;
  Db db_;
  std::map<Bytes, Bytes> model_;
};

TEST(MutCanonicalTest, EveryWrittenPageIsTheBuiltPage) {
  for (const uint32_t page_size : {512u, 4096u}) {
    for (uint64_t seed = 1; seed <= 2; ++seed) {
      SCOPED_TRACE("page size " + std::to_string(page_size) + ", seed " + std::to_string(seed));
      CanonicalRun<std::string_view>(seed, page_size).run(page_size == 512 ? 400 : 150);
      CanonicalRun<std::array<uint8_t, 32>>(seed + 100, page_size).run(page_size == 512 ? 400 : 150);
    }
  }
}

}  // namespace
}  // namespace mut_test
