// Leaf and branch pages from arbitrary bytes. The first byte picks the key and value widths; the rest is
// read as one page by every accessor and checksum, then as four pages of a tree (pages r0.0/0 to r0.3/0
// of a page store, the first one its root) that every lookup, range, walk and check reads. Nothing may
// read outside a page, stop the program or trip a sanitizer.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "tolv/src/fatal.h"
#include "tolv/src/multimap_table.h"
#include "tolv/src/tree_store/btree.h"
#include "tolv/src/tree_store/btree_base.h"
#include "tolv/src/tree_store/btree_iters.h"
#include "tolv/src/tree_store/page_store/page_manager.h"

namespace {

using tolv::ByteView;
using tolv::FixedWidth;
using tolv::PageNumber;

// The input after its first byte is used twice. exercise_accessors reads it in place as one page
// of whatever length it has, then the entry point copies up to 2048 bytes of it into the four
// store pages and exercise_tree reads those as a tree. Both halves share the key width, the value
// width and the probe key. The store lives as long as the process, so its pages must be refilled
// before each tree run. Results are summed or dropped: a run passes by ending without a crash or
// sanitizer report.
constexpr uint64_t PAGE_SIZE = 512;
constexpr size_t TREE_PAGES = 4;

class MemoryBackend final : public tolv::StorageBackend {
 public:
  std::string debug_text() const override { return "memory"; }
  tolv::Result<uint64_t, tolv::IoError> len() const override { return static_cast<uint64_t>(bytes_.size()); }
  tolv::Result<void, tolv::IoError> read(uint64_t offset, std::span<uint8_t> out) const override {
    // Compares by subtraction, after the offset is known to be in range, so a huge offset cannot
    // wrap around and pass the test.
    if (offset > bytes_.size() || bytes_.size() - offset < out.size())
      return tolv::Err{tolv::IoError::unexpected_eof()};
    std::memcpy(out.data(), bytes_.data() + offset, out.size());
    return {};
  }
  tolv::Result<void, tolv::IoError> set_len(uint64_t len) override {
    bytes_.resize(len);
    return {};
  }
  tolv::Result<void, tolv::IoError> sync_data() override { return {}; }
  tolv::Result<void, tolv::IoError> write(uint64_t offset, std::span<const uint8_t> data) override {
    // A write past the end grows the buffer, and resize zero-fills any gap between the old end and
    // the offset.
    if (bytes_.size() < offset + data.size()) bytes_.resize(offset + data.size());
    std::memcpy(bytes_.data() + offset, data.data(), data.size());
    return {};
  }
  tolv::Result<void, tolv::IoError> close() override { return {}; }

