// BtreeMutator: one change of one copy-on-write B-tree inside the write transaction: an insertion (with
// leaf, branch and root splits), an in-place value replacement, or a deletion (with merging, rebalancing
// and collapse of the root).
//
// The body is written once for every tree: it sees a tree only through its two widths and its key order
// (TreeTypes). A page that an earlier commit wrote is never changed: a change writes new pages and gives
// each replaced page up through conditional_free: freed at once when the running transaction allocated
// it and `modify_uncommitted` is set, else appended to the tree's freed-page list, which the commit frees
// once no reader can see it. Every page a change writes is recorded with PLACEHOLDER_CHECKSUM in its
// parent entry or in the root header; the commit's finalizing walk puts the real checksums in.
//
// Lock order: the caller's freed-page list mutex (held for the whole change when the list is the tree's
// own), then the page tracker's mutex (taken here for each free, and by the builders for each
// allocation), then the page manager's locks.
//
// Failures: every StorageError of a page read, an allocation or a free is returned unchanged, and so is
// StorageError::Corrupted for a page of the file that breaks its format. The root is then left as it was,
// but pages already given up stay given up: the transaction must not be committed (the write handle
// latches the error, see btree_mut.h).
#pragma once

#include <array>
#include <atomic>
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "tolv/src/error.h"
#include "tolv/src/poison_mutex.h"
#include "tolv/src/result.h"
#include "tolv/src/tree_store/btree_base.h"
#include "tolv/src/tree_store/btree_iters.h"
#include "tolv/src/tree_store/page_store/base.h"
#include "tolv/src/tree_store/page_store/cached_file.h"
#include "tolv/src/tree_store/page_store/page_manager.h"
#include "tolv/src/types.h"

namespace tolv {

// The checksum every page written in the running transaction carries until the commit: the u128 999.
inline constexpr Checksum PLACEHOLDER_CHECKSUM{999, 0};

// A tree as the generic body sees it: its widths and its key order.
struct TreeTypes {
  FixedWidth fixed_key_size;
  FixedWidth fixed_value_size;
  KeyCompare compare = nullptr;

  template <KeyType K, StoredType V>
  static TreeTypes of() {
    return TreeTypes{TypeDescription<K>::fixed_width, TypeDescription<V>::fixed_width, &TypeDescription<K>::compare};
  }
};

// A tree's freed-page list: pages its changes replaced that older snapshots may still read. Shared by the
// write transaction (which frees them once no reader can reach them) and the tree's handles.
struct FreedPageList {
  PoisonMutex mutex;
  std::vector<PageNumber> pages;  // guarded by mutex
};

// What a write handle and its extractions share: the tree's root and the handle's failure latch.
struct TreeState {
  std::optional<TreeHeader> root;
  std::optional<StorageError> failure;  // the first error of a change; later operations return it

  // Latches `e` (the first error stays) and returns it.
  StorageError fail(StorageError e) {
    if (!failure) failure = e;
    return e;
  }
};

// Counts what holds a tree's pages open for writing or its root: value guards, removal guards and
// extractions. Shared by the write handle and every such holder.
class LiveGuardCount {
 public:
  size_t live() const { return live_.load(std::memory_order_acquire); }

 private:
  friend class LiveGuardToken;
  std::atomic<size_t> live_{0};
};

// One guard's share of a LiveGuardCount: counted from construction until release. Move-only; an empty
// token counts nothing.
class LiveGuardToken {
 public:
  LiveGuardToken() = default;
  explicit LiveGuardToken(std::shared_ptr<LiveGuardCount> count);
  LiveGuardToken(LiveGuardToken&& o) noexcept = default;
  LiveGuardToken& operator=(LiveGuardToken&& o) noexcept;
  LiveGuardToken(const LiveGuardToken&) = delete;
  LiveGuardToken& operator=(const LiveGuardToken&) = delete;
  ~LiveGuardToken() { release(); }

 private:
  void release();
  std::shared_ptr<LiveGuardCount> count_;
};

// The bytes of a value just stored, inside the leaf that holds them, open for writing: a caller fills a
// reserved value through it. Holds the leaf's WritablePage until released, so the tree must not be read
// or changed meanwhile. Move-only.
class WritableValueGuard {
 public:
  // Requires: [offset, offset + len) lies inside the page.
  WritableValueGuard(WritablePage page, size_t offset, size_t len);
  WritableValueGuard(WritableValueGuard&&) noexcept = default;
  WritableValueGuard& operator=(WritableValueGuard&&) noexcept = default;
  WritableValueGuard(const WritableValueGuard&) = delete;
  WritableValueGuard& operator=(const WritableValueGuard&) = delete;

