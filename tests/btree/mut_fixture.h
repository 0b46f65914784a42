// Test helpers for the write side: a memory file with injectable failures, a database of one tree whose
// transactions commit through the page manager the way the tables layer will (finalize the checksums,
// commit, free the tree's freed-page list), a structural check of a stored tree, and the page accounting
// of a transaction.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/common/io_errors.h"
#include "tolv/src/tree_store/btree.h"
#include "tolv/src/tree_store/btree_base.h"
#include "tolv/src/tree_store/btree_mut.h"
#include "tolv/src/tree_store/btree_mutator.h"
#include "tolv/src/tree_store/page_store/file_backend.h"
#include "tolv/src/tree_store/page_store/page_manager.h"

namespace mut_test {

using Bytes = std::vector<uint8_t>;
using tolv::ByteView;
using tolv::PageNumber;
using tolv::TreeHeader;

inline Bytes bytes_of(std::string_view s) {
  return Bytes(s.begin(), s.end());
}
inline std::string text_of(ByteView b) {
  return std::string(b.begin(), b.end());
}
inline ByteView view(std::string_view s) {
  return tolv::types::as_bytes(s);
}

// The bytes of a file, kept across opens, with failures to inject.
struct Disk {
  std::mutex mutex;
  Bytes bytes;
  std::atomic<int64_t> reads_left{-1};  // the read that finds 0 here fails, and every later one; -1: never
  std::atomic<bool> fail_set_len{false};
  std::atomic<uint64_t> reads{0};
  std::atomic<uint64_t> bytes_read{0};
};

class DiskBackend final : public tolv::StorageBackend {
 public:
  explicit DiskBackend(std::shared_ptr<Disk> disk) : disk_(std::move(disk)) {}

  std::string debug_text() const override { return "test disk"; }
  tolv::Result<uint64_t, tolv::IoError> len() const override {
    std::lock_guard<std::mutex> lock(disk_->mutex);
    return static_cast<uint64_t>(disk_->bytes.size());
  }
  tolv::Result<void, tolv::IoError> read(uint64_t offset, std::span<uint8_t> out) const override {
    std::lock_guard<std::mutex> lock(disk_->mutex);
    disk_->reads.fetch_add(1);
    disk_->bytes_read.fetch_add(out.size());
    const int64_t left = disk_->reads_left.load();
    if (left == 0) return tolv::err(test_io::device_error());
    if (left > 0) disk_->reads_left.store(left - 1);
    if (offset > disk_->bytes.size() || disk_->bytes.size() - offset < out.size()) {
      return tolv::err(tolv::IoError::unexpected_eof());
    }
    std::memcpy(out.data(), disk_->bytes.data() + offset, out.size());
    return {};
  }
  tolv::Result<void, tolv::IoError> set_len(uint64_t len) override {
    if (disk_->fail_set_len.load()) return tolv::err(test_io::disk_full());
    std::lock_guard<std::mutex> lock(disk_->mutex);
    disk_->bytes.resize(len, 0);
    return {};
  }
  tolv::Result<void, tolv::IoError> sync_data() override { return {}; }
  tolv::Result<void, tolv::IoError> write(uint64_t offset, std::span<const uint8_t> data) override {
    std::lock_guard<std::mutex> lock(disk_->mutex);
    if (disk_->bytes.size() < offset + data.size()) disk_->bytes.resize(offset + data.size(), 0);
    std::copy(data.begin(), data.end(), disk_->bytes.begin() + static_cast<std::ptrdiff_t>(offset));
    return {};
  }
  tolv::Result<void, tolv::IoError> close() override { return {}; }

 private:
  std::shared_ptr<Disk> disk_;
};

// --- structure -------------------------------------------------------------------------------------------

// What a walk over a stored tree found.
struct TreeReport {
  std::vector<std::pair<Bytes, Bytes>> entries;  // in stored order
  std::vector<PageNumber> pages;                 // every page, in pre-order
  size_t height = 0;
  std::vector<std::string> problems;