 private:
  std::vector<uint8_t> bytes_;
};

// A page store with four pages of the running transaction that every input overwrites.
struct Store {
  std::shared_ptr<tolv::PageManager> mem;
  std::array<PageNumber, TREE_PAGES> pages;
};

// Built on the first call and never deleted, so the same manager and page numbers serve every
// later input. Failure to create it is fatal because no input could then be tested.
Store& store() {
  static Store* s = [] {
    auto created =
        tolv::PageManager::create(std::make_unique<MemoryBackend>(), true, PAGE_SIZE, std::nullopt, 1 << 20, 1 << 20);
    if (!created.ok()) tolv::fatal("fuzz page store: " + created.error().to_string());
    auto* out = new Store{std::shared_ptr<tolv::PageManager>(std::move(created).value()), {}};
    tolv::PageTracker tracker;
    // The handle from allocate is a temporary that dies with this statement; just the page number
    // is kept, and each input asks for a fresh mutable handle.
    for (PageNumber& p : out->pages) p = out->mem->allocate(PAGE_SIZE, tracker).value().get_page_number();
    return out;
  }();
  return *s;
}

uint64_t exercise_accessors(ByteView page, FixedWidth k, FixedWidth v, ByteView probe) {
  uint64_t digest = 0;
  const tolv::LeafAccessor leaf(page, k, v);
  // Runs one index past the last pair so that out-of-range lookups are tried too: with 3 pairs, i
  // goes from 0 to 3. The pair count comes from the input, so the cap of 64 bounds the work.
  for (size_t i = 0; i <= std::min<size_t>(leaf.num_pairs(), 64); ++i) {
    digest += leaf.key_start(i).value_or(1) + leaf.key_end(i).value_or(2) + leaf.value_start(i).value_or(3) +
              leaf.value_end(i).value_or(4) + leaf.length_of_pairs(0, i).value_or(5);
    if (auto e = leaf.entry(i)) {
      // Reading each byte, not just the bounds of the view, lets a sanitizer catch an entry that
      // reaches outside the page.
      for (uint8_t x : e->first) digest += x;
      for (uint8_t x : e->second) digest += x;
    }
    digest += tolv::LeafMutator::sufficient_insert_inplace_space(page, 1, i, i % 2 == 0, k, v, probe, probe);
  }
  digest += leaf.total_length().value_or(6);
  if (auto p = leaf.position(probe, tolv::types::compare_bytes)) digest += p->index;
  const tolv::BranchAccessor branch(page, k);
  // A branch with n keys has n + 1 children, so the last index, n + 1, is past both: with 3 keys,
  // i reaches 4 while the children end at 3.
  for (size_t i = 0; i <= std::min<size_t>(branch.num_keys(), 64) + 1; ++i) {
    if (auto c = branch.child_page(i)) digest += c->page_index;
    if (auto c = branch.child_checksum(i)) digest += c->low;
    if (auto key = branch.key(i)) digest += key->size();
  }
  if (auto c = branch.child_for_key(probe, tolv::types::compare_bytes)) digest += c->first;
  digest += tolv::btree_base::leaf_checksum(page, PageNumber(), k, v).ok();
  digest += tolv::btree_base::branch_checksum(page, PageNumber(), k).ok();
  digest += tolv::btree_base::check_page_header(page, PageNumber()).ok();
  return digest;
}

// Every read of the tree rooted at the first page.
void exercise_tree(Store& s, FixedWidth k, FixedWidth v, ByteView probe, tolv::Checksum root_checksum) {
  const tolv::TreeHeader root(s.pages[0], root_checksum, 1);
  const auto& mem = *s.mem;
  // Owned copies, because each entry is gone at the end of its loop step while the keys are looked
  // up after the loop.
  std::vector<std::vector<uint8_t>> range_keys;
  if (auto it = tolv::BtreeRangeIter::create(tolv::KeyRange::all(), root, tolv::types::compare_bytes, k, v, s.mem);
      it.ok()) {
    // Child links come from the input and can point back to earlier pages, so the walk needs its
    // own step limit as well as the stop on an error or the end.
    for (int steps = 0; steps < 4096; ++steps) {
      auto e = it->next();
      if (!e.ok() || !*e) break;
      range_keys.emplace_back((*e)->key().begin(), (*e)->key().end());
    }
  }
  // Both bounds are the probe, so this range must seek into the tree where the full range starts
  // at its edge.
  const tolv::KeyRange bounded{probe, tolv::UpperBound{probe, true}};
  if (auto it = tolv::BtreeRangeIter::create(bounded, root, tolv::types::compare_bytes, k, v, s.mem); it.ok()) {
    for (int steps = 0; steps < 4096; ++steps) {
      auto e = it->next();
      if (!e.ok() || !*e) break;
    }
  }
  // The lookup results go unchecked: arbitrary pages need not hold sorted keys, so a key the range
  // returned may not be found by search. The root is fetched anew each time because find_value
  // takes over the handle.
  for (const auto& key : range_keys) {
    auto page = mem.get_page(root.root, tolv::PageHint::None);
    if (!page.ok()) break;
    (void)tolv::btree_detail::find_value(std::move(page).value(), key, tolv::types::compare_bytes, k, v,
                                         tolv::PageHint::None, mem);
  }
  if (auto page = mem.get_page(root.root, tolv::PageHint::None); page.ok()) {
    (void)tolv::btree_detail::find_value(std::move(page).value(), probe, tolv::types::compare_bytes, k, v,
                                         tolv::PageHint::None, mem);
  }
  if (auto page = mem.get_page(root.root, tolv::PageHint::None); page.ok()) {
    (void)tolv::btree_detail::find_last(std::move(page).value(), k, v, tolv::PageHint::None, mem);
  }
  if (auto pages = tolv::AllPagesIter::create(root, k, v, s.mem); pages.ok()) {
    for (int steps = 0; steps < 4096; ++steps) {
      auto p = pages->next();
      if (!p.ok() || !*p) break;
    }
  }
  const tolv::UntypedBtree untyped(root, k, v, s.mem);
  size_t visits = 0;
  (void)untyped.visit_pages([&](const tolv::PagePath& path) -> tolv::Result<void, tolv::StorageError> {
    // Visits up to the 4096th read their page; later ones return an error instead, since links in
    // the input may repeat pages.
    if (++visits > 4096) return tolv::err(tolv::StorageError::corrupted("walk too long"));
    TOLV_TRY_ASSIGN(const tolv::PageHandle page, mem.get_page(path.page_number(), tolv::PageHint::None));
    (void)tolv::multimap_table::collect_subtree_headers(page, k, v);
    return {};
  });
  (void)untyped.verify_checksum();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const FixedWidth widths[] = {std::nullopt, 0, 4, 32};
  // Two bits pick each width: 0x0E gives index 2 for keys (4 bytes) and index 3 for values (32
  // bytes). The upper four bits have no effect.
  const FixedWidth k = widths[data[0] & 3];
  const FixedWidth v = widths[(data[0] >> 2) & 3];
  const ByteView body(data + 1, size - 1);
  // The probe is the start of the page itself, as long as a key, or 4 bytes when keys have no
  // fixed width. It is shorter if the body is, and empty for width 0.
  const ByteView probe = body.first(std::min<size_t>(body.size(), k.value_or(4)));
  (void)exercise_accessors(body, k, v, probe);

  Store& s = store();
  tolv::Checksum root_checksum;
  for (size_t i = 0; i < TREE_PAGES; ++i) {
    tolv::WritablePage page = s.mem->get_page_mut(s.pages[i]).value();
    std::span<uint8_t> bytes = page.memory_mut();
    // The pages still hold the previous input; without clearing them, a result would depend on
    // earlier runs and could not be reproduced from one input.
    std::fill(bytes.begin(), bytes.end(), 0);
    const size_t from = i * PAGE_SIZE;
    if (from < body.size()) {
      // A 1200-byte body fills pages 0 and 1, puts 176 bytes in page 2 and leaves page 3 all zero.
      const size_t n = std::min<size_t>(PAGE_SIZE, body.size() - from);
      std::memcpy(bytes.data(), body.data() + from, n);
    }
    // Taken after the copy so that the root's checksum matches its bytes and verification can get
    // past the root. If the page is too malformed to sum, the default checksum stays. Child
    // checksums come from the input.
    if (i == 0) {
      const auto sum = tolv::page_type(bytes) == tolv::LEAF ? tolv::btree_base::leaf_checksum(page, k, v)
                                                            : tolv::btree_base::branch_checksum(page, k);
      if (sum.ok()) root_checksum = *sum;
    }
  }
  exercise_tree(s, k, v, probe, root_checksum);
  return 0;
}
