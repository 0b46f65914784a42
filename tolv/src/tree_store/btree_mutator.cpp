/*
 * Carries out single-key inserts, in-place replacements and deletions on a copy-on-write B-tree. A
 * change walks from the root to a leaf, and on the way back each level returns an outcome that its
 * parent branch applies: a new child entry, a split sibling or, for deletions, a child that is
 * empty, underfull or dissolved. Pages of this transaction may be edited in place; other pages are
 * copied or rebuilt, and the old page is then given up. The root header changes after the levels
 * below have succeeded. Written pages are recorded with a placeholder checksum, while untouched
 * ones keep theirs.
 */
#include "tolv/src/tree_store/btree_mutator.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "tolv/src/fatal.h"
#include "tolv/src/tree_store/page_store/xxh3.h"

namespace tolv {

namespace {

using btree_mutator::Path;

// Null until set_path_counts installs counters, and separate for each thread, so one thread's
// counting does not see the changes made by another.
thread_local btree_mutator::PathCounts* path_counts = nullptr;

void count(Path p) {
  if (path_counts != nullptr) ++path_counts->runs[static_cast<size_t>(p)];
}

// Gives bytes a life of their own, for separators and old values that must survive the release or
// the editing of the page they lie in.
std::vector<uint8_t> copy_bytes(ByteView b) {
  return std::vector<uint8_t>(b.begin(), b.end());
}

// Leaves cannot carry more pairs than their u16 count holds; a rebuild over that splits.
bool leaf_must_split(const LeafBuilder& builder) {
  // Both tests are needed: a leaf of very small pairs can pass the count limit while its bytes
  // still fit.
  return builder.should_split() || builder.num_pairs() > MAX_PAGE_ENTRIES;
}

}  // namespace

// --- guards ------------------------------------------------------------------------------------------------

LiveGuardToken::LiveGuardToken(std::shared_ptr<LiveGuardCount> count) : count_(std::move(count)) {
  // A token made from a null pointer counts nothing, and releasing it does nothing.
  if (count_) count_->live_.fetch_add(1, std::memory_order_acq_rel);
}

// The token's own count is given back before the other one is taken over. Moving the pointer
// leaves the source empty, so its release cannot subtract a second time. Without the self-test,
// assigning a token to itself would end its count.
LiveGuardToken& LiveGuardToken::operator=(LiveGuardToken&& o) noexcept {
  if (this != &o) {
    release();
    count_ = std::move(o.count_);
  }
  return *this;
}

// Clearing the pointer makes a second call harmless.
void LiveGuardToken::release() {
  if (count_) count_->live_.fetch_sub(1, std::memory_order_acq_rel);
  count_.reset();
}

WritableValueGuard::WritableValueGuard(WritablePage page, size_t offset, size_t len)
    : page_(std::move(page)), offset_(offset), len_(len) {
  const size_t size = page_.memory().size();
  // The length is compared with what remains after the offset, because offset + len could wrap
  // around. In a page of 4096 bytes, offset 4000 leaves 96 bytes, so a length of 100 stops the
  // program.
  if (offset_ > size || size - offset_ < len_) fatal("writable value guard beyond its page");
}

// The value lies in a page handle, a writable page, an owned copy or a shared page buffer,
// depending on how it was replaced or removed. `offset` counts from the start of that holder:
// inside a page it is the value's place there, in a copy it is 0.
ByteView UntypedValueGuard::bytes() const {
  const ByteView all = std::visit(
      [](const auto& p) -> ByteView {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, PageHandle> || std::is_same_v<P, WritablePage>) {
          return p.memory();
        } else if constexpr (std::is_same_v<P, std::vector<uint8_t>>) {
          return ByteView(p);
        } else {
          // What remains is the shared buffer of a page that was already given up; it is reached
          // through its pointer.
          return ByteView(*p);
        }
      },
      page);
  return all.subspan(offset, len);
}

namespace btree_mutator {

// Returns the counters installed before, so that a caller can put them back when it is done. Null
// switches counting off for this thread.
PathCounts* set_path_counts(PathCounts* counts) {
  PathCounts* previous = path_counts;
  path_counts = counts;
  return previous;
}

// The names stand in the order of the Path values and are looked up by position. The static_assert
// below compares just the number of entries, so a new Path value needs its name at the same place
// in this list.
const char* path_name(Path p) {
  static constexpr const char* names[] = {
      "InsertIntoEmptyTree",
      "InsertBesideLargeLeftLeaf",
      "InsertBesideLargeRightLeaf",
      "InsertLeafInPlaceNew",
      "InsertLeafInPlaceReplace",
      "InsertLeafRebuilt",
      "InsertLeafSplit",
      "InsertBranchInPlace",
      "InsertBranchRebuilt",
      "InsertBranchSplit",
      "InsertRootSplit",
      "ReplaceInPlace",
      "DeleteAbsent",
      "DeleteLeafInPlace",
      "DeleteLeafEmptied",
      "DeleteLeafRebuilt",
      "DeleteLeafUnderfull",
      "DeleteChildRewrittenInPlace",
      "DeleteChildRewrittenCopied",
      "DeleteChildEmptied",
      "DeleteUnderfullLeafAlone",
      "DeleteLeavesMerged",
      "DeleteLeavesMergedSplit",
      "DeleteBranchesMerged",
      "DeleteBranchesMergedSplit",
      "DeleteDissolvedMerged",
      "DeleteDissolvedMergedSplit",
      "DeleteBranchUnderfull",
      "DeleteBranchDissolved",
      "DeleteRootEmptied",
      "DeleteRootLeafRebuilt",
      "DeleteRootCollapsed",
  };
  static_assert(std::size(names) == static_cast<size_t>(Path::Count));
  const size_t i = static_cast<size_t>(p);
  return i < std::size(names) ? names[i] : "?";
}

// --- copying a page instead of rebuilding it ---------------------------------------------------------------

namespace {

// The end of n end offsets read from the u32 table at `table`, each at least the one before and the first
// at least `start`, none beyond `size`; none when they are not. Requires: the table lies inside the page.
std::optional<size_t> end_of_ordered_table(ByteView page, size_t table, size_t n, size_t start) {
  // An offset equal to the one before is accepted, as an empty entry. From start 20, the offsets
  // 30, 30, 45 give 45, while 30, 25 give none. With n = 0 the result is `start`.
  size_t end = start;
  for (size_t i = 0; i < n; ++i) {
    const size_t e = read_u32_le(page, table + 4 * i);
    if (e < end || e > page.size()) return std::nullopt;
    end = e;
  }
  return end;
}

// start + n entries of width w, or none beyond `size`.
std::optional<size_t> end_of_fixed_run(size_t start, size_t n, size_t w, size_t size) {
  // The width and start are limited to the page size first, which keeps the product small and the
  // subtraction from going below zero. Ten entries of 8 bytes from offset 4 end at 84.
  if (w > size || start > size || w * n > size - start) return std::nullopt;
  return start + w * n;
}

// Zeroes what an edit that shrank a copied page left behind [new end, old end): a builder writes nothing
// there.
void zero_leaf_tail(const LeafAccessor& edited, size_t used, std::span<uint8_t> dst) {
  // If 900 bytes were copied and the edited leaf ends at 860, bytes 860 to 899 are cleared. A leaf
  // that grew has nothing to clear.
  const std::optional<size_t> end = edited.total_length();
  if (!end || *end > dst.size()) fatal("a copied leaf lost its end");
  if (*end < used)
    std::fill(dst.begin() + static_cast<std::ptrdiff_t>(*end), dst.begin() + static_cast<std::ptrdiff_t>(used), 0);
}

// Just the used bytes are copied, so stale bytes behind them stay out of the new page. Byte 1 is
// cleared and does not carry over what the old page held there.
void copy_used_leaf_bytes(const LeafAccessor& leaf, size_t used, std::span<uint8_t> dst) {
  if (used > dst.size() || used > leaf.page().size()) fatal("a copied leaf does not fit its page");
  std::memcpy(dst.data(), leaf.page().data(), used);
  dst[1] = 0;
}

}  // namespace

// Walks the leaf's offsets and returns where its last value ends, or none if the page cannot be
// taken over byte for byte. None is not an error: callers then go through a builder, whose reads
// report damage.
std::optional<size_t> well_formed_leaf_length(const LeafAccessor& leaf) {
  const ByteView page = leaf.page();
  const size_t n = leaf.num_pairs();
  const size_t header = leaf.header_size();
  if (n == 0 || header > page.size()) return std::nullopt;
  const std::optional<size_t> keys_end = leaf.fixed_key_size()
                                             ? end_of_fixed_run(header, n, *leaf.fixed_key_size(), page.size())
                                             : end_of_ordered_table(page, 4, n, header);
  if (!keys_end) return std::nullopt;
  if (leaf.fixed_value_size()) return end_of_fixed_run(*keys_end, n, *leaf.fixed_value_size(), page.size());
  // With variable-width keys their end offsets fill 4 * n bytes from offset 4 and the value table
  // follows; with fixed-width keys the value table itself starts at 4. For three pairs of variable
  // width the key ends are at 4 to 15 and the value ends at 16 to 27.
  return end_of_ordered_table(page, 4 + (leaf.fixed_key_size() ? 0 : 4 * n), n, *keys_end);
}

std::optional<size_t> well_formed_branch_length(const BranchAccessor& branch) {
  const ByteView page = branch.page();
  const size_t n = branch.num_keys();
  const size_t start = branch.key_section_start();
  if (n == 0 || start > page.size()) return std::nullopt;
  if (branch.fixed_key_size()) return end_of_fixed_run(start, n, *branch.fixed_key_size(), page.size());
  // The table of key ends lies directly behind the child numbers. With two keys it starts at 32 +
  // 48 = 80, and the three child numbers take the 24 bytes from 56.
  return end_of_ordered_table(page, 32 + 24 * n, n, start);
}

size_t leaf_bytes(const LeafAccessor& leaf, size_t pairs, size_t pair_bytes) {
  return RawLeafBuilder::required_bytes(pairs, pair_bytes, leaf.fixed_key_size(), leaf.fixed_value_size());
}

// Copies the old leaf and edits the copy, which the old page does not notice. Requires: `used` is
// the length from well_formed_leaf_length, and `dst` has room for both the old used bytes and the
// edited leaf.
void copy_leaf_with_pair(const LeafAccessor& leaf, size_t used, std::span<uint8_t> dst, SearchPosition position,
                         ByteView key, ByteView value) {
  copy_used_leaf_bytes(leaf, used, dst);
  LeafMutator(dst, leaf.fixed_key_size(), leaf.fixed_value_size()).insert(position.index, position.found, key, value);
  // A replacement value shorter than the old one leaves bytes behind the new end.
  zero_leaf_tail(LeafAccessor(dst, leaf.fixed_key_size(), leaf.fixed_value_size()), used, dst);
}

// Same method as copy_leaf_with_pair. The whole old leaf is copied before the pair is taken out,
// so `dst` must hold the old length and not just the shorter result.
void copy_leaf_without_pair(const LeafAccessor& leaf, size_t used, std::span<uint8_t> dst, size_t position) {
  copy_used_leaf_bytes(leaf, used, dst);
  LeafMutator(dst, leaf.fixed_key_size(), leaf.fixed_value_size()).remove(position);
  zero_leaf_tail(LeafAccessor(dst, leaf.fixed_key_size(), leaf.fixed_value_size()), used, dst);
}

// Copies the branch and exchanges one child entry. Keys and key offsets stay as they are, so the
// length does not change and there is no tail to clear.
void copy_branch_with_child(const BranchAccessor& branch, size_t used, std::span<uint8_t> dst, size_t child,
                            PageNumber page, Checksum checksum) {
  if (used > dst.size() || used > branch.page().size()) fatal("a copied branch does not fit its page");
  std::memcpy(dst.data(), branch.page().data(), used);
  dst[1] = 0;
  // Bytes 4 to 7 are cleared for the same reason as byte 1: the copy must not depend on leftovers
  // of the old page.
  std::fill(dst.begin() + 4, dst.begin() + 8, 0);
  // A builder writes every child number in its canonical packed form.
  const size_t n = branch.num_keys();
  for (size_t i = 0; i <= n; ++i) {
    // The n + 1 child numbers start at 24 + 16 * n and take 8 bytes each. With n = 2 they are at
    // 56, 64 and 72.
    const size_t at = 24 + 16 * n + 8 * i;
    write_u64_le(dst, at, PageNumber::from_packed(read_u64_le(dst, at)).to_packed());
  }
  // Done last, so the new child's number and checksum replace what the copy and the loop above put
  // there.
  BranchMutator(dst).write_child_page(child, page, checksum);
}

}  // namespace btree_mutator