  bool ok() const { return problems.empty(); }
  std::string describe() const {
    std::ostringstream out;
    for (const std::string& p : problems) out << p << "\n";
    return out.str();
  }
};

// Walks the tree from `root` and checks: pages are leaves or branches with at least one entry, the keys
// ascend strictly, every key of child i is at most separator i and above separator i - 1, all leaves lie
// at one depth, every page's used bytes fit its page, no page is reached twice or overlaps another, the
// recorded length is the number of entries, and (when `final_checksums`) every recorded checksum is the
// page's own.
class TreeChecker {
 public:
  TreeChecker(tolv::PageManager& mem, tolv::TreeTypes types) : mem_(mem), types_(types) {}

  TreeReport check(const std::optional<TreeHeader>& root, bool final_checksums) {
    report_ = TreeReport{};
    if (!root) return report_;
    leaf_depth_.reset();
    walk(root->root, root->checksum, 1, std::nullopt, std::nullopt, final_checksums);
    if (report_.entries.size() != root->length) {
      problem("length " + std::to_string(root->length) + " but " + std::to_string(report_.entries.size()) + " entries");
    }
    for (size_t i = 1; i < report_.entries.size(); ++i) {
      if (types_.compare(report_.entries[i - 1].first, report_.entries[i].first) >= 0) problem("keys out of order");
    }
    check_overlaps();
    report_.height = leaf_depth_.value_or(0);
    return report_;
  }

 private:
  void problem(std::string p) { report_.problems.push_back(std::move(p)); }

  void walk(PageNumber page, tolv::Checksum recorded, size_t depth, std::optional<Bytes> lower,
            std::optional<Bytes> upper, bool final_checksums) {
    if (depth > 64) return problem("too deep");
    report_.pages.push_back(page);
    auto handle = mem_.get_page(page, tolv::PageHint::None);
    if (!handle.ok()) return problem("read " + page.to_string() + ": " + handle.error().to_string());
    const ByteView bytes = handle->memory();
    const uint8_t type = tolv::page_type(bytes);
    if (type == tolv::LEAF) {
      check_leaf(page, bytes, depth, lower, upper);
      if (final_checksums) {
        auto sum = tolv::btree_base::leaf_checksum(bytes, page, types_.fixed_key_size, types_.fixed_value_size);
        if (!sum.ok() || !(*sum == recorded)) problem("leaf " + page.to_string() + " checksum differs");
      }
      return;
    }
    if (type != tolv::BRANCH) return problem("page " + page.to_string() + " has type " + std::to_string(type));
    const tolv::BranchAccessor branch(bytes, types_.fixed_key_size);
    const size_t n = branch.num_keys();
    if (n == 0) return problem("branch " + page.to_string() + " without keys");
    const auto used = branch.total_length();
    if (!used || *used > bytes.size()) problem("branch " + page.to_string() + " beyond its page");
    if (final_checksums) {
      auto sum = tolv::btree_base::branch_checksum(bytes, page, types_.fixed_key_size);
      if (!sum.ok() || !(*sum == recorded)) problem("branch " + page.to_string() + " checksum differs");
    }
    std::vector<Bytes> keys;
    for (size_t i = 0; i < n; ++i) {
      const auto key = branch.key(i);
      if (!key) return problem("branch " + page.to_string() + " key unreadable");
      keys.emplace_back(key->begin(), key->end());
      if (i > 0 && types_.compare(keys[i - 1], keys[i]) >= 0) problem("separators out of order");
    }
    for (size_t i = 0; i <= n; ++i) {
      const auto child = branch.child_page(i);
      const auto sum = branch.child_checksum(i);
      if (!child || !sum) return problem("branch " + page.to_string() + " child unreadable");
      if (!final_checksums && !mem_.uncommitted(*child) && *sum == tolv::PLACEHOLDER_CHECKSUM) {
        problem("clean child " + child->to_string() + " records the placeholder");
      }
      walk(*child, *sum, depth + 1, i == 0 ? lower : std::optional<Bytes>(keys[i - 1]),
           i == n ? upper : std::optional<Bytes>(keys[i]), final_checksums);
    }
  }

