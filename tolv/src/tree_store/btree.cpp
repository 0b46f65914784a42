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
  const uint8_t type = page_type(page.memory());
  if (type == LEAF) {
    const auto sum = btree_base::leaf_checksum(page, key_width, value_width);
    return sum.ok() && *sum == expected;
  }
  if (type != BRANCH) return false;
  const auto sum = btree_base::branch_checksum(page, key_width);
  if (!sum.ok() || *sum != expected) return false;
  branch = std::move(page);
  return true;
}

// One place of the checksum walk in its sequential order: a subtree still to verify, or a verdict already
// known (a damaged page, a missing child pointer, a failed read).
struct WalkItem {
  PageNumber page;
  Checksum expected;
  size_t depth = 0;
  std::optional<Verdict> verdict;
};

bool ends_walk(const Verdict& v) {
  return !v.ok() || !*v;
}

// Replaces every pending subtree by its root page's verdict and, for a branch, its children. Everything
// after the first verdict that ends the walk (a mismatch or a failed read, always the last place then) is
// dropped: the sequential walk never gets there. Subtrees that verified are dropped too.
std::vector<WalkItem> expand_frontier(const PageManager& mem, FixedWidth key_width, FixedWidth value_width,
                                      std::vector<WalkItem> items) {
  std::vector<WalkItem> next;
  for (WalkItem& item : items) {
    if (item.verdict) {
      next.push_back(std::move(item));
      if (ends_walk(*next.back().verdict)) return next;
      continue;
    }
    std::optional<PageHandle> branch;
    Verdict own = check_own_page(mem, key_width, value_width, item.page, item.expected, item.depth, branch);
    if (ends_walk(own)) {
      next.push_back(WalkItem{item.page, item.expected, item.depth, std::move(own)});
      return next;
    }
    if (!branch) continue;
    const BranchAccessor accessor(branch->memory(), key_width);
    for (size_t i = 0; i <= accessor.num_keys(); ++i) {
      const std::optional<PageNumber> child = accessor.child_page(i);
      const std::optional<Checksum> child_sum = accessor.child_checksum(i);
      if (!child || !child_sum) {
        next.push_back(WalkItem{item.page, item.expected, item.depth, Verdict(false)});
        return next;
      }
      next.push_back(WalkItem{*child, *child_sum, item.depth + 1, std::nullopt});
    }
  }
  return next;
}

// A tree this wide below its top levels is checked on several threads.
constexpr size_t PARALLEL_SUBTREES = 32;
constexpr unsigned MAX_CHECK_THREADS = 8;

// Runs task(0) .. task(count - 1), each once, on up to MAX_CHECK_THREADS threads (this one among them),
// and returns when all are done. Without more threads this thread runs them all.
void run_shared(size_t count, const std::function<void(size_t)>& task) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t j = next.fetch_add(1); j < count; j = next.fetch_add(1)) task(j);
  };
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const size_t threads = std::min<size_t>({MAX_CHECK_THREADS, cores, count});
  std::vector<std::thread> helpers;
  for (size_t t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // no more threads: the ones running take the rest
    }
  }
  work();
  for (std::thread& helper : helpers) helper.join();
}

// Verifies every pending subtree of `items`. Every subtree is walked to its own end, also after another
// failed, so that which subtrees meet a failed read does not depend on timing.
void verify_pending(const UntypedBtree& tree, std::vector<WalkItem>& items) {
  std::vector<size_t> pending;
  for (size_t i = 0; i < items.size(); ++i) {
    if (!items[i].verdict) pending.push_back(i);
  }
  run_shared(pending.size(), [&](size_t j) {
    WalkItem& item = items[pending[j]];
    item.verdict = tree.verify_checksum_helper(item.page, item.expected, item.depth);
  });
}

