#include "tolv/src/tree_store/btree.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <system_error>
#include <thread>

#include "tolv/src/fatal.h"

namespace tolv {

namespace btree_detail {

Result<void, StorageError> check_descent(const PageHandle& page, size_t depth) {
  if (depth > MAX_TREE_DEPTH) {
    return err(tree_too_deep(page.get_page_number()));
  }
  return btree_base::check_page_header(page.memory(), page.get_page_number());
}

StorageError unreadable_keys(const PageHandle& page) {
  return page_type(page.memory()) == LEAF
             ? btree_base::corrupted_leaf(page.get_page_number(), "Keys lie outside the page")
             : btree_base::corrupted_branch(page.get_page_number(), "Keys lie outside the page");
}

Result<std::pair<PageHandle, EntryRanges>, StorageError> find_last(PageHandle page, FixedWidth fixed_key_size,
                                                                   FixedWidth fixed_value_size, PageHint hint,
                                                                   const PageManager& mem) {
  for (size_t depth = 1;; ++depth) {
    TOLV_TRY(check_descent(page, depth));
    if (page_type(page.memory()) == LEAF) {
      const LeafAccessor leaf(page.memory(), fixed_key_size, fixed_value_size);
      TOLV_TRY_ASSIGN(const EntryRanges r,
                      btree_base::checked_entry_ranges(leaf, leaf.num_pairs() - 1, page.get_page_number()));
      return std::make_pair(std::move(page), r);
    }
    const BranchAccessor branch(page.memory(), fixed_key_size);
    TOLV_TRY_ASSIGN(const PageNumber child,
                    btree_base::checked_child_page(branch, branch.num_keys(), page.get_page_number()));
    const btree_base::ChildChecksumCheck check(branch, branch.num_keys(), child, fixed_value_size);
    TOLV_TRY_ASSIGN(PageHandle child_page, mem.get_page(child, hint, check));
    page = std::move(child_page);
  }
}

}  // namespace btree_detail

// --- PagePath ----------------------------------------------------------------------------------------------

PagePath PagePath::with_child(PageNumber child) const {
  PagePath next = *this;
  next.path_.push_back(child);
  return next;
}

PagePath PagePath::with_subpath(const PagePath& other) const {
  PagePath next = *this;
  next.path_.insert(next.path_.end(), other.path_.begin(), other.path_.end());
  return next;
}

// --- UntypedBtree ------------------------------------------------------------------------------------------

Result<void, StorageError> UntypedBtree::visit_pages_helper(PagePath path, Checksum expected,
                                                            const PageVisitor& visitor, size_t depth) const {
  const PageNumber number = path.page_number();
  if (depth > MAX_TREE_DEPTH) {
    return err(tree_too_deep(number));
  }
  TOLV_TRY(visitor(path));
  const btree_base::ChecksumCheck check(number, expected, fixed_key_size_, fixed_value_size_);
  TOLV_TRY_ASSIGN(const PageHandle page, mem_->get_page(number, PageHint::None, check));
  TOLV_TRY(btree_base::check_page_header(page.memory(), number));
  if (page_type(page.memory()) == LEAF) return {};
  const BranchAccessor branch(page.memory(), fixed_key_size_);
  for (size_t i = 0; i <= branch.num_keys(); ++i) {
    TOLV_TRY_ASSIGN(const PageNumber child, btree_base::checked_child_page(branch, i, number));
    TOLV_TRY_ASSIGN(const Checksum child_sum, btree_base::checked_child_checksum(branch, i, number));
    TOLV_TRY(visit_pages_helper(path.with_child(child), child_sum, visitor, depth + 1));
  }
  return {};
}

namespace {

using Verdict = Result<bool, StorageError>;

// A child pointer of a branch and the checksum recorded beside it.
struct Child {
  PageNumber page;
  Checksum expected;
};

// The verdict on one page's bytes against the checksum recorded for it, as the one-thread walk gives it:
// false on any sign of damage. A branch that matches is true with its children in `children`, left empty
// when one of its child pointers is unreadable (false then).

bool check_own_bytes(std::span<const uint8_t> bytes, PageNumber number, FixedWidth key_width, FixedWidth value_width,
                     Checksum expected, std::vector<Child>& children) {
  const uint8_t type = page_type(bytes);
  if (type == LEAF) {
    const auto sum = btree_base::leaf_checksum(bytes, number, key_width, value_width);
    return sum.ok() && *sum == expected;
  }
  if (type != BRANCH) return false;
  const auto sum = btree_base::branch_checksum(bytes, number, key_width);
  if (!sum.ok() || *sum != expected) return false;
  const BranchAccessor accessor(bytes, key_width);
  for (size_t i = 0; i <= accessor.num_keys(); ++i) {
    const std::optional<PageNumber> child = accessor.child_page(i);
    const std::optional<Checksum> child_sum = accessor.child_checksum(i);
    if (!child || !child_sum) {
      children.clear();
      return false;
    }
    children.push_back(Child{*child, *child_sum});
  }
  return true;
}

// Checks one page against the checksum recorded for it: false on any sign of damage, a page number that
// cannot lie in the file included; only a failed read is an error. A branch that matches is left in
// `branch` for its children to be walked; a leaf that matches is true with `branch` empty.
Verdict check_own_page(const PageManager& mem, FixedWidth key_width, FixedWidth value_width, PageNumber number,
                       Checksum expected, size_t depth, std::optional<PageHandle>& branch) {
  if (depth > MAX_TREE_DEPTH) return false;
  Result<PageHandle, StorageError> read = mem.get_page(number, PageHint::None);
  if (!read.ok()) {
    if (read.error().is<StorageError::Corrupted>()) return false;
    return err(std::move(read).error());
  }
  PageHandle page = std::move(read).value();
  std::vector<Child> children;
  const bool ok = check_own_bytes(page.memory(), number, key_width, value_width, expected, children);
  if (ok && page_type(page.memory()) == BRANCH) branch = std::move(page);
  return ok;
}

constexpr unsigned MAX_CHECK_THREADS = 8;
// A level of the checksum walk this wide is read in runs (and on several threads).
constexpr size_t PARALLEL_LEVEL = 32;
// Pages of a level handed to one thread at a time, in file order.
constexpr size_t LEVEL_SLICE = 256;

// Runs task(0, w) .. task(count - 1, w), each once, on up to MAX_CHECK_THREADS threads (this one among
// them; w, below MAX_CHECK_THREADS, tells which), and returns when all are done. Without more threads
// this thread runs them all.
void run_shared(size_t count, const std::function<void(size_t, size_t)>& task) {
  std::atomic<size_t> next{0};
  auto work = [&](size_t worker) {
    for (size_t j = next.fetch_add(1); j < count; j = next.fetch_add(1)) task(j, worker);
  };
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const size_t threads = std::min<size_t>({MAX_CHECK_THREADS, cores, count});
  std::vector<std::thread> helpers;
  for (size_t t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(work, t);
    } catch (const std::system_error&) {
      break;  // no more threads: the ones running take the rest
    }
  }
  work(0);
  for (std::thread& helper : helpers) helper.join();
}

// What ended the walk at a page, kept apart from the page itself: it is rare.
struct Trouble {
  std::optional<StorageError> error;        // the read failed, or the page ends the walk here
  std::optional<StorageError> child_error;  // the page walk: a child pointer after the children kept
};

// One page of a level of the walk: where its parent points, and what reading it gave.
struct LevelPage {
  PageNumber page;
  Checksum expected;
  bool matched = true;          // the checksum walk's verdict on the page itself
  std::vector<Child> children;  // moved to the next level, then empty
  size_t first_child = 0;       // the children's place in the next level
  size_t child_count = 0;
  std::unique_ptr<Trouble> trouble;