  void check_leaf(PageNumber page, ByteView bytes, size_t depth, const std::optional<Bytes>& lower,
                  const std::optional<Bytes>& upper) {
    if (!leaf_depth_) leaf_depth_ = depth;
    if (*leaf_depth_ != depth)
      problem("leaves at depths " + std::to_string(*leaf_depth_) + " and " + std::to_string(depth));
    const tolv::LeafAccessor leaf(bytes, types_.fixed_key_size, types_.fixed_value_size);
    if (leaf.num_pairs() == 0) return problem("empty leaf " + page.to_string());
    const auto used = leaf.total_length();
    if (!used || *used > bytes.size()) return problem("leaf " + page.to_string() + " beyond its page");
    for (size_t i = 0; i < leaf.num_pairs(); ++i) {
      const auto entry = leaf.entry(i);
      if (!entry) return problem("leaf " + page.to_string() + " pair unreadable");
      const Bytes key(entry->first.begin(), entry->first.end());
      if (lower && types_.compare(key, *lower) <= 0) problem("key not above the separator before its leaf");
      if (upper && types_.compare(key, *upper) > 0) problem("key above the separator after its leaf");
      report_.entries.emplace_back(key, Bytes(entry->second.begin(), entry->second.end()));
    }
  }

  void check_overlaps() {
    std::vector<tolv::AddressRange> ranges;
    const uint64_t p = mem_.get_page_size();
    for (const PageNumber& page : report_.pages) {
      // Within one region, orders and indexes place a page at index << order base pages.
      const uint64_t start = (uint64_t{page.region} << 40) + (uint64_t{page.page_index} << page.page_order) * p;
      ranges.push_back({start, start + (p << page.page_order)});
    }
    std::sort(ranges.begin(), ranges.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
    for (size_t i = 1; i < ranges.size(); ++i) {
      if (ranges[i].start < ranges[i - 1].end) problem("two pages of the tree overlap (or one is reached twice)");
    }
  }

  tolv::PageManager& mem_;
  tolv::TreeTypes types_;
  TreeReport report_;
  std::optional<size_t> leaf_depth_;
};

// One page of a tree as the tests look at it: a leaf's pair keys or a branch's separators, and the
// children with the checksums their parent records.
struct Node {
  PageNumber page;
  tolv::Checksum checksum;  // as recorded by the parent (or the root header)
  bool leaf = false;
  std::vector<std::string> keys;
  std::vector<Node> children;
  size_t used = 0;  // bytes of the page in use

  const Node& child(size_t i) const { return children.at(i); }
};

inline Node inspect(tolv::PageManager& mem, tolv::TreeTypes types, PageNumber page, tolv::Checksum checksum) {
  Node node{page, checksum};
  auto handle = mem.get_page(page, tolv::PageHint::None);
  if (!handle.ok()) {
    ADD_FAILURE() << handle.error().to_string();
    return node;
  }
  const ByteView bytes = handle->memory();
  node.leaf = tolv::page_type(bytes) == tolv::LEAF;
  if (node.leaf) {
    const tolv::LeafAccessor leaf(bytes, types.fixed_key_size, types.fixed_value_size);
    for (size_t i = 0; i < leaf.num_pairs(); ++i) node.keys.push_back(text_of(*leaf.key(i)));
    node.used = leaf.total_length().value_or(0);
    return node;
  }
  const tolv::BranchAccessor branch(bytes, types.fixed_key_size);
  for (size_t i = 0; i < branch.num_keys(); ++i) node.keys.push_back(text_of(*branch.key(i)));
  node.used = branch.total_length().value_or(0);
  for (size_t i = 0; i <= branch.num_keys(); ++i) {
    node.children.push_back(inspect(mem, types, *branch.child_page(i), *branch.child_checksum(i)));
  }
  return node;
}

inline Node inspect(tolv::PageManager& mem, tolv::TreeTypes types, const std::optional<TreeHeader>& root) {
  if (!root) {
    ADD_FAILURE() << "the tree is empty";
    return Node{};
  }
  return inspect(mem, types, root->root, root->checksum);
}

// Whether every page written in this transaction, and only those, carries the placeholder in its parent
// entry (or the root header).
inline bool placeholders_mark_written_pages(tolv::PageManager& mem, const Node& node) {
  if (mem.uncommitted(node.page) != (node.checksum == tolv::PLACEHOLDER_CHECKSUM)) return false;
  for (const Node& child : node.children) {
    if (!placeholders_mark_written_pages(mem, child)) return false;
  }
  return true;
}

inline size_t height(const Node& node) {
  return node.leaf ? 1 : 1 + height(node.children.at(0));
}

// --- a database of one tree ------------------------------------------------------------------------------

inline constexpr uint64_t CACHE_BYTES = 1 << 20;

// One tree in a file, with write transactions run as the tables layer runs them. Commit finalizes the
// checksums, commits through the page manager and then frees the tree's freed-page list; it also checks
// the tree's structure and the transaction's page accounting.
template <class K, class V>
class TreeDb {
 public:
  using Tree = tolv::MutableBtree<K, V>;