// --- the mutator -------------------------------------------------------------------------------------------

// Children and separators of one branch, in order (children = keys + 1). The key views borrow the bytes
// of the pages they came from.
struct BtreeMutator::BranchEntries {
  std::vector<ChildEntry> children;
  std::vector<ByteView> keys;
};

// What a repaired pair of children becomes: one child entry, or two with the separator between them.
struct BtreeMutator::MergedMaterial {
  std::vector<ChildEntry> children;
  std::optional<std::vector<uint8_t>> separator;
};

// `root` and `freed_pages` are kept as references: changes appear directly in the caller's
// objects, which must outlive the mutator. page_size_ is read through the member mem_, because the
// parameter has been moved from by then.
BtreeMutator::BtreeMutator(std::optional<TreeHeader>& root, std::shared_ptr<PageManager> mem,
                           std::vector<PageNumber>& freed_pages, std::shared_ptr<GuardedPageTracker> allocated_pages,
                           bool modify_uncommitted, TreeTypes types)
    : root_(root),
      mem_(std::move(mem)),
      freed_pages_(freed_pages),
      allocated_pages_(std::move(allocated_pages)),
      modify_uncommitted_(modify_uncommitted),
      types_(types),
      page_size_(mem_->get_page_size()) {
  if (types_.compare == nullptr) fatal("mutator without a key order");
}

// Settles a page that left the tree. With modify_uncommitted_ clear, nothing is freed and the
// number is just noted for the caller, as retain needs while its iterator still reads the old
// pages.
Result<void, StorageError> BtreeMutator::conditional_free(PageNumber page) {
  if (!modify_uncommitted_) {
    freed_pages_.push_back(page);
    return {};
  }
  PoisonMutex::Guard lock = allocated_pages_->mutex.lock();
  TOLV_TRY_ASSIGN(const bool freed, mem_->free_if_uncommitted(page, allocated_pages_->tracker));
  // A page that was not freed belongs to a committed state, so it is recorded on the list instead
  // of being reused now.
  if (!freed) freed_pages_.push_back(page);
  return {};
}

// The answer free_if_uncommitted would give is known: a page not owned is not the transaction's to free.
Result<void, StorageError> BtreeMutator::give_up(PageNumber page, bool owned) {
  if (!owned) {
    freed_pages_.push_back(page);
    return {};
  }
  return conditional_free(page);
}

// --- page helpers ------------------------------------------------------------------------------------------

// A page of the tree, checked to be a leaf or branch with at least one entry (of `expected_type`, when
// given: a neighbour lies at the same depth as the child it is merged with).
Result<PageHandle, StorageError> BtreeMutator::read_page(PageNumber page, Checksum recorded,
                                                         uint8_t expected_type) const {
  const btree_base::ChecksumCheck check(page, recorded, types_.fixed_key_size, types_.fixed_value_size);
  TOLV_TRY_ASSIGN(PageHandle handle, mem_->get_page(page, PageHint::None, check));
  // Checked before the type or the entries are used. Later steps depend on the page holding at
  // least one entry: child_emptied, for one, computes n - 1 from the number of keys.
  TOLV_TRY(btree_base::check_page_header(handle.memory(), page));
  if (expected_type != 0 && page_type(handle.memory()) != expected_type) {
    return err(btree_base::corrupted_page(page, "Neighbouring pages lie at different depths"));
  }
  return handle;
}

// Looks at the start of a large child to find out whether the new pair can go beside it. Returns
// the head and the side, 0 for before and 1 for after the stored pair. None means that the child
// must be read whole and handled in the ordinary way; apart from failed reads and a wrong
// checksum, doubts end there too.
Result<std::optional<std::pair<PageHandle, size_t>>, StorageError> BtreeMutator::large_leaf_beside(
    const ChildEntry& child, ByteView key) const {
  using Beside = std::optional<std::pair<PageHandle, size_t>>;
  const PageNumber page = child.page;
  // Only pages of 16 base pages or more: below that a read of the whole page costs little more.
  if (page.page_order < 4) return Beside();
  TOLV_TRY_ASSIGN(PageHandle head, mem_->get_page_head(page, PageHint::None));
  const ByteView bytes = head.memory();
  // The order doubles the base page size each time: 4096 bytes with order 4 make 65536.
  const uint64_t page_len = page_size_ << page.page_order;
  const bool held = bytes.size() == page_len;  // a cached copy: checked, or this transaction's own bytes
  if (bytes.size() < 4 || page_type(bytes) != LEAF) return Beside();
  const LeafAccessor leaf(bytes, types_.fixed_key_size, types_.fixed_value_size);
  if (leaf.num_pairs() != 1) return Beside();
  const std::optional<size_t> total = leaf.total_length();
  // The leaf must fill at least one base page, the same limit as in insert_into_leaf, and must end
  // inside its page. Key 0 has to be readable from this head, because insert_beside_large_leaf may
  // need it as the separator.
  if (!total || *total < page_size_ || *total > page_len || !leaf.key(0)) return Beside();
  const std::optional<SearchPosition> position = leaf.position(key, types_.compare);
  // A found key means a replacement, which has to go through the whole page.
  if (!position || position->found) return Beside();
  // Up to here a damaged head only sends the insert down the whole read, which checks the page; the side
  // and the separator are taken from checked bytes alone. A page this transaction wrote and that left the
  // write buffer has no recorded checksum yet: it is read whole.
  if (!held) {
    if (mem_->uncommitted(page)) return Beside();
    TOLV_TRY(check_unread_rest(page, bytes, *total, child.checksum));
  }
  return Beside(std::make_pair(std::move(head), position->index));
}

// The leaf's checksum covers its bytes up to `used`: those past the head are hashed as the file holds
// them, and a mismatch is the error a whole read gives.
Result<void, StorageError> BtreeMutator::check_unread_rest(PageNumber page, ByteView head, uint64_t used,
                                                           Checksum recorded) const {
  xxh3::Hasher128 hasher;
  // The head may reach past the used bytes, so it is cut at `used`. With a head of 4096 bytes and
  // 70000 used bytes, the first 4096 are hashed from memory and the rest, up to 70000, from the
  // file.
  hasher.update(head.first(std::min<uint64_t>(used, head.size())));
  if (used > head.size()) TOLV_TRY(mem_->hash_page_bytes(page, head.size(), used, hasher));
  if (hasher.digest() != recorded) return err(btree_base::corrupted_page(page, "Checksum mismatch"));
  return {};
}

// Swaps the read handle for the writable page. Only pages of this transaction are edited, and only while
// no one else holds their bytes.
Result<WritablePage, StorageError> BtreeMutator::open_for_editing(PageHandle page, uint8_t expected_type) {
  // The number is saved first, and the read handle is released before the page is opened for
  // writing. A handle kept here would count as a second holder and stop the program in
  // require_sole_holder.
  const PageNumber number = page.get_page_number();
  { PageHandle released = std::move(page); }
  TOLV_TRY_ASSIGN(WritablePage writable, mem_->get_page_mut(number));
  require_sole_holder(writable, expected_type);
  return writable;
}