  LevelPage(PageNumber p, Checksum e) : page(p), expected(e) {}
  Trouble& troubled() {
    if (!trouble) trouble = std::make_unique<Trouble>();
    return *trouble;
  }
  const std::optional<StorageError>* error() const { return trouble && trouble->error ? &trouble->error : nullptr; }
};

// read_one(page, bytes or error, check): `check` tells whether get_page would check the bytes against
// their recorded checksum: they came from the file and the running transaction did not write the page.
using ReadOne = std::function<void(LevelPage&, Result<std::span<const uint8_t>, StorageError>, bool)>;

// Each thread's buffer for its runs, kept from level to level.
using Scratch = std::vector<std::vector<uint8_t>>;

// Reads every page of `level` in file order, a slice of it at a time on each of several threads, with
// few large reads that bypass the read cache, and hands each page's bytes to `read_one`.
void read_level(const PageManager& mem, std::vector<LevelPage>& level, Scratch& scratch, const ReadOne& read_one) {
  std::vector<std::pair<uint64_t, size_t>> order(level.size());
  for (size_t i = 0; i < level.size(); ++i) order[i] = {mem.file_position(level[i].page), i};
  std::sort(order.begin(), order.end());
  const size_t slices = (order.size() + LEVEL_SLICE - 1) / LEVEL_SLICE;
  scratch.resize(MAX_CHECK_THREADS);
  run_shared(slices, [&](size_t s, size_t worker) {
    const size_t from = s * LEVEL_SLICE;
    const size_t to = std::min(order.size(), from + LEVEL_SLICE);
    std::vector<PageNumber> pages;
    pages.reserve(to - from);
    for (size_t k = from; k < to; ++k) pages.push_back(level[order[k].second].page);
    std::vector<size_t> written;
    mem.select_uncommitted(pages, written);
    std::vector<bool> unchecked(pages.size(), false);
    for (const size_t j : written) unchecked[j] = true;
    mem.read_pages_in_runs(pages, scratch[worker],
                           [&](size_t j, Result<std::span<const uint8_t>, StorageError> bytes, bool from_file) {
                             read_one(level[order[from + j].second], std::move(bytes), from_file && !unchecked[j]);
                           });
  });
}

// The next level: the children of every page of `level`, in walk order.
std::vector<LevelPage> next_level(std::vector<LevelPage>& level) {
  size_t count = 0;
  for (const LevelPage& p : level) count += p.children.size();
  std::vector<LevelPage> next;
  next.reserve(count);
  for (LevelPage& p : level) {
    p.first_child = next.size();
    p.child_count = p.children.size();
    for (const Child& c : p.children) next.emplace_back(c.page, c.expected);
    p.children = {};
  }
  return next;
}

// A level with more pages than the file holds names some page twice: shared subtrees, which only the
// one-thread walk handles (it visits them once per parent without holding the whole level).
size_t most_pages(const PageManager& mem) {
  return static_cast<size_t>(mem.layout().len() / mem.get_page_size()) + 1;
}

}  // namespace