  explicit TreeDb(uint32_t page_size, std::shared_ptr<Disk> disk = std::make_shared<Disk>())
      : page_size_(page_size), disk_(std::move(disk)) {
    open();
  }
  ~TreeDb() {
    tree_.reset();
    if (mem_ && !mem_->needs_recovery()) (void)mem_->close();
  }

  tolv::PageManager& mem() { return *mem_; }
  const std::shared_ptr<tolv::PageManager>& mem_ptr() { return mem_; }
  Disk& disk() { return *disk_; }
  tolv::TreeTypes types() const { return tolv::TreeTypes::of<K, V>(); }
  const std::optional<TreeHeader>& committed_root() const { return committed_root_; }

  // A write transaction over the committed root, with the tree's write handle.
  Tree& begin() {
    begin_raw();
    tree_.emplace(committed_root_, std::make_shared<tolv::TransactionGuard>(next_id_, true), mem_, freed_, tracker_);
    return *tree_;
  }
  // A write transaction without a handle: the caller runs mutators over its own copy of the root.
  void begin_raw() {
    if (running_) ADD_FAILURE() << "a transaction is already running";
    running_ = true;
    tracker_ = std::make_shared<tolv::GuardedPageTracker>();
    tracker_->tracker = tolv::PageTracker::tracking();
    freed_ = std::make_shared<tolv::FreedPageList>();
    committed_pages_ = reachable(committed_root_);
  }
  Tree& tree() { return *tree_; }
  tolv::FreedPageList& freed() { return *freed_; }
  const std::shared_ptr<tolv::GuardedPageTracker>& tracker() { return tracker_; }
  // A mutator over `root` with this transaction's freed-page list and tracker.
  tolv::BtreeMutator mutator(std::optional<TreeHeader>& root, bool modify_uncommitted) {
    return tolv::BtreeMutator(root, mem_, freed_->pages, tracker_, modify_uncommitted, types());
  }

  // Settles the freed-page list after mutators that ran with the flag clear, as retain and the
  // extraction settle their own lists: pages of this transaction are freed at once.
  void settle_freed() {
    std::vector<PageNumber> kept;
    for (const PageNumber page : freed_->pages) {
      auto freed = mem_->free_if_uncommitted(page, tracker_->tracker);
      ASSERT_TRUE(freed.ok());
      if (!*freed) kept.push_back(page);
    }
    freed_->pages = kept;
  }

  // Commits the running transaction; a failed handle is refused with its error.
  tolv::Result<void, tolv::StorageError> commit() {
    if (tree_->failure()) return tolv::err(*tree_->failure());
    return commit_root(tree_->get_root());
  }
  // Commits `written` as the tree's new root.
  tolv::Result<void, tolv::StorageError> commit_root(const std::optional<TreeHeader>& written) {
    check_structure(written, false);
    tolv::UntypedBtreeMut untyped(written, types().fixed_key_size, types().fixed_value_size, mem_, freed_);
    TOLV_TRY_ASSIGN(const std::optional<TreeHeader> root, untyped.finalize_dirty_checksums());
    check_accounting(root);
    TOLV_TRY(mem_->commit(root, std::nullopt, next_id_, two_phase_, tolv::TrimPolicy::Never));
    two_phase_ = !two_phase_;
    // No reader remains, so the replaced pages of earlier commits go at once.
    tolv::PageTracker off;
    for (const PageNumber page : freed_->pages) TOLV_TRY(mem_->free(page, off));
    committed_root_ = root;
    finish();
    return {};
  }