void BtreeMutator::require_sole_holder(WritablePage& page, uint8_t expected_type) {
  // A count above one means that some guard or handle still shares these bytes, and an edit would
  // change them under its reader.
  if (page.buffer().use_count() != 1) {
    fatal("a page edited in place is still held by a reader: release every guard of the tree before changing it");
  }
  if (page_type(page.memory()) != expected_type) fatal("a page edited in place changed its type");
}

// The old-leaf release rule: a leaf of this transaction is freed at once and its bytes stay readable
// through the buffer; any other goes onto the freed-page list and the guard keeps its handle.
Result<UntypedValueGuard, StorageError> BtreeMutator::release_old_leaf(PageHandle page, const EntryRanges& pair,
                                                                       bool owned) {
  const PageNumber number = page.get_page_number();
  const size_t len = pair.value_end - pair.value_start;
  if (!owned) {
    // The committed page itself is not touched. It is put on the list, while the guard's handle
    // keeps the value readable.
    freed_pages_.push_back(number);
    return UntypedValueGuard{std::move(page), pair.value_start, len, std::nullopt};
  }
  // A shared hold on the bytes is taken before the handle goes. The handle is released before the
  // page is freed, so the page is no longer open when its space becomes available again.
  PageBuffer buffer = page.buffer();
  { PageHandle released = std::move(page); }
  {
    PoisonMutex::Guard lock = allocated_pages_->mutex.lock();
    TOLV_TRY(mem_->free(number, allocated_pages_->tracker));
  }
  return UntypedValueGuard{std::move(buffer), pair.value_start, len, std::nullopt};
}

// Decodes a whole branch for a rebuild and reports each unreadable part as corruption. The keys
// are views into `page`, so the page must stay held until the new branch has been built from them.
Result<BtreeMutator::BranchEntries, StorageError> BtreeMutator::read_branch(const PageHandle& page) const {
  const PageNumber number = page.get_page_number();
  const BranchAccessor branch(page.memory(), types_.fixed_key_size);
  const size_t n = branch.num_keys();
  BranchEntries entries;
  entries.children.reserve(n + 1);
  entries.keys.reserve(n);
  for (size_t i = 0; i <= n; ++i) {
    TOLV_TRY_ASSIGN(PageNumber child, btree_base::checked_child_page(branch, i, number));
    TOLV_TRY_ASSIGN(Checksum checksum, btree_base::checked_child_checksum(branch, i, number));
    entries.children.push_back({child, checksum});
  }
  for (size_t i = 0; i < n; ++i) {
    const std::optional<ByteView> key = branch.key(i);
    if (!key) return err(btree_base::corrupted_branch(number, "Can't find key " + std::to_string(i)));
    entries.keys.push_back(*key);
  }
  return entries;
}

// The child of a branch that can hold `key`, with its recorded checksum.
Result<std::pair<size_t, ChildEntry>, StorageError> BtreeMutator::find_child(const PageHandle& page,
                                                                             ByteView key) const {
  const PageNumber number = page.get_page_number();
  const BranchAccessor branch(page.memory(), types_.fixed_key_size);
  const std::optional<std::pair<size_t, PageNumber>> child = branch.child_for_key(key, types_.compare);
  if (!child) return err(btree_base::corrupted_branch(number, "Can't read the separator keys"));
  // The checksum is read from the same slot as the page number. The slot's index is returned too,
  // because the caller later rewrites that entry.
  TOLV_TRY_ASSIGN(Checksum checksum, btree_base::checked_child_checksum(branch, child->first, number));
  return std::make_pair(child->first, ChildEntry{child->second, checksum});
}

Result<SearchPosition, StorageError> BtreeMutator::find_pair(const LeafAccessor& leaf, PageNumber page,
                                                             ByteView key) const {
  const std::optional<SearchPosition> position = leaf.position(key, types_.compare);
  // No position means that the keys are unreadable. An absent key is something else: it gives a
  // position with `found` false, whose index is where the key would go.
  if (!position) return err(btree_base::corrupted_leaf(page, "Can't read the keys"));
  return *position;
}

// The tracker's mutex is held for this one allocation, not for the whole change.
Result<WritablePage, StorageError> BtreeMutator::allocate_page(size_t size) const {
  PoisonMutex::Guard lock = allocated_pages_->mutex.lock();
  return mem_->allocate(size, allocated_pages_->tracker);
}

// A copy needs the old used bytes to fit the new page, which holds at least a base page and the new bytes.
Result<std::optional<WritablePage>, StorageError> BtreeMutator::copy_leaf_with_pair(const LeafAccessor& leaf,
                                                                                    SearchPosition position,
                                                                                    ByteView key,
                                                                                    ByteView value) const {
  using Copy = std::optional<WritablePage>;
  const std::optional<size_t> used = btree_mutator::well_formed_leaf_length(leaf);
  if (!used) return Copy();
  const size_t n = leaf.num_pairs();
  // The data bytes of the leaf after the insert. With 500 bytes used, a header of 28, a 10-byte
  // key and a 20-byte value the sum is 472 + 30 = 502.
  size_t pair_bytes = *used - leaf.header_size() + key.size() + value.size();
  if (position.found) {
    // The builder writes the caller's key: a key equal in order but not in bytes is rebuilt.
    const std::optional<EntryRanges> r = leaf.entry_ranges(position.index);
    if (!r) return Copy();
    const ByteView stored = leaf.page().subspan(r->key_start, r->key_end - r->key_start);
    if (!std::equal(stored.begin(), stored.end(), key.begin(), key.end())) return Copy();
    // A replacement does not keep the old pair. In the example above, replacing a pair of 10 + 15
    // bytes gives 502 - 25 = 477.
    pair_bytes -= (r->key_end - r->key_start) + (r->value_end - r->value_start);
  }
  const size_t pairs = position.found ? n : n + 1;
  const size_t bytes = btree_mutator::leaf_bytes(leaf, pairs, pair_bytes);
  // A leaf that would outgrow a base page with more than one pair, or pass the count limit, is
  // left to the builder, which can split. A single pair may take a larger page.
  if ((bytes > page_size_ && pairs > 1) || pairs > MAX_PAGE_ENTRIES) return Copy();
  // This is the test that the old bytes fit. Replacing the one 9000-byte pair of a leaf by a tiny
  // one on 4096-byte pages is refused, although the result itself would fit.
  if (*used > std::max(bytes, page_size_)) return Copy();
  if (types_.fixed_key_size && key.size() != *types_.fixed_key_size) return Copy();
  if (types_.fixed_value_size && value.size() != *types_.fixed_value_size) return Copy();
  // Allocation comes after the last refusal, so a return of none leaves no unused page behind.
  TOLV_TRY_ASSIGN(WritablePage page, allocate_page(bytes));
  btree_mutator::copy_leaf_with_pair(leaf, *used, page.memory_mut(), position, key, value);
  return Copy(std::move(page));
}

// Copies a branch whose child i got a new page or checksum while its keys stay the same. Returns
// none if the branch is not well formed or has no such child, and the caller then rebuilds it
// entry by entry.
Result<std::optional<WritablePage>, StorageError> BtreeMutator::copy_branch_with_child(const BranchAccessor& branch,
                                                                                       size_t child, ChildEntry entry,
                                                                                       bool builder_splits) const {
  using Copy = std::optional<WritablePage>;
  const std::optional<size_t> used = btree_mutator::well_formed_branch_length(branch);
  if (!used || child > branch.num_keys()) return Copy();
  // On the insert path the builder may split a branch that is larger than a page, so the copy
  // steps aside for it from three keys on. Deletion passes false, because build_branch keeps the
  // branch in one piece.
  if (builder_splits && *used > page_size_ && branch.num_keys() >= 3) return Copy();
  TOLV_TRY_ASSIGN(WritablePage page, allocate_page(*used));
  btree_mutator::copy_branch_with_child(branch, *used, page.memory_mut(), child, entry.page, entry.checksum);
  return Copy(std::move(page));
}

// Makes the leaf without pair `except`, by copying if possible and through a builder otherwise.
// The caller must not ask for it on a one-pair leaf, since no leaf without pairs is kept in the
// tree.
Result<WritablePage, StorageError> BtreeMutator::build_leaf_without(const LeafAccessor& leaf, size_t except,
                                                                    PageNumber page) const {
  const std::optional<size_t> used = btree_mutator::well_formed_leaf_length(leaf);
  const size_t n = leaf.num_pairs();
  if (used && n > 1 && except < n) {
    const std::optional<EntryRanges> r = leaf.entry_ranges(except);
    if (!r) fatal("a well-formed leaf lost a pair");
    const size_t pair_bytes =
        *used - leaf.header_size() - (r->key_end - r->key_start) - (r->value_end - r->value_start);
    const size_t bytes = btree_mutator::leaf_bytes(leaf, n - 1, pair_bytes);
    // The old leaf is copied in full before the pair is removed, so its old length has to fit.
    // With 4096-byte pages, 5000 used bytes and 4500 needed afterwards, the new page may be too
    // small for the copy and the builder takes over.
    if (*used <= std::max(bytes, page_size_)) {
      TOLV_TRY_ASSIGN(WritablePage built, allocate_page(bytes));
      btree_mutator::copy_leaf_without_pair(leaf, *used, built.memory_mut(), except);
      return built;
    }
  }
  LeafBuilder builder = leaf_builder(n);
  TOLV_TRY(builder.push_all_except(leaf, except, page));
  return builder.build();
}

LeafBuilder BtreeMutator::leaf_builder(size_t capacity) const {
  return LeafBuilder(*mem_, *allocated_pages_, capacity, types_.fixed_key_size, types_.fixed_value_size);
}