  // The value's bytes; valid while the guard lives.
  ByteView value() const { return page_.memory().subspan(offset_, len_); }
  std::span<uint8_t> value_mut() { return page_.memory_mut().subspan(offset_, len_); }
  size_t len() const { return len_; }
  size_t offset() const { return offset_; }
  PageNumber page_number() const { return page_.get_page_number(); }
  // Makes this guard count in `count` until it is released.
  void count_in(std::shared_ptr<LiveGuardCount> count) { token_ = LiveGuardToken(std::move(count)); }

 private:
  WritablePage page_;
  size_t offset_;
  size_t len_;
  LiveGuardToken token_;
};

// A stored value that a change hands back, before it gets its value type: the page part of an
// AccessGuard, its byte range and, for an in-place removal, the pair that its release removes.
struct UntypedValueGuard {
  GuardedBytes::GuardPage page;
  size_t offset = 0;
  size_t len = 0;
  std::optional<RemoveEntryOnDrop> remove_on_drop;

  ByteView bytes() const;
  // The typed guard over the same bytes. Requires: V is the tree's value type.
  template <StoredType V>
  AccessGuard<V> into_guard() &&;
};

// What an insertion hands back: the value the key had before (none for a new key) and the stored value.
struct InsertResult {
  std::optional<UntypedValueGuard> previous_value;
  WritableValueGuard new_value;
};

// One child entry of a branch: the child's page and the checksum recorded for it.
struct ChildEntry {
  PageNumber page;
  Checksum checksum;
};

// The second page of a subtree that split, with the separator (the largest key of the first page) that
// the parent stores between the two. Every key of the sibling is greater than the separator.
struct SplitSibling {
  std::vector<uint8_t> key;
  PageNumber page;
  Checksum checksum;
};

// What one level of an insertion reports to the level above.
struct InsertOutcome {
  PageNumber subtree_root;    // the page that now roots the subtree (the first page after a split)
  Checksum subtree_checksum;  // PLACEHOLDER_CHECKSUM when written by this change, else its checksum
  std::optional<SplitSibling> split_sibling;
  WritableValueGuard new_value;
  std::optional<UntypedValueGuard> previous_value;
};

// What one level of a deletion reports to the level above.
struct DeleteOutcome {
  // The subtree is now rooted at this page (the same page and checksum when the key was absent).
  struct Rewritten {
    PageNumber page;
    Checksum checksum;
  };
  // The leaf held only the removed pair; nothing of it remains.
  struct LeafEmptied {};
  // The leaf without pair `position` would be under a third of a page. Nothing was built: the parent
  // rebuilds it from the old bytes, which this reference keeps readable after the page was freed.
  struct UnderfullLeaf {
    PageBuffer buffer;
    PageNumber page;  // the old leaf's number, for error texts
    size_t position;
  };
  // A branch built by this deletion that uses less than a third of a page.
  struct UnderfullBranch {
    PageNumber page;
  };
  // The rebuilt branch kept a single child, which takes the branch's place.
  struct BranchDissolved {
    PageNumber page;
    Checksum checksum;
  };