Result<bool, StorageError> UntypedBtree::verify_checksum() const {
  if (!root_) return true;
  // Level by level from the root. A narrow level is checked page by page in walk order: a mismatch
  // drops the pages after it (the one-thread walk never reads them) and a failed read ends the walk.
  // Every page of a wide level is read in file order and checked, then its branches' children make the
  // next level; a failed read anywhere in it wins (the first read that fails latches the file, so the
  // others fail as PreviousIo, and the one that latched is reported), otherwise a mismatch ends the walk.
  const size_t most = most_pages(*mem_);
  Scratch scratch;
  bool mismatched = false;
  std::vector<LevelPage> level;
  level.emplace_back(root_->root, root_->checksum);
  for (size_t depth = 1; !level.empty(); ++depth) {
    if (depth > MAX_TREE_DEPTH) return false;
    if (level.size() > most) return verify_checksum_helper(root_->root, root_->checksum, 1);
    if (level.size() < PARALLEL_LEVEL) {
      for (size_t k = 0; k < level.size(); ++k) {
        LevelPage& p = level[k];
        std::optional<PageHandle> branch;
        TOLV_TRY_ASSIGN(const bool ok,
                        check_own_page(*mem_, fixed_key_size_, fixed_value_size_, p.page, p.expected, depth, branch));
        if (!ok) {
          mismatched = true;
          level.erase(level.begin() + static_cast<std::ptrdiff_t>(k), level.end());
          break;
        }
        if (branch) {
          check_own_bytes(branch->memory(), p.page, fixed_key_size_, fixed_value_size_, p.expected, p.children);
        }
      }
      level = next_level(level);
      continue;
    }
    read_level(*mem_, level, scratch, [this](LevelPage& p, Result<std::span<const uint8_t>, StorageError> bytes, bool) {
      if (!bytes.ok()) {
        if (bytes.error().is<StorageError::Corrupted>()) {
          p.matched = false;
        } else {
          p.troubled().error = std::move(bytes).error();
        }
        return;
      }
      p.matched = check_own_bytes(*bytes, p.page, fixed_key_size_, fixed_value_size_, p.expected, p.children);
    });
    std::optional<StorageError> failed_read;
    bool matched = true;
    for (LevelPage& p : level) {
      matched = matched && p.matched;
      const std::optional<StorageError>* e = p.error();
      if (e == nullptr) continue;
      if (!failed_read || (failed_read->is<StorageError::PreviousIo>() && !(*e)->is<StorageError::PreviousIo>())) {
        failed_read = **e;
      }
    }
    if (failed_read) return err(std::move(*failed_read));
    if (!matched) return false;
    level = next_level(level);
  }
  return !mismatched;
}

Result<bool, StorageError> UntypedBtree::verify_checksum_helper(PageNumber number, Checksum expected,
                                                                size_t depth) const {
  std::optional<PageHandle> branch;
  TOLV_TRY_ASSIGN(const bool ok,
                  check_own_page(*mem_, fixed_key_size_, fixed_value_size_, number, expected, depth, branch));
  if (!ok || !branch) return ok;
  const BranchAccessor accessor(branch->memory(), fixed_key_size_);
  for (size_t i = 0; i <= accessor.num_keys(); ++i) {
    const std::optional<PageNumber> child = accessor.child_page(i);
    const std::optional<Checksum> child_sum = accessor.child_checksum(i);
    if (!child || !child_sum) return false;
    TOLV_TRY_ASSIGN(const bool child_ok, verify_checksum_helper(*child, *child_sum, depth + 1));
    if (!child_ok) return false;
  }
  return true;
}