BranchBuilder BtreeMutator::branch_builder(size_t capacity) const {
  return BranchBuilder(*mem_, *allocated_pages_, capacity, types_.fixed_key_size);
}

// Pushes children and separators in turn and builds one page without testing for a split. There is
// one key fewer than children, so none follows the last child.
Result<WritablePage, StorageError> BtreeMutator::build_branch(const BranchEntries& entries) const {
  BranchBuilder builder = branch_builder(entries.children.size());
  for (size_t k = 0; k < entries.children.size(); ++k) {
    builder.push_child(entries.children[k].page, entries.children[k].checksum);
    if (k < entries.keys.size()) builder.push_key(entries.keys[k]);
  }
  return builder.build();
}

size_t BtreeMutator::value_start(const WritablePage& leaf, size_t position) const {
  const std::optional<size_t> start =
      LeafAccessor(leaf.memory(), types_.fixed_key_size, types_.fixed_value_size).value_start(position);
  // The leaf was written a moment ago, so a missing value cannot come from a damaged file; the
  // program stops instead of returning an error.
  if (!start) fatal("a leaf just written lost its pair");
  return *start;
}

// --- insertion ---------------------------------------------------------------------------------------------

Result<InsertResult, StorageError> BtreeMutator::insert(ByteView key, ByteView value) {
  // The first pair of an empty tree becomes a one-pair leaf, which is the root of a tree of length
  // 1.
  if (!root_) {
    LeafBuilder builder = leaf_builder(1);
    builder.push(key, value);
    TOLV_TRY_ASSIGN(WritablePage leaf, builder.build());
    const size_t start = value_start(leaf, 0);
    root_ = TreeHeader(leaf.get_page_number(), PLACEHOLDER_CHECKSUM, 1);
    count(Path::InsertIntoEmptyTree);
    return InsertResult{std::nullopt, WritableValueGuard(std::move(leaf), start, value.size())};
  }
  // Works from a copy of the header. root_ itself is assigned at the end, when the pages below are
  // written.
  const TreeHeader old = *root_;
  TOLV_TRY_ASSIGN(PageHandle page, read_page(old.root, old.checksum, 0));
  TOLV_TRY_ASSIGN(InsertOutcome outcome, insert_helper(std::move(page), old.checksum, key, value, 1));
  uint64_t new_length = old.length;
  // Without a previous value the key was new, so the tree is one entry longer; a replacement
  // leaves the length alone.
  if (!outcome.previous_value) {
    if (new_length == std::numeric_limits<uint64_t>::max()) fatal("tree length overflows");
    ++new_length;
  }
  if (outcome.split_sibling) {
    TOLV_TRY(grow_root(outcome, new_length));
  } else {
    root_ = TreeHeader(outcome.subtree_root, outcome.subtree_checksum, new_length);
  }
  return InsertResult{std::move(outcome.previous_value), std::move(outcome.new_value)};
}

// The root split: a new root branch over the two halves; the tree grows by one level.
Result<void, StorageError> BtreeMutator::grow_root(InsertOutcome& outcome, uint64_t new_length) {
  const SplitSibling& sibling = *outcome.split_sibling;
  BranchBuilder builder = branch_builder(2);
  builder.push_child(outcome.subtree_root, outcome.subtree_checksum);
  builder.push_key(sibling.key);
  builder.push_child(sibling.page, sibling.checksum);
  TOLV_TRY_ASSIGN(WritablePage branch, builder.build());
  root_ = TreeHeader(branch.get_page_number(), PLACEHOLDER_CHECKSUM, new_length);
  count(Path::InsertRootSplit);
  return {};
}

Result<InsertOutcome, StorageError> BtreeMutator::insert_helper(PageHandle page, Checksum checksum, ByteView key,
                                                                ByteView value, size_t depth) {
  // Too deep a path is reported as corruption, which also ends a descent through pages that refer
  // to each other in a circle.
  if (depth > MAX_TREE_DEPTH) return err(btree_base::corrupted_page(page.get_page_number(), "Tree is too deep"));
  if (page_type(page.memory()) == LEAF) return insert_into_leaf(std::move(page), checksum, key, value);
  return insert_into_branch(std::move(page), key, value, depth);
}

// Chooses among three ways, in this order: a new leaf beside a large one, an edit in place, or a
// new copy of the leaf. The large case comes first because it leaves the old leaf as it is,
// whoever wrote it.
Result<InsertOutcome, StorageError> BtreeMutator::insert_into_leaf(PageHandle page, Checksum checksum, ByteView key,
                                                                   ByteView value) {
  const PageNumber number = page.get_page_number();
  const LeafAccessor leaf(page.memory(), types_.fixed_key_size, types_.fixed_value_size);
  TOLV_TRY_ASSIGN(const SearchPosition position, find_pair(leaf, number, key));
  const std::optional<size_t> total = leaf.total_length();
  if (!total) return err(btree_base::corrupted_leaf(number, "Can't find the end of the last value"));
  // A replacement of the large pair itself is not meant here, so a found key goes on to the other
  // two ways.
  if (leaf.num_pairs() == 1 && !position.found && *total >= page_size_) {
    return insert_beside_large_leaf(std::move(page), checksum, position.index, key, value);
  }
  const bool own = owned(number);
  if (fits_in_place(page, leaf, position, key, value, own)) {
    return insert_into_leaf_in_place(std::move(page), position, key, value);
  }
  return rebuild_leaf_with_pair(std::move(page), position, key, value, own);
}

// A leaf whose one pair fills at least a page is never copied to add a neighbour: the new pair gets a
// leaf of its own beside it, on the side the key order asks for.
Result<InsertOutcome, StorageError> BtreeMutator::insert_beside_large_leaf(PageHandle page, Checksum checksum,
                                                                           size_t position, ByteView key,
                                                                           ByteView value) {
  const LeafAccessor old(page.memory(), types_.fixed_key_size, types_.fixed_value_size);
  // The old key is checked before the new leaf is built, so a damaged page is reported before
  // anything is allocated.
  const std::optional<ByteView> old_key = old.key(0);
  if (!old_key) return err(btree_base::corrupted_leaf(page.get_page_number(), "Can't find key 0"));
  LeafBuilder builder = leaf_builder(1);
  builder.push(key, value);
  TOLV_TRY_ASSIGN(WritablePage leaf, builder.build());
  const PageNumber number = leaf.get_page_number();
  const size_t start = value_start(leaf, 0);
  WritableValueGuard inserted(std::move(leaf), start, value.size());
  // The separator is the last key of the left leaf. If the old leaf holds "m", inserting "c" puts
  // the new leaf left with separator "c", while inserting "t" leaves the old one left with
  // separator "m". Either way the old page keeps its number and recorded checksum, and nothing is
  // given up.
  if (position == 0) {
    count(Path::InsertBesideLargeLeftLeaf);
    return InsertOutcome{number, PLACEHOLDER_CHECKSUM, SplitSibling{copy_bytes(key), page.get_page_number(), checksum},
                         std::move(inserted), std::nullopt};
  }
  count(Path::InsertBesideLargeRightLeaf);
  return InsertOutcome{page.get_page_number(), checksum,
                       SplitSibling{copy_bytes(*old_key), number, PLACEHOLDER_CHECKSUM}, std::move(inserted),
                       std::nullopt};
}

bool BtreeMutator::fits_in_place(const PageHandle& page, const LeafAccessor& leaf, SearchPosition position,
                                 ByteView key, ByteView value, bool owned) const {
  const PageNumber number = page.get_page_number();
  // A page of an earlier commit still belongs to that state of the tree and is not edited.
  if (!owned) return false;
  // The pair count is a u16: a leaf that holds the most pairs takes no further pair in place.
  if (!position.found && leaf.num_pairs() >= MAX_PAGE_ENTRIES) return false;
  // Judged by the real size of this page, which its order gives, since a leaf may lie on a page
  // larger than the base size.
  return LeafMutator::sufficient_insert_inplace_space(page.memory(), number.page_order, position.index, position.found,
                                                      types_.fixed_key_size, types_.fixed_value_size, key, value);
}

Result<InsertOutcome, StorageError> BtreeMutator::insert_into_leaf_in_place(PageHandle page, SearchPosition position,
                                                                            ByteView key, ByteView value) {
  const PageNumber number = page.get_page_number();
  std::optional<UntypedValueGuard> previous;
  if (position.found) {
    const LeafAccessor leaf(page.memory(), types_.fixed_key_size, types_.fixed_value_size);
    const std::optional<ByteView> old = leaf.value(position.index);
    if (!old) fatal("a leaf of this transaction lost its value");
    // The old value is copied out because the edit overwrites or moves it. A view or handle kept
    // instead would also hold the page and trip the sole-holder test in open_for_editing.
    std::vector<uint8_t> copy = copy_bytes(*old);
    const size_t len = copy.size();
    previous = UntypedValueGuard{std::move(copy), 0, len, std::nullopt};
  }
  TOLV_TRY_ASSIGN(WritablePage writable, open_for_editing(std::move(page), LEAF));
  LeafMutator(writable.memory_mut(), types_.fixed_key_size, types_.fixed_value_size)
      .insert(position.index, position.found, key, value);
  // Looked up after the edit, since inserting a pair can shift the values in the leaf.
  const size_t start = value_start(writable, position.index);
  count(position.found ? Path::InsertLeafInPlaceReplace : Path::InsertLeafInPlaceNew);
  // The page number is unchanged, but the content is new. The parent is therefore told to record a
  // placeholder instead of the old checksum.
  return InsertOutcome{number, PLACEHOLDER_CHECKSUM, std::nullopt,
                       WritableValueGuard(std::move(writable), start, value.size()), std::move(previous)};
}