  std::variant<Rewritten, LeafEmptied, UnderfullLeaf, UnderfullBranch, BranchDissolved> kind;
};

// Counters of the mutation paths taken, for tests that must show a workload reached every path.
namespace btree_mutator {

enum class Path : uint8_t {
  InsertIntoEmptyTree,
  InsertBesideLargeLeftLeaf,  // new key smaller than the only key of a leaf of at least a page
  InsertBesideLargeRightLeaf,
  InsertLeafInPlaceNew,
  InsertLeafInPlaceReplace,
  InsertLeafRebuilt,
  InsertLeafSplit,
  InsertBranchInPlace,
  InsertBranchRebuilt,
  InsertBranchSplit,
  InsertRootSplit,
  ReplaceInPlace,
  DeleteAbsent,
  DeleteLeafInPlace,
  DeleteLeafEmptied,
  DeleteLeafRebuilt,
  DeleteLeafUnderfull,
  DeleteChildRewrittenInPlace,
  DeleteChildRewrittenCopied,
  DeleteChildEmptied,
  DeleteUnderfullLeafAlone,  // the neighbour is one pair of at least a page
  DeleteLeavesMerged,
  DeleteLeavesMergedSplit,
  DeleteBranchesMerged,
  DeleteBranchesMergedSplit,
  DeleteDissolvedMerged,
  DeleteDissolvedMergedSplit,
  DeleteBranchUnderfull,
  DeleteBranchDissolved,
  DeleteRootEmptied,
  DeleteRootLeafRebuilt,
  DeleteRootCollapsed,
  Count,
};

struct PathCounts {
  std::array<uint64_t, static_cast<size_t>(Path::Count)> runs{};
  uint64_t operator[](Path p) const { return runs[static_cast<size_t>(p)]; }
};

// Counts the paths that mutations on this thread take into `counts` (none when null). Returns the
// previous target. `counts` must outlive its use.
PathCounts* set_path_counts(PathCounts* counts);
// The name of a path, for test messages.
const char* path_name(Path p);

// --- copying a page instead of rebuilding it ---------------------------------------------------------------
// A leaf or branch whose entries lie in the page in order holds, in its bytes [0, used), exactly what a
// builder writes for its entries, but for the unused bytes (byte 1, and 4..8 of a branch) and page numbers
// in non-canonical packed form. A rebuild that keeps one page is then a copy of those bytes and an edit.

// The end of the last value when every pair's key and value lie inside the page in order (what a rebuild
// that reads every pair requires); none otherwise.
std::optional<size_t> well_formed_leaf_length(const LeafAccessor& leaf);
// The end of the last key when every key lies inside the page in order; none otherwise. Every child
// entry then lies inside the page too.
std::optional<size_t> well_formed_branch_length(const BranchAccessor& branch);

// The bytes a leaf with `pairs` pairs of `pair_bytes` key and value bytes needs (as its builder counts).
size_t leaf_bytes(const LeafAccessor& leaf, size_t pairs, size_t pair_bytes);

// Writes into `dst` the bytes LeafBuilder writes for `leaf`'s pairs with the pair put at `position`
// (replacing the value there when found). Requires: used = well_formed_leaf_length(leaf), dst zero-filled,
// dst.size() >= used and >= the new leaf's bytes, a key and value of the leaf's fixed widths.
void copy_leaf_with_pair(const LeafAccessor& leaf, size_t used, std::span<uint8_t> dst, SearchPosition position,
                         ByteView key, ByteView value);
// The same for `leaf`'s pairs without pair `position`. Requires as above, and at least two pairs.
void copy_leaf_without_pair(const LeafAccessor& leaf, size_t used, std::span<uint8_t> dst, size_t position);
// Writes into `dst` the bytes BranchBuilder writes for `branch`'s keys and children with child `child`
// replaced by (page, checksum). Requires: used = well_formed_branch_length(branch), dst zero-filled and
// at least `used` long, child <= the key count.
void copy_branch_with_child(const BranchAccessor& branch, size_t used, std::span<uint8_t> dst, size_t child,
                            PageNumber page, Checksum checksum);

}  // namespace btree_mutator

// One change of one tree. Made for one operation and then discarded; the root it borrows carries the
// result. Invariant of the tree it changes: every page written in this transaction has only written
// ancestors.
class BtreeMutator {
 public:
  // Borrows `root` and `freed_pages` for the mutator's life; the caller holds the freed-page list's mutex
  // when the list is shared.
  BtreeMutator(std::optional<TreeHeader>& root, std::shared_ptr<PageManager> mem, std::vector<PageNumber>& freed_pages,
               std::shared_ptr<GuardedPageTracker> allocated_pages, bool modify_uncommitted, TreeTypes types);
  BtreeMutator(const BtreeMutator&) = delete;
  BtreeMutator& operator=(const BtreeMutator&) = delete;

  // Inserts the pair, or replaces the value of an existing key. Returns the old value (none for a new key;
  // it stays readable after later changes) and a guard on the stored bytes, which must be released before
  // the tree is read or changed again. On success the root is rewritten (length + 1 for a new key); on an
  // error it is unchanged.
  Result<InsertResult, StorageError> insert(ByteView key, ByteView value);

  // Overwrites the value of `key` inside the pages this transaction wrote, moving no page: the root and
  // every entry on the key's path get PLACEHOLDER_CHECKSUM. Requires (the program stops otherwise):
  // `modify_uncommitted`, a non-empty tree, the key present, every page on its path written in this
  // transaction, and a value no longer than the stored one.
  Result<void, StorageError> insert_inplace(ByteView key, ByteView value);

  // Removes `key`. Returns the removed value, or none when the tree is empty or the key absent (nothing
  // changes then). With `modify_uncommitted` and a leaf of this transaction that stays half full the pair
  // leaves the page only when the returned guard is released; release it before the tree is read or
  // changed again. On success the length drops by one and the root is rewritten or cleared.
  Result<std::optional<UntypedValueGuard>, StorageError> delete_key(ByteView key);