  // Undoes the running transaction.
  void abort() {
    if (!mem_->needs_recovery()) {
      auto rolled = mem_->rollback_uncommitted_writes();
      if (!rolled.ok()) ADD_FAILURE() << "rollback: " << rolled.error().to_string();
    }
    finish();
  }

  // Opens the file again, after a clean close or as after a crash (the handle dropped without close).
  void reopen(bool clean) {
    if (running_) abort();
    if (clean && !mem_->needs_recovery()) {
      auto closed = mem_->close();
      if (!closed.ok()) ADD_FAILURE() << "close: " << closed.error().to_string();
    }
    mem_.reset();
    open();
  }

  // Checks the committed tree: structure, and every checksum against its page.
  void verify_committed() {
    check_structure(committed_root_, true);
    tolv::UntypedBtree untyped(committed_root_, types().fixed_key_size, types().fixed_value_size, mem_);
    auto verified = untyped.verify_checksum();
    ASSERT_TRUE(verified.ok()) << verified.error().to_string();
    EXPECT_TRUE(*verified) << "a checksum of the committed tree does not verify";
  }

  TreeReport check_structure(const std::optional<TreeHeader>& root, bool final_checksums) {
    TreeChecker checker(*mem_, types());
    TreeReport report = checker.check(root, final_checksums);
    EXPECT_TRUE(report.ok()) << report.describe();
    return report;
  }

  std::set<PageNumber> reachable(const std::optional<TreeHeader>& root) {
    TreeChecker checker(*mem_, types());
    const TreeReport report = checker.check(root, false);
    return std::set<PageNumber>(report.pages.begin(), report.pages.end());
  }

 private:
  void open() {
    auto made = tolv::PageManager::create(std::make_unique<DiskBackend>(disk_), true, page_size_, std::nullopt,
                                          CACHE_BYTES, CACHE_BYTES);
    ASSERT_TRUE(made.ok()) << made.error().to_string();
    mem_ = std::shared_ptr<tolv::PageManager>(std::move(made).value());
    // The opener's repair: every page reachable from the root is marked allocated again.
    committed_root_ = mem_->get_data_root();
    ASSERT_TRUE(mem_->reset_allocators().ok());
    tolv::UntypedBtree untyped(committed_root_, types().fixed_key_size, types().fixed_value_size, mem_);
    auto marked =
        untyped.visit_pages([&](const tolv::PagePath& path) { return mem_->mark_page_allocated(path.page_number()); });
    ASSERT_TRUE(marked.ok()) << marked.error().to_string();
    ASSERT_TRUE(mem_->end_repair().ok());
    mem_->clear_read_cache();
    auto last = mem_->get_last_committed_transaction_id();
    ASSERT_TRUE(last.ok());
    next_id_ = *last + 1;
    ASSERT_TRUE(mem_->commit(committed_root_, std::nullopt, next_id_++, true, tolv::TrimPolicy::Never).ok());
    ASSERT_TRUE(mem_->mark_recovery_required().ok());
  }

  // The pages the transaction allocated and still holds are exactly the new pages of the tree, and the
  // freed-page list is exactly the old pages the tree no longer reaches, each once.
  void check_accounting(const std::optional<TreeHeader>& root) {
    const std::set<PageNumber> now = reachable(root);
    const std::vector<PageNumber> allocated = tracker_->tracker.close();
    std::set<PageNumber> added;
    for (const PageNumber& p : now) {
      if (!committed_pages_.count(p)) added.insert(p);
    }
    const std::set<PageNumber> tracked(allocated.begin(), allocated.end());
    EXPECT_EQ(tracked, added) << "pages allocated by the transaction are not exactly its new pages";
    std::set<PageNumber> dropped;
    for (const PageNumber& p : committed_pages_) {
      if (!now.count(p)) dropped.insert(p);
    }
    const std::set<PageNumber> freed(freed_->pages.begin(), freed_->pages.end());
    EXPECT_EQ(freed.size(), freed_->pages.size()) << "a page is on the freed-page list twice";
    EXPECT_EQ(freed, dropped) << "the freed-page list is not exactly the old pages the tree dropped";
    for (const PageNumber& p : added) EXPECT_TRUE(mem_->uncommitted(p));
  }