// Writes the changed leaf to one or two new pages. A direct copy is tried first; otherwise the
// pairs go through a builder, which can split. The old page is given up at the end, because its
// bytes are read until then.
Result<InsertOutcome, StorageError> BtreeMutator::rebuild_leaf_with_pair(PageHandle page, SearchPosition position,
                                                                         ByteView key, ByteView value, bool owned) {
  const PageNumber number = page.get_page_number();
  const LeafAccessor leaf(page.memory(), types_.fixed_key_size, types_.fixed_value_size);
  const size_t n = leaf.num_pairs();
  const size_t i = position.index;
  TOLV_TRY_ASSIGN(std::optional<WritablePage> copied, copy_leaf_with_pair(leaf, position, key, value));
  if (copied) return finish_leaf_copy(std::move(page), position, std::move(*copied), value.size(), owned);
  LeafBuilder builder = leaf_builder(n + 1);
  for (size_t j = 0; j < n; ++j) {
    // The new pair goes in front of old pair i, and on a replacement that old pair is left out.
    // With keys a, c, inserting b at 1 gives a, b, c; replacing c, also at 1, gives a and the new
    // c.
    if (j == i) builder.push(key, value);
    if (position.found && j == i) continue;
    const std::optional<std::pair<ByteView, ByteView>> pair = leaf.entry(j);
    if (!pair)
      return err(btree_base::corrupted_leaf(number, "Offsets of pair " + std::to_string(j) + " lie outside the page"));
    builder.push(pair->first, pair->second);
  }
  // A key greater than all the others has index n, which the loop does not reach.
  if (i == n) builder.push(key, value);
  std::optional<EntryRanges> old_pair;
  if (position.found) {
    // The place of the old value is checked and noted while the old page is still at hand.
    TOLV_TRY_ASSIGN(EntryRanges r, btree_base::checked_entry_ranges(leaf, i, number));
    old_pair = r;
  }

  PageNumber first_page;
  std::optional<SplitSibling> sibling;
  std::optional<WritableValueGuard> inserted;
  if (leaf_must_split(builder)) {
    TOLV_TRY_ASSIGN(PageSplit split, builder.build_split());
    first_page = split.first.get_page_number();
    // The separator is copied, since the sibling outlives the pages and views used here.
    sibling = SplitSibling{copy_bytes(split.key), split.second.get_page_number(), PLACEHOLDER_CHECKSUM};
    const size_t first_pairs =
        LeafAccessor(split.first.memory(), types_.fixed_key_size, types_.fixed_value_size).num_pairs();
    // After a split the new pair lies in either half, so its index is counted anew. With 5 pairs
    // in the first page, index 7 becomes index 2 of the second.
    WritablePage& holder = i < first_pairs ? split.first : split.second;
    const size_t at = i < first_pairs ? i : i - first_pairs;
    const size_t start = value_start(holder, at);
    inserted.emplace(std::move(holder), start, value.size());
    count(Path::InsertLeafSplit);
  } else {
    TOLV_TRY_ASSIGN(WritablePage built, builder.build());
    first_page = built.get_page_number();
    const size_t start = value_start(built, i);
    inserted.emplace(std::move(built), start, value.size());
    count(Path::InsertLeafRebuilt);
  }

  std::optional<UntypedValueGuard> previous;
  if (old_pair) {
    // A replaced value goes back to the caller together with its old page or buffer. Without one,
    // the old page is simply given up in the other branch.
    TOLV_TRY_ASSIGN(UntypedValueGuard old, release_old_leaf(std::move(page), *old_pair, owned));
    previous = std::move(old);
  } else {
    { PageHandle released = std::move(page); }
    TOLV_TRY(give_up(number, owned));
  }
  return InsertOutcome{first_page, PLACEHOLDER_CHECKSUM, std::move(sibling), std::move(*inserted), std::move(previous)};
}

// The end of rebuild_leaf_with_pair for a leaf that was copied. There is no split case, because
// copy_leaf_with_pair refuses a leaf that would need one.
Result<InsertOutcome, StorageError> BtreeMutator::finish_leaf_copy(PageHandle page, SearchPosition position,
                                                                   WritablePage built, size_t value_len, bool owned) {
  const PageNumber number = page.get_page_number();
  const PageNumber first_page = built.get_page_number();
  const size_t start = value_start(built, position.index);
  WritableValueGuard inserted(std::move(built), start, value_len);
  count(Path::InsertLeafRebuilt);
  std::optional<UntypedValueGuard> previous;
  if (position.found) {
    const LeafAccessor leaf(page.memory(), types_.fixed_key_size, types_.fixed_value_size);
    // The ranges are read from the old page, which the copy left unchanged, so they still name the
    // old value.
    TOLV_TRY_ASSIGN(const EntryRanges old_pair, btree_base::checked_entry_ranges(leaf, position.index, number));
    TOLV_TRY_ASSIGN(UntypedValueGuard old, release_old_leaf(std::move(page), old_pair, owned));
    previous = std::move(old);
  } else {
    { PageHandle released = std::move(page); }
    TOLV_TRY(give_up(number, owned));
  }
  return InsertOutcome{first_page, PLACEHOLDER_CHECKSUM, std::nullopt, std::move(inserted), std::move(previous)};
}

// A child that is a large one-pair leaf the key does not replace gets the new pair beside it without being
// read into a page buffer; any other child is read whole and descended into.
Result<InsertOutcome, StorageError> BtreeMutator::insert_into_child(const ChildEntry& child, ByteView key,
                                                                    ByteView value, size_t depth) {
  TOLV_TRY_ASSIGN(auto large, large_leaf_beside(child, key));
  // The handle may hold just the head of the page. That is enough, since key 0 was found inside
  // the head and nothing behind it is used.
  if (large) return insert_beside_large_leaf(std::move(large->first), child.checksum, large->second, key, value);
  TOLV_TRY_ASSIGN(PageHandle page, read_page(child.page, child.checksum, 0));
  return insert_helper(std::move(page), child.checksum, key, value, depth);
}

Result<InsertOutcome, StorageError> BtreeMutator::insert_into_branch(PageHandle page, ByteView key, ByteView value,
                                                                     size_t depth) {
  const PageNumber number = page.get_page_number();
  TOLV_TRY_ASSIGN(const auto found, find_child(page, key));
  const auto [c, child] = found;
  // The level below finishes first. This branch changes just when its new child entry is known.
  TOLV_TRY_ASSIGN(InsertOutcome below, insert_into_child(child, key, value, depth + 1));
  const bool own = owned(number);
  // A split child needs an additional key and entry, which rewriting one slot cannot give, so that
  // case goes to the rebuild even for an owned branch.
  if (!below.split_sibling && own) {
    TOLV_TRY_ASSIGN(WritablePage writable, open_for_editing(std::move(page), BRANCH));
    BranchMutator(writable.memory_mut()).write_child_page(c, below.subtree_root, below.subtree_checksum);
    // The outcome from below is reused for the parent: it now describes this branch, while the
    // guards on the new and previous value travel up unchanged.
    below.subtree_root = number;
    below.subtree_checksum = PLACEHOLDER_CHECKSUM;
    count(Path::InsertBranchInPlace);
    return below;
  }
  return rebuild_branch_with_child(std::move(page), c, std::move(below), own);
}

Result<InsertOutcome, StorageError> BtreeMutator::rebuild_branch_with_child(PageHandle page, size_t c,
                                                                            InsertOutcome below, bool owned) {
  const PageNumber number = page.get_page_number();
  // The copy can exchange one child entry but cannot add a separator, so it is tried just for a
  // child that did not split.
  if (!below.split_sibling) {
    const BranchAccessor branch(page.memory(), types_.fixed_key_size);
    TOLV_TRY_ASSIGN(std::optional<WritablePage> copied,
                    copy_branch_with_child(branch, c, {below.subtree_root, below.subtree_checksum}, true));
    if (copied) {
      below.subtree_root = copied->get_page_number();
      below.subtree_checksum = PLACEHOLDER_CHECKSUM;
      count(Path::InsertBranchRebuilt);
      { WritablePage released = std::move(*copied); }
      { PageHandle released = std::move(page); }
      TOLV_TRY(give_up(number, owned));
      return below;
    }
  }
  TOLV_TRY_ASSIGN(const BranchEntries entries, read_branch(page));
  const size_t m = entries.keys.size();
  // The m + 1 children may become m + 2 when the child at c has split.
  BranchBuilder builder = branch_builder(m + 2);
  for (size_t j = 0; j <= m; ++j) {
    // The key before child j is pushed first. With children A, B, C and B split at s into B1 and
    // B2, the new order is A, k0, B1, s, B2, k1, C.
    if (j > 0) builder.push_key(entries.keys[j - 1]);
    if (j != c) {
      builder.push_child(entries.children[j].page, entries.children[j].checksum);
      continue;
    }
    builder.push_child(below.subtree_root, below.subtree_checksum);
    if (below.split_sibling) {
      builder.push_key(below.split_sibling->key);
      builder.push_child(below.split_sibling->page, below.split_sibling->checksum);
    }
  }
  // This branch may split in its turn. The new sibling then takes the place of the child's, and
  // the parent handles it in the same way.
  if (builder.should_split()) {
    TOLV_TRY_ASSIGN(PageSplit split, builder.build_split());
    // The separator may borrow the child's split key, which the assignment below replaces.
    std::vector<uint8_t> separator = copy_bytes(split.key);
    below.subtree_root = split.first.get_page_number();
    below.split_sibling = SplitSibling{std::move(separator), split.second.get_page_number(), PLACEHOLDER_CHECKSUM};
    count(Path::InsertBranchSplit);
  } else {
    TOLV_TRY_ASSIGN(WritablePage built, builder.build());
    below.subtree_root = built.get_page_number();
    // The child's sibling has been taken into this branch. If it stayed in the outcome, the parent
    // would add it a second time.
    below.split_sibling.reset();
    count(Path::InsertBranchRebuilt);
  }
  below.subtree_checksum = PLACEHOLDER_CHECKSUM;
  { PageHandle released = std::move(page); }
  // Given up after the build, because the entries' keys are views into the old page.
  TOLV_TRY(give_up(number, owned));
  return below;
}