  // Gives up a replaced page whose bytes nothing handed out still reads: freed at once when this
  // transaction allocated it and `modify_uncommitted` is set, else appended to the freed-page list.
  // Fails only when the page manager finds the page not allocated (a damaged file).
  Result<void, StorageError> conditional_free(PageNumber page);

 private:
  struct DeleteResult {
    DeleteOutcome outcome;
    std::optional<UntypedValueGuard> value;
  };
  struct BranchEntries;
  struct MergedMaterial;

  // Insertion.
  Result<InsertOutcome, StorageError> insert_helper(PageHandle page, Checksum checksum, ByteView key, ByteView value,
                                                    size_t depth);
  Result<InsertOutcome, StorageError> insert_into_leaf(PageHandle page, Checksum checksum, ByteView key,
                                                       ByteView value);
  Result<InsertOutcome, StorageError> insert_into_child(const ChildEntry& child, ByteView key, ByteView value,
                                                        size_t depth);
  Result<InsertOutcome, StorageError> insert_beside_large_leaf(PageHandle page, Checksum checksum, size_t position,
                                                               ByteView key, ByteView value);
  bool fits_in_place(const PageHandle& page, const LeafAccessor& leaf, SearchPosition position, ByteView key,
                     ByteView value, bool owned) const;
  Result<InsertOutcome, StorageError> insert_into_leaf_in_place(PageHandle page, SearchPosition position, ByteView key,
                                                                ByteView value);
  Result<InsertOutcome, StorageError> rebuild_leaf_with_pair(PageHandle page, SearchPosition position, ByteView key,
                                                             ByteView value, bool owned);
  // The copied leaf takes the old one's place: the old leaf is given up, its replaced value handed back.
  Result<InsertOutcome, StorageError> finish_leaf_copy(PageHandle page, SearchPosition position, WritablePage built,
                                                       size_t value_len, bool owned);
  Result<InsertOutcome, StorageError> insert_into_branch(PageHandle page, ByteView key, ByteView value, size_t depth);
  Result<InsertOutcome, StorageError> rebuild_branch_with_child(PageHandle page, size_t child, InsertOutcome below,
                                                                bool owned);
  Result<void, StorageError> grow_root(InsertOutcome& outcome, uint64_t new_length);

  // In-place value replacement.
  Result<void, StorageError> insert_inplace_helper(WritablePage page, ByteView key, ByteView value, size_t depth);

  // Deletion: the entry and the leaf level.
  Result<std::optional<TreeHeader>, StorageError> root_after_delete(DeleteOutcome outcome, uint64_t new_length);
  Result<DeleteResult, StorageError> delete_helper(PageHandle page, Checksum checksum, ByteView key, size_t depth);
  Result<DeleteResult, StorageError> delete_from_leaf(PageHandle page, Checksum checksum, ByteView key);
  // Deletion: the branch level, which repairs itself from the child's outcome.
  Result<DeleteResult, StorageError> delete_from_branch(PageHandle page, Checksum checksum, ByteView key, size_t depth);
  Result<DeleteOutcome, StorageError> repair_branch(PageHandle page, size_t child, DeleteOutcome below);
  Result<DeleteOutcome, StorageError> child_rewritten(PageHandle page, size_t child, DeleteOutcome::Rewritten below);
  Result<DeleteOutcome, StorageError> child_emptied(PageHandle page, const BranchEntries& entries, size_t child);
  Result<DeleteOutcome, StorageError> child_leaf_underfull(PageHandle page, const BranchEntries& entries, size_t child,
                                                           const DeleteOutcome::UnderfullLeaf& below);
  Result<DeleteOutcome, StorageError> rebuild_underfull_leaf_alone(PageHandle page, const BranchEntries& entries,
                                                                   size_t child,
                                                                   const DeleteOutcome::UnderfullLeaf& below);
  Result<DeleteOutcome, StorageError> child_branch_underfull(PageHandle page, const BranchEntries& entries,
                                                             size_t child, DeleteOutcome::UnderfullBranch below);
  Result<DeleteOutcome, StorageError> child_branch_dissolved(PageHandle page, const BranchEntries& entries,
                                                             size_t child, DeleteOutcome::BranchDissolved below);
  Result<MergedMaterial, StorageError> build_merged_branch(BranchBuilder& builder);
  Result<DeleteOutcome, StorageError> finish_sibling_walk(PageHandle page, const BranchEntries& entries, size_t child,
                                                          const MergedMaterial& merged,
                                                          std::optional<PageNumber> underfull_branch);
  // BranchBuilder::to_delete_outcome: finishing a rebuilt branch (dissolved with one child, else built and
  // classified by its fill).
  Result<DeleteOutcome, StorageError> to_delete_outcome(const BranchEntries& rebuilt);