  void finish() {
    running_ = false;
    tree_.reset();
    tracker_.reset();
    freed_.reset();
    ++next_id_;
  }

  uint32_t page_size_;
  std::shared_ptr<Disk> disk_;
  std::shared_ptr<tolv::PageManager> mem_;
  std::optional<TreeHeader> committed_root_;
  std::optional<Tree> tree_;
  std::shared_ptr<tolv::GuardedPageTracker> tracker_;
  std::shared_ptr<tolv::FreedPageList> freed_;
  std::set<PageNumber> committed_pages_;
  tolv::TransactionId next_id_ = 1;
  bool two_phase_ = false;
  bool running_ = false;
};

// --- trees of a given shape ------------------------------------------------------------------------------

using TextDb = TreeDb<std::string_view, ByteView>;

// A tree shape: a leaf of (key, value length) pairs, or a branch whose separators are its children's
// largest keys.
struct Spec {
  std::vector<std::pair<std::string, size_t>> pairs;
  std::vector<Spec> children;
};
inline Spec leaf(std::vector<std::pair<std::string, size_t>> pairs) {
  return Spec{std::move(pairs), {}};
}
inline Spec branch(std::vector<Spec> children) {
  return Spec{{}, std::move(children)};
}

inline Bytes value_for(const std::string& key, size_t len) {
  Bytes v(len);
  for (size_t i = 0; i < len; ++i) v[i] = static_cast<uint8_t>(key[0] + i);
  return v;
}

struct Built {
  tolv::ChildEntry entry;
  std::string last_key;
  uint64_t count = 0;
};

inline Built build(TextDb& db, const Spec& spec) {
  if (spec.children.empty()) {
    std::vector<std::pair<Bytes, Bytes>> pairs;
    for (const auto& [k, len] : spec.pairs) pairs.emplace_back(bytes_of(k), value_for(k, len));
    tolv::LeafBuilder builder(db.mem(), *db.tracker(), pairs.size(), std::nullopt, std::nullopt);
    for (const auto& [k, v] : pairs) builder.push(k, v);
    auto page = builder.build();
    EXPECT_TRUE(page.ok());
    return Built{{page->get_page_number(), tolv::PLACEHOLDER_CHECKSUM}, spec.pairs.back().first, pairs.size()};
  }
  std::vector<Built> children;
  for (const Spec& c : spec.children) children.push_back(build(db, c));
  std::vector<Bytes> keys;
  for (size_t i = 0; i + 1 < children.size(); ++i) keys.push_back(bytes_of(children[i].last_key));
  tolv::BranchBuilder builder(db.mem(), *db.tracker(), children.size(), std::nullopt);
  uint64_t count = 0;
  for (size_t i = 0; i < children.size(); ++i) {
    builder.push_child(children[i].entry.page, children[i].entry.checksum);
    if (i < keys.size()) builder.push_key(keys[i]);
    count += children[i].count;
  }
  auto page = builder.build();
  EXPECT_TRUE(page.ok());
  return Built{{page->get_page_number(), tolv::PLACEHOLDER_CHECKSUM}, children.back().last_key, count};
}

// A tree of this shape, committed (its pages then belong to an earlier commit) or written in the running
// transaction.
inline std::optional<TreeHeader> make_tree(TextDb& db, const Spec& spec, bool committed) {
  db.begin_raw();
  const Built built = build(db, spec);
  std::optional<TreeHeader> root = TreeHeader(built.entry.page, built.entry.checksum, built.count);
  if (!committed) return root;
  EXPECT_TRUE(db.commit_root(root).ok());
  db.begin_raw();
  return db.committed_root();
}

// The file offset of a page, to damage it on the disk.
inline uint64_t file_offset(tolv::PageManager& mem, PageNumber page) {
  const tolv::DatabaseLayout layout = mem.layout();
  const uint64_t p = mem.get_page_size();
  const uint64_t header = uint64_t{layout.region_header_pages()} * p;
  return page.address_range(p, header + uint64_t{layout.region_max_data_pages()} * p, header, mem.get_page_size())
      .start;
}

}  // namespace mut_test