// --- in-place value replacement ----------------------------------------------------------------------------

Result<void, StorageError> BtreeMutator::insert_inplace(ByteView key, ByteView value) {
  // This path edits existing pages and has no copying to fall back on, so it needs a mutator that
  // may modify pages of the transaction. A breach of its preconditions stops the program and is
  // not returned as an error.
  if (!modify_uncommitted_) fatal("assertion failed: self.modify_uncommitted");
  if (!root_) fatal("Key not found (tree is empty)");
  const TreeHeader old = *root_;
  if (!mem_->uncommitted(old.root)) fatal("assertion failed: self.mem.uncommitted(page.get_page_number())");
  TOLV_TRY_ASSIGN(WritablePage page, mem_->get_page_mut(old.root));
  TOLV_TRY(insert_inplace_helper(std::move(page), key, value, 1));
  // Root page and length stay the same; the checksum no longer fits, since the path from leaf to
  // root was rewritten.
  root_ = TreeHeader(old.root, PLACEHOLDER_CHECKSUM, old.length);
  count(Path::ReplaceInPlace);
  return {};
}

// Opens the path top-down and writes bottom-up: the leaf first, once every page of the path is open, then
// each branch entry after its child succeeded, so an error leaves every page as it was.
Result<void, StorageError> BtreeMutator::insert_inplace_helper(WritablePage page, ByteView key, ByteView value,
                                                               size_t depth) {
  // Both callers check that the page is this transaction's before they open it for writing.
  if (depth > MAX_TREE_DEPTH) fatal("a tree of this transaction is too deep");
  const uint8_t type = page_type(page.memory());
  if (type == LEAF) {
    require_sole_holder(page, LEAF);
    const LeafAccessor leaf(page.memory(), types_.fixed_key_size, types_.fixed_value_size);
    const std::optional<SearchPosition> position = leaf.position(key, types_.compare);
    if (!position || !position->found) fatal("assertion failed: found");
    const std::optional<ByteView> old = leaf.value(position->index);
    if (!old) fatal("a leaf of this transaction lost its value");
    // A shorter value is accepted: over 20 stored bytes, 12 pass and 21 stop the program. A longer
    // one might need space that the page does not have.
    if (value.size() > old->size()) fatal("assertion failed: value.len() <= old_len");
    LeafMutator(page.memory_mut(), types_.fixed_key_size, types_.fixed_value_size)
        .insert(position->index, true, key, value);
    return {};
  }
  if (type != BRANCH) fatal("a page of this transaction is neither leaf nor branch");
  const BranchAccessor branch(page.memory(), types_.fixed_key_size);
  const std::optional<std::pair<size_t, PageNumber>> child = branch.child_for_key(key, types_.compare);
  if (!child) fatal("a branch of this transaction lost its keys");
  // Checked before the child is opened, since a committed child may not be written.
  if (!mem_->uncommitted(child->second)) fatal("assertion failed: self.mem.uncommitted(page.get_page_number())");
  TOLV_TRY_ASSIGN(WritablePage child_page, mem_->get_page_mut(child->second));
  TOLV_TRY(insert_inplace_helper(std::move(child_page), key, value, depth + 1));
  require_sole_holder(page, BRANCH);
  // The child keeps its number. Its old checksum must go, because the bytes below have changed.
  BranchMutator(page.memory_mut()).write_child_page(child->first, child->second, PLACEHOLDER_CHECKSUM);
  return {};
}

// --- deletion: entry and leaf level ------------------------------------------------------------------------

Result<std::optional<UntypedValueGuard>, StorageError> BtreeMutator::delete_key(ByteView key) {
  // An empty tree has nothing to remove. An absent key, found further down, likewise leaves root_
  // as it was.
  if (!root_) return std::optional<UntypedValueGuard>();
  const TreeHeader old = *root_;
  TOLV_TRY_ASSIGN(PageHandle page, read_page(old.root, old.checksum, 0));
  TOLV_TRY_ASSIGN(DeleteResult result, delete_helper(std::move(page), old.checksum, key, 1));
  if (!result.value) return std::optional<UntypedValueGuard>();
  // Also keeps old.length - 1 from wrapping round to a huge number.
  if (old.length == 0) return err(btree_base::corrupted_page(old.root, "A tree of length 0 holds an entry"));
  TOLV_TRY_ASSIGN(std::optional<TreeHeader> new_root, root_after_delete(std::move(result.outcome), old.length - 1));
  root_ = new_root;
  // If the leaf was edited in place, the pair is still in it until this guard is dropped, although
  // the new root already counts one entry fewer.
  return std::move(result.value);
}

// Turns the outcome of the topmost page into a new header. The root has no neighbour to merge
// with, so an underfull root branch is accepted as it is.
Result<std::optional<TreeHeader>, StorageError> BtreeMutator::root_after_delete(DeleteOutcome outcome,
                                                                                uint64_t new_length) {
  using Root = std::optional<TreeHeader>;
  if (const auto* r = std::get_if<DeleteOutcome::Rewritten>(&outcome.kind)) {
    return Root(TreeHeader(r->page, r->checksum, new_length));
  }
  // The last pair of the only leaf is gone, so the tree has no root any more.
  if (std::holds_alternative<DeleteOutcome::LeafEmptied>(outcome.kind)) {
    count(Path::DeleteRootEmptied);
    return Root();
  }
  if (const auto* u = std::get_if<DeleteOutcome::UnderfullBranch>(&outcome.kind)) {
    return Root(TreeHeader(u->page, PLACEHOLDER_CHECKSUM, new_length));
  }
  if (const auto* d = std::get_if<DeleteOutcome::BranchDissolved>(&outcome.kind)) {
    // A root branch with one child left is dropped and the child takes its place, so the tree
    // loses a level. The child keeps the checksum that was handed up with it.
    count(Path::DeleteRootCollapsed);
    return Root(TreeHeader(d->page, d->checksum, new_length));
  }
  // An underfull root leaf has nothing to merge with: it is rebuilt alone. It holds every entry.
  const auto& u = std::get<DeleteOutcome::UnderfullLeaf>(outcome.kind);
  // The leaf is read from the buffer kept in the outcome, because its page may have been given up
  // already.
  const LeafAccessor leaf(*u.buffer, types_.fixed_key_size, types_.fixed_value_size);
  // The buffer still contains the removed pair: a leaf with 5 pairs must belong to a tree that now
  // has 4 entries.
  if (leaf.num_pairs() - 1 != new_length) {
    return err(btree_base::corrupted_leaf(u.page, "The root leaf does not hold every entry of the tree"));
  }
  TOLV_TRY_ASSIGN(WritablePage built, build_leaf_without(leaf, u.position, u.page));
  count(Path::DeleteRootLeafRebuilt);
  return Root(TreeHeader(built.get_page_number(), PLACEHOLDER_CHECKSUM, new_length));
}

Result<BtreeMutator::DeleteResult, StorageError> BtreeMutator::delete_helper(PageHandle page, Checksum checksum,
                                                                             ByteView key, size_t depth) {
  if (depth > MAX_TREE_DEPTH) return err(btree_base::corrupted_page(page.get_page_number(), "Tree is too deep"));
  if (page_type(page.memory()) == LEAF) return delete_from_leaf(std::move(page), checksum, key);
  // The recorded checksum goes along so that a page can be handed back unchanged, under the same
  // checksum, if the key is absent.
  return delete_from_branch(std::move(page), checksum, key, depth);
}

// Decides by the size that the leaf would have without the pair. An owned leaf of at least half a
// page is edited in place, one of at least a third is written anew, and a smaller one is left to
// the parent to merge. With 4096-byte pages the limits are 2048 and 1365 bytes, so an owned leaf
// left with 1500 bytes moves to a new page.
Result<BtreeMutator::DeleteResult, StorageError> BtreeMutator::delete_from_leaf(PageHandle page, Checksum checksum,
                                                                                ByteView key) {
  const PageNumber number = page.get_page_number();
  const LeafAccessor leaf(page.memory(), types_.fixed_key_size, types_.fixed_value_size);
  TOLV_TRY_ASSIGN(const SearchPosition position, find_pair(leaf, number, key));
  if (!position.found) {
    count(Path::DeleteAbsent);
    return DeleteResult{DeleteOutcome{DeleteOutcome::Rewritten{number, checksum}}, std::nullopt};
  }
  const size_t n = leaf.num_pairs();
  const size_t h = position.index;
  TOLV_TRY_ASSIGN(const EntryRanges pair, btree_base::checked_entry_ranges(leaf, h, number));
  const std::optional<size_t> all_pairs = leaf.length_of_pairs(0, n);
  if (!all_pairs) return err(btree_base::corrupted_leaf(number, "Can't find the end of the last value"));
  // The bytes a leaf of the other n - 1 pairs needs.
  const size_t offset_entries = (types_.fixed_key_size ? 0 : 4) + (types_.fixed_value_size ? 0 : 4);
  const size_t pair_bytes = (pair.key_end - pair.key_start) + (pair.value_end - pair.value_start);
  // The header takes 4 bytes, and each variable-width key or value adds a 4-byte offset. For 10
  // pairs of variable width with 1000 data bytes, removing one of 100 leaves 900 + 4 + 8 * 9 =
  // 976.
  const size_t remaining = *all_pairs - pair_bytes + 4 + offset_entries * (n - 1);

  const bool own = owned(number);
  if (own && n > 1 && remaining >= page_size_ / 2) {
    TOLV_TRY_ASSIGN(WritablePage writable, open_for_editing(std::move(page), LEAF));
    count(Path::DeleteLeafInPlace);
    // The pair is not taken out here. The guard shows the value in place and removes entry h when
    // it is dropped, so the value need not be copied.
    return DeleteResult{DeleteOutcome{DeleteOutcome::Rewritten{number, PLACEHOLDER_CHECKSUM}},
                        UntypedValueGuard{std::move(writable), pair.value_start, pair.value_end - pair.value_start,
                                          RemoveEntryOnDrop{h, types_.fixed_key_size}}};
  }
  DeleteOutcome outcome{DeleteOutcome::LeafEmptied{}};
  if (n == 1) {
    count(Path::DeleteLeafEmptied);
  } else if (remaining >= page_size_ / 3) {
    // Built before release_old_leaf below, since the remaining pairs are read from the old page.
    TOLV_TRY_ASSIGN(WritablePage built, build_leaf_without(leaf, h, number));
    outcome.kind = DeleteOutcome::Rewritten{built.get_page_number(), PLACEHOLDER_CHECKSUM};
    count(Path::DeleteLeafRebuilt);
  } else {
    // No page is written for the remaining pairs yet. The outcome shares the old buffer and names
    // the removed position, so the parent can merge the rest even though the old page is given up
    // next.
    outcome.kind = DeleteOutcome::UnderfullLeaf{page.buffer(), number, h};
    count(Path::DeleteLeafUnderfull);
  }
  TOLV_TRY_ASSIGN(UntypedValueGuard value, release_old_leaf(std::move(page), pair, own));
  return DeleteResult{std::move(outcome), std::move(value)};
}