// The answer of a walk whose places all have verdicts. A failed read anywhere wins: the first read that
// fails latches the file, so the reads after it fail as PreviousIo in whatever order the threads ran,
// and the failure that latched is the one reported. Otherwise the first mismatch in walk order.
Result<bool, StorageError> combine(std::vector<WalkItem>& items) {
  std::optional<StorageError> failed_read;
  bool matched = true;
  for (WalkItem& item : items) {
    if (!item.verdict) fatal("a place of the checksum walk was left unchecked");
    if (item.verdict->ok()) {
      matched = matched && **item.verdict;
      continue;
    }
    StorageError& e = item.verdict->error();
    if (!failed_read || (failed_read->is<StorageError::PreviousIo>() && !e.is<StorageError::PreviousIo>())) {
      failed_read = std::move(e);
    }
  }
  if (failed_read) return err(std::move(*failed_read));
  return matched;
}

}  // namespace

Result<bool, StorageError> UntypedBtree::verify_checksum() const {
  if (!root_) return true;
  // The top levels are walked breadth-first until the tree is wide enough to share out.
  std::vector<WalkItem> items{WalkItem{root_->root, root_->checksum, 1, std::nullopt}};
  for (;;) {
    const size_t pending = static_cast<size_t>(
        std::count_if(items.begin(), items.end(), [](const WalkItem& item) { return !item.verdict; }));
    if (pending == 0 || pending >= PARALLEL_SUBTREES) break;
    items = expand_frontier(*mem_, fixed_key_size_, fixed_value_size_, std::move(items));
    // A failed read ends the walk: it wins over any mismatch, and the reads after it would all fail.
    if (!items.empty() && items.back().verdict && !items.back().verdict->ok())
      return err(std::move(*items.back().verdict).error());
  }
  verify_pending(*this, items);
  return combine(items);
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

// A page of the walk and its level (the root 1).
struct Visit {
  PageNumber page;
  Checksum expected;  // what its parent (or the tree header) records for it
  size_t depth;
};

// One place of the page walk in its sequential order: the pages visited there, then either the error
// that ends the walk or, while `pending`, the subtree under `visits[0]` that is still to be walked.
struct VisitItem {
  std::vector<Visit> visits;
  std::optional<StorageError> error;
  bool pending = false;
};

// Walks the subtree under `page` as visit_pages_helper does, recording the pages instead of visiting
// them; stops at the first error, which `item.error` gets.
void record_subtree(const PageManager& mem, FixedWidth key_width, FixedWidth value_width, PageNumber number,
                    Checksum expected, size_t depth, VisitItem& item) {
  if (depth > MAX_TREE_DEPTH) {
    item.error = tree_too_deep(number);
    return;
  }
  item.visits.push_back(Visit{number, expected, depth});
  const btree_base::ChecksumCheck check(number, expected, key_width, value_width);
  Result<PageHandle, StorageError> read = mem.get_page(number, PageHint::None, check);
  if (!read.ok()) {
    item.error = std::move(read).error();
    return;
  }
  const PageHandle page = std::move(read).value();
  if (auto header = btree_base::check_page_header(page.memory(), number); !header.ok()) {
    item.error = std::move(header).error();
    return;
  }
  if (page_type(page.memory()) == LEAF) return;
  const BranchAccessor branch(page.memory(), key_width);
  for (size_t i = 0; i <= branch.num_keys(); ++i) {
    Result<PageNumber, StorageError> child = btree_base::checked_child_page(branch, i, number);
    Result<Checksum, StorageError> child_sum = btree_base::checked_child_checksum(branch, i, number);
    if (!child.ok() || !child_sum.ok()) {
      item.error = !child.ok() ? std::move(child).error() : std::move(child_sum).error();
      return;
    }
    record_subtree(mem, key_width, value_width, *child, *child_sum, depth + 1, item);
    if (item.error) return;
  }
}

// Replaces every pending subtree by a place for its root page and pending places for its children.
// Everything after the first error is dropped: the sequential walk never gets there.
std::vector<VisitItem> expand_visits(const PageManager& mem, FixedWidth key_width, FixedWidth value_width,
                                     std::vector<VisitItem> items) {
  std::vector<VisitItem> next;
  for (VisitItem& item : items) {
    if (!item.pending) {
      next.push_back(std::move(item));
      if (next.back().error) return next;
      continue;
    }
    const Visit top = item.visits[0];
    VisitItem own;
    if (top.depth > MAX_TREE_DEPTH) {
      own.error = tree_too_deep(top.page);
      next.push_back(std::move(own));
      return next;
    }
    own.visits.push_back(top);
    const btree_base::ChecksumCheck check(top.page, top.expected, key_width, value_width);
    Result<PageHandle, StorageError> read = mem.get_page(top.page, PageHint::None, check);
    if (!read.ok()) own.error = std::move(read).error();
    if (read.ok()) {
      if (auto header = btree_base::check_page_header(read->memory(), top.page); !header.ok()) {
        own.error = std::move(header).error();
      }
    }
    const bool branch_follows = !own.error && page_type(read->memory()) != LEAF;
    next.push_back(std::move(own));
    if (next.back().error) return next;
    if (!branch_follows) continue;
    const BranchAccessor branch(read->memory(), key_width);
    for (size_t i = 0; i <= branch.num_keys(); ++i) {
      Result<PageNumber, StorageError> child = btree_base::checked_child_page(branch, i, top.page);
      Result<Checksum, StorageError> child_sum = btree_base::checked_child_checksum(branch, i, top.page);
      VisitItem below;
      if (!child.ok() || !child_sum.ok()) {
        below.error = !child.ok() ? std::move(child).error() : std::move(child_sum).error();
        next.push_back(std::move(below));
        return next;
      }
      below.visits.push_back(Visit{*child, *child_sum, top.depth + 1});
      below.pending = true;
      next.push_back(std::move(below));
    }
  }
  return next;
}

}  // namespace