// --- the page walk ------------------------------------------------------------------------------------------

namespace {

// Replays the one-thread walk over the pages read: the visitor sees the page at `index` of level `depth`
// (the root's level 1), then its subtree, and the walk ends at the first error where that walk meets it.
Result<void, StorageError> replay(const std::vector<std::vector<LevelPage>>& levels, size_t depth, size_t index,
                                  const PagePath& path, const PageVisitor& visitor) {
  const LevelPage& p = levels[depth - 1][index];
  if (depth > MAX_TREE_DEPTH) return err(tree_too_deep(p.page));
  TOLV_TRY(visitor(path));
  if (const std::optional<StorageError>* e = p.error()) return err(**e);
  for (size_t j = 0; j < p.child_count; ++j) {
    const LevelPage& child = levels[depth][p.first_child + j];
    TOLV_TRY(replay(levels, depth + 1, p.first_child + j, path.with_child(child.page), visitor));
  }
  if (p.trouble && p.trouble->child_error) return err(*p.trouble->child_error);
  return {};
}

}  // namespace

Result<void, StorageError> UntypedBtree::visit_pages(const PageVisitor& visitor) const {
  if (!root_) return {};
  // Every page is read first, level by level in file order (as the checksum walk reads them); the
  // visitor then sees them in the one-thread walk's order, on this thread, and the walk ends where that
  // walk would, except after a failed read (below).
  const size_t most = most_pages(*mem_);
  Scratch scratch;
  std::vector<std::vector<LevelPage>> levels;
  levels.emplace_back();
  levels.back().emplace_back(root_->root, root_->checksum);
  for (size_t depth = 1; !levels.back().empty() && depth <= MAX_TREE_DEPTH; ++depth) {
    if (levels.back().size() > most) {
      return visit_pages_helper(PagePath(root_->root), root_->checksum, visitor, 1);
    }
    read_level(*mem_, levels.back(), scratch,
               [this](LevelPage& p, Result<std::span<const uint8_t>, StorageError> bytes, bool check_sum) {
                 if (!bytes.ok()) {
                   p.troubled().error = std::move(bytes).error();
                   return;
                 }
                 if (check_sum) {
                   const btree_base::ChecksumCheck check(p.page, p.expected, fixed_key_size_, fixed_value_size_);
                   if (auto checked = check.check(*bytes); !checked.ok()) {
                     p.troubled().error = std::move(checked).error();
                     return;
                   }
                 }
                 if (auto header = btree_base::check_page_header(*bytes, p.page); !header.ok()) {
                   p.troubled().error = std::move(header).error();
                   return;
                 }
                 if (page_type(*bytes) == LEAF) return;
                 const BranchAccessor branch(*bytes, fixed_key_size_);
                 for (size_t i = 0; i <= branch.num_keys(); ++i) {
                   Result<PageNumber, StorageError> child = btree_base::checked_child_page(branch, i, p.page);
                   Result<Checksum, StorageError> child_sum = btree_base::checked_child_checksum(branch, i, p.page);
                   if (!child.ok() || !child_sum.ok()) {
                     p.troubled().child_error = !child.ok() ? std::move(child).error() : std::move(child_sum).error();
                     return;
                   }
                   p.children.push_back(Child{*child, *child_sum});
                 }
               });
    levels.push_back(next_level(levels.back()));
  }
  // A failed read ends the walk before the visitor sees a page: once it latched the file, the other
  // threads' reads failed as PreviousIo wherever they were, so what the one-thread walk would have seen
  // before it is not known.
  for (const std::vector<LevelPage>& level : levels) {
    for (const LevelPage& p : level) {
      const std::optional<StorageError>* e = p.error();
      if (e != nullptr && (*e)->is<StorageError::Io>()) return err(**e);
    }
  }
  return replay(levels, 1, 0, PagePath(root_->root), visitor);
}

template class Btree<std::string_view, StoredTableDefinition>;
template class Btree<Unit, SavepointId>;
template class Btree<SavepointId, SerializedSavepoint>;
template class Btree<TransactionIdWithPagination, PageList>;
template class Btree<AllocatorStateKey, ByteView>;
template class Btree<std::array<uint8_t, 32>, ByteView>;
template class Btree<std::array<uint8_t, 36>, ByteView>;
template class Btree<std::string_view, ByteView>;

}  // namespace tolv