// --- deletion: branch level --------------------------------------------------------------------------------

Result<BtreeMutator::DeleteResult, StorageError> BtreeMutator::delete_from_branch(PageHandle page, Checksum checksum,
                                                                                  ByteView key, size_t depth) {
  const PageNumber number = page.get_page_number();
  TOLV_TRY_ASSIGN(const auto found, find_child(page, key));
  const auto [i, child] = found;
  TOLV_TRY_ASSIGN(PageHandle child_page, read_page(child.page, child.checksum, 0));
  TOLV_TRY_ASSIGN(DeleteResult below, delete_helper(std::move(child_page), child.checksum, key, depth + 1));
  // The key was not in the subtree: this branch is reported with its old number and checksum, and
  // the levels above change nothing either.
  if (!below.value) return DeleteResult{DeleteOutcome{DeleteOutcome::Rewritten{number, checksum}}, std::nullopt};
  // Just the outcome is repaired level by level; the removed value goes up to the caller
  // untouched.
  TOLV_TRY_ASSIGN(DeleteOutcome outcome, repair_branch(std::move(page), i, std::move(below.outcome)));
  return DeleteResult{std::move(outcome), std::move(below.value)};
}

// Picks the repair for what happened to child i. A rewritten child comes first because it needs no
// decoding of the whole branch.
Result<DeleteOutcome, StorageError> BtreeMutator::repair_branch(PageHandle page, size_t i, DeleteOutcome below) {
  if (const auto* r = std::get_if<DeleteOutcome::Rewritten>(&below.kind)) {
    return child_rewritten(std::move(page), i, *r);
  }
  // The keys are views into the page's bytes. Each repair below takes the handle over and keeps it
  // until its new branch has been built.
  TOLV_TRY_ASSIGN(const BranchEntries entries, read_branch(page));
  if (std::holds_alternative<DeleteOutcome::LeafEmptied>(below.kind)) {
    return child_emptied(std::move(page), entries, i);
  }
  if (const auto* u = std::get_if<DeleteOutcome::UnderfullLeaf>(&below.kind)) {
    return child_leaf_underfull(std::move(page), entries, i, *u);
  }
  if (const auto* u = std::get_if<DeleteOutcome::UnderfullBranch>(&below.kind)) {
    return child_branch_underfull(std::move(page), entries, i, *u);
  }
  return child_branch_dissolved(std::move(page), entries, i, std::get<DeleteOutcome::BranchDissolved>(below.kind));
}

// The child changed without needing repair: its entry is rewritten in place when this branch is owned,
// else in a copy (which keeps the same keys, so its fill is not tested).
Result<DeleteOutcome, StorageError> BtreeMutator::child_rewritten(PageHandle page, size_t i,
                                                                  DeleteOutcome::Rewritten below) {
  const PageNumber number = page.get_page_number();
  const bool own = owned(number);
  if (own) {
    TOLV_TRY_ASSIGN(WritablePage writable, open_for_editing(std::move(page), BRANCH));
    BranchMutator(writable.memory_mut()).write_child_page(i, below.page, below.checksum);
    count(Path::DeleteChildRewrittenInPlace);
    return DeleteOutcome{DeleteOutcome::Rewritten{number, PLACEHOLDER_CHECKSUM}};
  }
  const BranchAccessor branch(page.memory(), types_.fixed_key_size);
  TOLV_TRY_ASSIGN(std::optional<WritablePage> copied,
                  copy_branch_with_child(branch, i, {below.page, below.checksum}, false));
  // The copy is refused for a branch that is not well formed. Reading it entry by entry then
  // either reports the damage or gives a clean rebuild with child i exchanged.
  if (!copied) {
    TOLV_TRY_ASSIGN(BranchEntries entries, read_branch(page));
    entries.children[i] = {below.page, below.checksum};
    TOLV_TRY_ASSIGN(WritablePage rebuilt, build_branch(entries));
    copied = std::move(rebuilt);
  }
  WritablePage built = std::move(*copied);
  const PageNumber new_page = built.get_page_number();
  { WritablePage released = std::move(built); }
  { PageHandle released = std::move(page); }
  // Both handles are released before the old page is given up, so it is no longer held when it may
  // be freed.
  TOLV_TRY(give_up(number, own));
  count(Path::DeleteChildRewrittenCopied);
  return DeleteOutcome{DeleteOutcome::Rewritten{new_page, PLACEHOLDER_CHECKSUM}};
}

// The emptied child leaves with one separator: the one after it, or for the last child the one before it.
Result<DeleteOutcome, StorageError> BtreeMutator::child_emptied(PageHandle page, const BranchEntries& entries,
                                                                size_t i) {
  const PageNumber number = page.get_page_number();
  const size_t n = entries.keys.size();
  // With children A, B, C, D and keys k0, k1, k2, losing B drops k1 and leaves A, k0, C, k2, D.
  // Losing D, which has no key after it, drops k2. n is at least 1, so n - 1 is in range.
  const size_t dropped_key = i < n ? i : n - 1;
  BranchEntries rebuilt;
  for (size_t k = 0; k <= n; ++k) {
    if (k != i) rebuilt.children.push_back(entries.children[k]);
    if (k < n && k != dropped_key) rebuilt.keys.push_back(entries.keys[k]);
  }
  // The new branch is built while the old page is still held, because its keys lie there. If one
  // child is left, no page is built and the branch dissolves.
  TOLV_TRY_ASSIGN(DeleteOutcome outcome, to_delete_outcome(rebuilt));
  { PageHandle released = std::move(page); }
  TOLV_TRY(conditional_free(number));
  count(Path::DeleteChildEmptied);
  return outcome;
}

// Merges the rest of the underfull leaf with an adjacent leaf, into one page or, if that is too
// full, into two evenly usable halves from the builder's split.
Result<DeleteOutcome, StorageError> BtreeMutator::child_leaf_underfull(PageHandle page, const BranchEntries& entries,
                                                                       size_t i,
                                                                       const DeleteOutcome::UnderfullLeaf& below) {
  const size_t j = neighbour_of(i);
  TOLV_TRY_ASSIGN(PageHandle neighbour_page, read_page(entries.children[j].page, entries.children[j].checksum, LEAF));
  const PageNumber neighbour_number = neighbour_page.get_page_number();
  const LeafAccessor neighbour(neighbour_page.memory(), types_.fixed_key_size, types_.fixed_value_size);
  const std::optional<size_t> neighbour_used = neighbour.total_length();
  if (!neighbour_used) return err(btree_base::corrupted_leaf(neighbour_number, "Can't find the end of the last value"));
  // Merging would copy a pair of at least a page just to take in a few small ones.
  if (neighbour.num_pairs() == 1 && *neighbour_used >= page_size_) {
    return rebuild_underfull_leaf_alone(std::move(page), entries, i, below);
  }
  const LeafAccessor underfull(*below.buffer, types_.fixed_key_size, types_.fixed_value_size);
  // The removed pair is not counted: an underfull leaf of 4 pairs and a neighbour of 9 give 12.
  LeafBuilder builder = leaf_builder(underfull.num_pairs() - 1 + neighbour.num_pairs());
  // The leaf on the left is pushed first, so the keys reach the builder in ascending order.
  if (i < j) {
    TOLV_TRY(builder.push_all_except(underfull, below.position, below.page));
    TOLV_TRY(builder.push_all_except(neighbour, std::nullopt, neighbour_number));
  } else {
    TOLV_TRY(builder.push_all_except(neighbour, std::nullopt, neighbour_number));
    TOLV_TRY(builder.push_all_except(underfull, below.position, below.page));
  }
  MergedMaterial merged;
  if (leaf_must_split(builder)) {
    TOLV_TRY_ASSIGN(PageSplit split, builder.build_split());
    merged.children = {{split.first.get_page_number(), PLACEHOLDER_CHECKSUM},
                       {split.second.get_page_number(), PLACEHOLDER_CHECKSUM}};
    // Copied, because the split key may lie in a page that is released before the parent branch is
    // built.
    merged.separator = copy_bytes(split.key);
    count(Path::DeleteLeavesMergedSplit);
  } else {
    TOLV_TRY_ASSIGN(WritablePage built, builder.build());
    merged.children = {{built.get_page_number(), PLACEHOLDER_CHECKSUM}};
    count(Path::DeleteLeavesMerged);
  }
  { PageHandle released = std::move(neighbour_page); }
  // No underfull page is passed on: delete_from_leaf gave up the leaf's old page already, and
  // giving it up twice would free or list it twice.
  return finish_sibling_walk(std::move(page), entries, i, merged, std::nullopt);
}