  // Page helpers.
  // A page of the tree, checked against `recorded` when it comes from the file and this transaction did
  // not write it.
  Result<PageHandle, StorageError> read_page(PageNumber page, Checksum recorded, uint8_t expected_type) const;
  // For a child page of a large order: the page as a cache holds it, or else its first base page with the
  // rest of its used bytes checked against the child's recorded checksum (a mismatch is an error), with
  // the position of `key`, when they show a leaf of one pair of at least a page that `key` does not
  // replace (the insert then puts the new pair beside it and needs no more of it). None: read the page
  // whole.
  Result<std::optional<std::pair<PageHandle, size_t>>, StorageError> large_leaf_beside(const ChildEntry& child,
                                                                                        ByteView key) const;
  Result<void, StorageError> check_unread_rest(PageNumber page, ByteView head, uint64_t used,
                                               Checksum recorded) const;
  Result<WritablePage, StorageError> open_for_editing(PageHandle page, uint8_t expected_type);
  static void require_sole_holder(WritablePage& page, uint8_t expected_type);
  // `owned`: owned(page), asked once per page visited.
  Result<UntypedValueGuard, StorageError> release_old_leaf(PageHandle page, const EntryRanges& pair, bool owned);
  // conditional_free for a page whose owned() answer is known: a page not owned goes onto the list.
  Result<void, StorageError> give_up(PageNumber page, bool owned);
  Result<BranchEntries, StorageError> read_branch(const PageHandle& page) const;
  Result<std::pair<size_t, ChildEntry>, StorageError> find_child(const PageHandle& page, ByteView key) const;
  Result<SearchPosition, StorageError> find_pair(const LeafAccessor& leaf, PageNumber page, ByteView key) const;
  Result<WritablePage, StorageError> build_branch(const BranchEntries& entries) const;
  // Copying instead of rebuilding (see btree_mutator::copy_leaf_with_pair): each answers none where the
  // copy would not be exactly the builder's page, and the caller takes the builder.
  Result<WritablePage, StorageError> allocate_page(size_t size) const;
  Result<std::optional<WritablePage>, StorageError> copy_leaf_with_pair(const LeafAccessor& leaf,
                                                                        SearchPosition position, ByteView key,
                                                                        ByteView value) const;
  // `builder_splits`: the builder this replaces splits a branch over a page with three keys or more.
  Result<std::optional<WritablePage>, StorageError> copy_branch_with_child(const BranchAccessor& branch, size_t child,
                                                                           ChildEntry entry, bool builder_splits) const;
  // The leaf without pair `except`, copied or rebuilt; a pair outside the page is Corrupted naming `page`.
  Result<WritablePage, StorageError> build_leaf_without(const LeafAccessor& leaf, size_t except, PageNumber page) const;
  LeafBuilder leaf_builder(size_t capacity) const;
  BranchBuilder branch_builder(size_t capacity) const;
  size_t value_start(const WritablePage& leaf, size_t position) const;
  bool owned(PageNumber page) const { return modify_uncommitted_ && mem_->uncommitted(page); }
  // The neighbour a child merges with: the one before it, or child 1 for child 0.
  static size_t neighbour_of(size_t child) { return child > 0 ? child - 1 : 1; }

  std::optional<TreeHeader>& root_;
  std::shared_ptr<PageManager> mem_;
  std::vector<PageNumber>& freed_pages_;
  std::shared_ptr<GuardedPageTracker> allocated_pages_;
  const bool modify_uncommitted_;
  const TreeTypes types_;
  const size_t page_size_;
};

// --- templates -------------------------------------------------------------------------------------------

template <StoredType V>
AccessGuard<V> UntypedValueGuard::into_guard() && {
  return std::visit(
      [&](auto&& page) -> AccessGuard<V> {
        using P = std::decay_t<decltype(page)>;
        if constexpr (std::is_same_v<P, PageHandle>) {
          return AccessGuard<V>::with_page(std::move(page), offset, len);
        } else if constexpr (std::is_same_v<P, WritablePage>) {
          if (remove_on_drop) {
            return AccessGuard<V>::remove_on_drop(std::move(page), offset, len, remove_on_drop->position,
                                                  remove_on_drop->fixed_key_size);
          }
          return AccessGuard<V>::with_writable_page(std::move(page), offset, len);
        } else if constexpr (std::is_same_v<P, std::vector<uint8_t>>) {
          return AccessGuard<V>::with_owned_value(std::move(page));
        } else {
          return AccessGuard<V>::with_detached_buffer(std::move(page), offset, len);
        }
      },
      std::move(this->page));
}

}  // namespace tolv