Result<void, StorageError> UntypedBtree::visit_pages(const PageVisitor& visitor) const {
  if (!root_) return {};
  // The pages are read first (the top levels breadth-first until the tree is wide enough to share out,
  // then the subtrees on several threads); the visitor then sees them in the sequential order, on this
  // thread, and the walk ends where the sequential walk would, except after a failed read (below).
  VisitItem root;
  root.visits.push_back(Visit{root_->root, root_->checksum, 1});
  root.pending = true;
  std::vector<VisitItem> items;
  items.push_back(std::move(root));
  for (;;) {
    const size_t pending = static_cast<size_t>(
        std::count_if(items.begin(), items.end(), [](const VisitItem& item) { return item.pending; }));
    if (pending == 0 || pending >= PARALLEL_SUBTREES) break;
    items = expand_visits(*mem_, fixed_key_size_, fixed_value_size_, std::move(items));
    if (const auto& last = items.back().error; last && last->is<StorageError::Io>()) return err(*last);
  }
  std::vector<size_t> pending;
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].pending) pending.push_back(i);
  }
  run_shared(pending.size(), [&](size_t j) {
    VisitItem& item = items[pending[j]];
    const Visit top = item.visits[0];
    item.visits.clear();
    record_subtree(*mem_, fixed_key_size_, fixed_value_size_, top.page, top.expected, top.depth, item);
  });
  // A failed read ends the walk before the visitor sees a page: once it latched the file, the other
  // threads' reads failed as PreviousIo wherever they were, so what the sequential walk would have seen
  // before it is not known.
  for (VisitItem& item : items) {
    if (item.error && item.error->is<StorageError::Io>()) return err(std::move(*item.error));
  }
  // paths[d] is the path to the page visited last at level d + 1.
  std::vector<PagePath> paths;
  for (VisitItem& item : items) {
    for (const Visit& v : item.visits) {
      paths.resize(v.depth - 1, PagePath(v.page));
      paths.push_back(v.depth == 1 ? PagePath(v.page) : paths[v.depth - 2].with_child(v.page));
      TOLV_TRY(visitor(paths.back()));
    }
    if (item.error) return err(std::move(*item.error));
  }
  return {};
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