// A neighbour that is one pair of at least a page is never merged with: the underfull leaf is rebuilt
// alone (and may stay underfull); the neighbour keeps its page and checksum.
Result<DeleteOutcome, StorageError> BtreeMutator::rebuild_underfull_leaf_alone(
    PageHandle page, const BranchEntries& entries, size_t i, const DeleteOutcome::UnderfullLeaf& below) {
  const PageNumber number = page.get_page_number();
  const LeafAccessor underfull(*below.buffer, types_.fixed_key_size, types_.fixed_value_size);
  TOLV_TRY_ASSIGN(WritablePage built, build_leaf_without(underfull, below.position, below.page));
  // Children and keys keep their number and order; just entry i changes, so no separator has to
  // move.
  BranchEntries rebuilt = entries;
  rebuilt.children[i] = {built.get_page_number(), PLACEHOLDER_CHECKSUM};
  { WritablePage released = std::move(built); }
  TOLV_TRY_ASSIGN(DeleteOutcome outcome, to_delete_outcome(rebuilt));
  { PageHandle released = std::move(page); }
  TOLV_TRY(conditional_free(number));
  // The neighbour stays in the tree here, so this branch's own old page is the one page given up.
  count(Path::DeleteUnderfullLeafAlone);
  return outcome;
}

// An underfull branch merges with its neighbour; the separator between them moves down into the merge.
Result<DeleteOutcome, StorageError> BtreeMutator::child_branch_underfull(PageHandle page, const BranchEntries& entries,
                                                                         size_t i,
                                                                         DeleteOutcome::UnderfullBranch below) {
  const size_t j = neighbour_of(i);
  // This change wrote the underfull branch, so no checksum is recorded for it yet.
  TOLV_TRY_ASSIGN(PageHandle underfull_page, read_page(below.page, PLACEHOLDER_CHECKSUM, BRANCH));
  TOLV_TRY_ASSIGN(PageHandle neighbour_page, read_page(entries.children[j].page, entries.children[j].checksum, BRANCH));
  const BranchAccessor underfull(underfull_page.memory(), types_.fixed_key_size);
  const BranchAccessor neighbour(neighbour_page.memory(), types_.fixed_key_size);
  // Each branch has one child more than it has keys. With 3 and 50 keys there are 4 + 51 = 55
  // children.
  BranchBuilder builder = branch_builder(underfull.num_keys() + neighbour.num_keys() + 2);
  // For adjacent children i and j, key min(i, j) is the one between them. Without it the two key
  // runs would lack a separator where they meet.
  const ByteView separator = entries.keys[std::min(i, j)];
  const BranchAccessor& left = i < j ? underfull : neighbour;
  const BranchAccessor& right = i < j ? neighbour : underfull;
  TOLV_TRY(builder.push_all(left, i < j ? below.page : neighbour_page.get_page_number()));
  builder.push_key(separator);
  TOLV_TRY(builder.push_all(right, i < j ? neighbour_page.get_page_number() : below.page));
  // Asked before the build, since it is needed for counting after the builder has done its work.
  const bool split = builder.should_split();
  TOLV_TRY_ASSIGN(MergedMaterial merged, build_merged_branch(builder));
  count(split ? Path::DeleteBranchesMergedSplit : Path::DeleteBranchesMerged);
  { PageHandle released = std::move(neighbour_page); }
  { PageHandle released = std::move(underfull_page); }
  // The underfull branch was a real page, built by to_delete_outcome one level down. The merge
  // replaces it, so it is passed on to be given up.
  return finish_sibling_walk(std::move(page), entries, i, merged, below.page);
}

// A dissolved branch's one child is grafted into the neighbour branch, with the separator between them.
Result<DeleteOutcome, StorageError> BtreeMutator::child_branch_dissolved(PageHandle page, const BranchEntries& entries,
                                                                         size_t i,
                                                                         DeleteOutcome::BranchDissolved below) {
  const size_t j = neighbour_of(i);
  TOLV_TRY_ASSIGN(PageHandle neighbour_page, read_page(entries.children[j].page, entries.children[j].checksum, BRANCH));
  const BranchAccessor neighbour(neighbour_page.memory(), types_.fixed_key_size);
  // The neighbour has one child more than keys, and the grafted child is one more.
  BranchBuilder builder = branch_builder(neighbour.num_keys() + 2);
  const ByteView separator = entries.keys[std::min(i, j)];
  if (i < j) {
    // The grafted child is not rewritten, so it comes in with the checksum that was handed up with
    // it.
    builder.push_child(below.page, below.checksum);
    builder.push_key(separator);
    TOLV_TRY(builder.push_all(neighbour, neighbour_page.get_page_number()));
  } else {
    TOLV_TRY(builder.push_all(neighbour, neighbour_page.get_page_number()));
    builder.push_key(separator);
    builder.push_child(below.page, below.checksum);
  }
  const bool split = builder.should_split();
  TOLV_TRY_ASSIGN(MergedMaterial merged, build_merged_branch(builder));
  count(split ? Path::DeleteDissolvedMergedSplit : Path::DeleteDissolvedMerged);
  { PageHandle released = std::move(neighbour_page); }
  // A dissolved branch was never written as a new page, and its old page was given up one level
  // down, so there is nothing more to pass on.
  return finish_sibling_walk(std::move(page), entries, i, merged, std::nullopt);
}

// Builds one branch, or two with a copied separator between them. The copy lets the caller release
// the merged pages before the parent is built.
Result<BtreeMutator::MergedMaterial, StorageError> BtreeMutator::build_merged_branch(BranchBuilder& builder) {
  MergedMaterial merged;
  if (builder.should_split()) {
    TOLV_TRY_ASSIGN(PageSplit split, builder.build_split());
    merged.children = {{split.first.get_page_number(), PLACEHOLDER_CHECKSUM},
                       {split.second.get_page_number(), PLACEHOLDER_CHECKSUM}};
    merged.separator = copy_bytes(split.key);
  } else {
    TOLV_TRY_ASSIGN(WritablePage built, builder.build());
    merged.children = {{built.get_page_number(), PLACEHOLDER_CHECKSUM}};
  }
  return merged;
}

// The sibling walk: this branch's children and separators with child i and its neighbour j replaced by
// the merged material. Separator min(i, j), which divided the two, leaves; the merged children keep the
// separator after the right one. Then the replaced pages are given up: the neighbour, an underfull
// branch built below, and last this page.
Result<DeleteOutcome, StorageError> BtreeMutator::finish_sibling_walk(PageHandle page, const BranchEntries& entries,
                                                                      size_t i, const MergedMaterial& merged,
                                                                      std::optional<PageNumber> underfull_branch) {
  // With children A, B, C, D and keys k0, k1, k2, merging i = 1 with j = 0 into M gives M, k1, C,
  // k2, D: k0 is gone. If the merge was split at s into M1 and M2, the start reads M1, s, M2, k1.
  const PageNumber number = page.get_page_number();
  const size_t n = entries.keys.size();
  const size_t j = neighbour_of(i);
  const size_t right = std::max(i, j);
  BranchEntries rebuilt;
  for (size_t k = 0; k <= n; ++k) {
    if (k == i) continue;
    if (k != j) {
      rebuilt.children.push_back(entries.children[k]);
      if (k < n) rebuilt.keys.push_back(entries.keys[k]);
      continue;
    }
    rebuilt.children.push_back(merged.children[0]);
    if (merged.separator) {
      rebuilt.keys.push_back(*merged.separator);
      rebuilt.children.push_back(merged.children[1]);
    }
    // If the merged pair stood at the end of the branch, no key follows it.
    if (right < n) rebuilt.keys.push_back(entries.keys[right]);
  }
  // The new branch comes before the pages are given up, because its keys are still read from the
  // old page.
  TOLV_TRY_ASSIGN(DeleteOutcome outcome, to_delete_outcome(rebuilt));
  TOLV_TRY(conditional_free(entries.children[j].page));
  if (underfull_branch) TOLV_TRY(conditional_free(*underfull_branch));
  { PageHandle released = std::move(page); }
  TOLV_TRY(conditional_free(number));
  return outcome;
}

// Finishing a rebuilt branch: with one child left the branch dissolves into it; otherwise it is built
// (never split) and reported underfull when it uses less than a third of a page.
Result<DeleteOutcome, StorageError> BtreeMutator::to_delete_outcome(const BranchEntries& rebuilt) {
  // One child without a key makes no branch, so no page is written and the child itself is handed
  // to the parent.
  if (rebuilt.children.size() == 1) {
    count(Path::DeleteBranchDissolved);
    return DeleteOutcome{DeleteOutcome::BranchDissolved{rebuilt.children[0].page, rebuilt.children[0].checksum}};
  }
  TOLV_TRY_ASSIGN(WritablePage built, build_branch(rebuilt));
  const PageNumber number = built.get_page_number();
  const std::optional<size_t> used = BranchAccessor(built.memory(), types_.fixed_key_size).total_length();
  if (!used) fatal("a branch just built has no key end");
  // With 4096-byte pages the limit is 1365 bytes: a branch using 1364 is underfull. It is
  // nevertheless a complete page, which root_after_delete can take as the root without further
  // work.
  if (*used < page_size_ / 3) {
    count(Path::DeleteBranchUnderfull);
    return DeleteOutcome{DeleteOutcome::UnderfullBranch{number}};
  }
  return DeleteOutcome{DeleteOutcome::Rewritten{number, PLACEHOLDER_CHECKSUM}};
}

}  // namespace tolv
