/*
 * Handles the subtrees that a multimap table keeps inside the values of its own tree: a leaf value
 * holds either inline values or the header of a further tree. Decoding those headers from a leaf
 * is the step that finalizing, checking and walking share. Finalizing runs bottom up, subtrees
 * before the leaf that stores their headers, since a leaf's checksum depends on the headers in it.
 * Checking and walking run top down, from the table's tree to the subtrees its leaves name.
 */
#include "tolv/src/multimap_table.h"

#include <string>

#include "tolv/src/fatal.h"
#include "tolv/src/tree_store/btree.h"
#include "tolv/src/tree_store/btree_base.h"
#include "tolv/src/tree_store/btree_iters.h"
#include "tolv/src/tree_store/btree_mut.h"
#include "tolv/src/tree_store/table_tree_base.h"

namespace tolv {

namespace multimap_table {

namespace {

// The subtrees' values are empty.
constexpr FixedWidth SUBTREE_VALUE_WIDTH = 0;

// The subtree header held by a value, none for inline values; Corrupted for a malformed value.
Result<std::optional<TreeHeader>, StorageError> subtree_of(ByteView value, PageNumber page, size_t i) {
  // An empty value has no tag byte; -1 lies outside the range of a byte, so it matches neither tag
  // and ends in the Corrupted error below.
  const int tag = value.empty() ? -1 : value[0];
  if (tag == INLINE_VALUES) return std::optional<TreeHeader>();
  // The length is tested before subspan cuts out the header. Bytes beyond SUBTREE_VALUE_SIZE are
  // accepted and ignored.
  if (tag != SUBTREE || value.size() < SUBTREE_VALUE_SIZE) {
    return err(btree_base::corrupted_leaf(page, "Malformed multimap value in pair " + std::to_string(i)));
  }
  return std::optional<TreeHeader>(TreeHeader::from_bytes(value.subspan(1, TreeHeader::SERIALIZED_SIZE)));
}

}  // namespace

// Writes the layout that subtree_of reads back: the tag in byte 0, the header from byte 1 on. The
// two must change together.
std::array<uint8_t, SUBTREE_VALUE_SIZE> encode_subtree_value(const TreeHeader& header) {
  std::array<uint8_t, SUBTREE_VALUE_SIZE> out{};
  out[0] = SUBTREE;
  const auto bytes = header.to_bytes();
  std::copy(bytes.begin(), bytes.end(), out.begin() + 1);
  return out;
}

Result<std::vector<TreeHeader>, StorageError> collect_subtree_headers(const PageHandle& page, FixedWidth fixed_key_size,
                                                                      FixedWidth /*fixed_value_size*/) {
  const ByteView bytes = page.memory();
  const PageNumber number = page.get_page_number();
  std::vector<TreeHeader> headers;
  const uint8_t type = page_type(bytes);
  // A branch yields an empty list rather than an error, so callers can pass each page of a table's
  // tree without sorting out the leaves first.
  if (type == BRANCH) return headers;
  if (type != LEAF) return err(btree_base::corrupted_page(number, "Unknown page type " + std::to_string(type)));

  // No fixed value width is given, because inline values and subtree headers may differ in length
  // within one leaf.
  const LeafAccessor leaf(bytes, fixed_key_size, std::nullopt);
  for (size_t i = 0; i < leaf.num_pairs(); ++i) {
    const std::optional<ByteView> value = leaf.value(i);
    if (!value) {
      return err(btree_base::corrupted_leaf(number, "Offsets of pair " + std::to_string(i) + " lie outside the page"));
    }
    TOLV_TRY_ASSIGN(const std::optional<TreeHeader> header, subtree_of(*value, number, i));
    if (header) headers.push_back(*header);
  }
  return headers;
}

// Works in two passes: the first reads the leaf and finalizes its subtrees, the second writes the
// new headers back. Keeping them apart means the accessor is never used on bytes that the mutator
// has already changed.
Result<void, StorageError> finalize_subtree_values(const SubtreeFinalizer& context, WritablePage leaf) {
  struct Rewrite {
    std::vector<uint8_t> key;
    size_t index;
    TreeHeader header;
  };
  std::vector<Rewrite> rewrites;
  {
    const LeafAccessor accessor(leaf.memory(), context.fixed_key_size, std::nullopt);
    for (size_t i = 0; i < accessor.num_pairs(); ++i) {
      const auto entry = accessor.entry(i);
      if (!entry) fatal("a leaf of this transaction lost a pair");
      TOLV_TRY_ASSIGN(const std::optional<TreeHeader> header, subtree_of(entry->second, leaf.get_page_number(), i));
      // Inline values have nothing to finalize, and a subtree whose root is not uncommitted keeps
      // its stored header.
      if (!header || !context.mem->uncommitted(header->root)) continue;
      UntypedBtreeMut subtree(header, context.fixed_value_size, SUBTREE_VALUE_WIDTH, context.mem, context.freed_pages);
      TOLV_TRY_ASSIGN(const std::optional<TreeHeader> finalized, subtree.finalize_dirty_checksums());
      // The key is copied because entry->first is a view into the leaf that the second pass writes
      // to.
      rewrites.push_back(Rewrite{std::vector<uint8_t>(entry->first.begin(), entry->first.end()), i, *finalized});
    }
  }
  // A leaf without changed subtrees is left unwritten and skips the checks below.
  if (rewrites.empty()) return {};
  // The count must be exactly 1, this handle's own; with a second holder, the write in place would
  // change bytes somebody else is reading.
  if (leaf.buffer().use_count() != 1) fatal("a multimap leaf being finalized is still held by a reader");
  if (page_type(leaf.memory()) != LEAF) fatal("a multimap leaf being finalized changed its type");
  LeafMutator mutator(leaf.memory_mut(), context.fixed_key_size, std::nullopt);
  // The indices were taken before the first write, so each insert must replace its pair in place;
  // one that added or removed a pair would make the later indices wrong.
  for (const Rewrite& r : rewrites) mutator.insert(r.index, true, r.key, encode_subtree_value(r.header));
  return {};
}

Result<std::optional<TreeHeader>, StorageError> finalize_dirty_checksums(const std::optional<TreeHeader>& root,
                                                                         FixedWidth fixed_key_size,
                                                                         FixedWidth fixed_value_size,
                                                                         std::shared_ptr<PageManager> mem) {
  auto freed_pages = std::make_shared<FreedPageList>();
  const SubtreeFinalizer context{fixed_key_size, fixed_value_size, mem, freed_pages};
  UntypedBtreeMut tree(root, fixed_key_size, std::nullopt, mem, freed_pages);
  // This has to precede tree.finalize_dirty_checksums(): it rewrites headers inside the leaves,
  // and a leaf checksum computed earlier would no longer match.
  TOLV_TRY(tree.visit_dirty_leaves(
      [&context](WritablePage leaf) { return finalize_subtree_values(context, std::move(leaf)); }));
  TOLV_TRY_ASSIGN(const std::optional<TreeHeader> finalized, tree.finalize_dirty_checksums());
  {
    // Finalizing may only fill in checksums. The list is local and dropped on return, so a page
    // freed into it would be lost; hence the stop.
    PoisonMutex::Guard lock = freed_pages->mutex.lock();
    if (!freed_pages->pages.empty()) fatal("finalizing a multimap table freed pages");
  }
  return finalized;
}

// Damage found in the table gives false, so that a caller can tell it from a failure to read,
// which is returned as an error. A table without a root passes.
Result<bool, StorageError> check_subtree_checksums(const std::optional<TreeHeader>& root, FixedWidth fixed_key_size,
                                                   FixedWidth fixed_value_size, std::shared_ptr<PageManager> mem) {
  if (!root) return true;
  // The table's own tree is verified first, since the subtree headers read below come from its
  // leaves.
  TOLV_TRY_ASSIGN(const bool tree_ok, UntypedBtree(root, fixed_key_size, std::nullopt, mem).verify_checksum());
  if (!tree_ok) return false;
  TOLV_TRY_ASSIGN(AllPagesIter pages, AllPagesIter::create(root, fixed_key_size, std::nullopt, mem));
  for (;;) {
    auto next = pages.next();
    if (!next.ok()) {
      // Corruption met while iterating counts as a failed check; other errors, such as Io, say
      // nothing about the contents and are passed on.
      if (next.error().is<StorageError::Corrupted>()) return false;
      return err(std::move(next).error());
    }
    if (!*next) return true;
    TOLV_TRY_ASSIGN(const PageHandle page, mem->get_page(**next, PageHint::None));
    auto headers = collect_subtree_headers(page, fixed_key_size, fixed_value_size);
    if (!headers.ok()) return false;  // a malformed value is damage, like a wrong checksum
    for (const TreeHeader& header : *headers) {
      TOLV_TRY_ASSIGN(const bool ok,
                      UntypedBtree(header, fixed_value_size, SUBTREE_VALUE_WIDTH, mem).verify_checksum());
      if (!ok) return false;
    }
  }
}

namespace {

// Depth-first over a multimap table's tree; after each leaf, the leaf's subtrees, each with a path of its
// own.
Result<void, StorageError> walk_multimap_pages(const PagePath& path, Checksum expected,
                                               const StoredTableDefinition& definition,
                                               const std::shared_ptr<PageManager>& mem, const PageVisitor& visitor,
                                               size_t depth) {
  const PageNumber number = path.page_number();
  // The root is level 1, so exactly MAX_TREE_DEPTH levels are allowed. The limit also ends the
  // recursion when damaged child pointers form a cycle.
  if (depth > MAX_TREE_DEPTH) {
    return err(btree_base::corrupted_page(number, "Tree deeper than " + std::to_string(MAX_TREE_DEPTH) + " levels"));
  }
  // The visitor gets the path before the page is read, so it has already seen this page if the
  // read or a check then fails.
  TOLV_TRY(visitor(path));
  // The table tree's leaves hold subtree headers or inline values: no fixed value width, as when checked
  // and finalized.
  const btree_base::ChecksumCheck check(number, expected, definition.fixed_key_size, std::nullopt);
  TOLV_TRY_ASSIGN(const PageHandle page, mem->get_page(number, PageHint::None, check));
  TOLV_TRY(btree_base::check_page_header(page.memory(), number));
  if (page_type(page.memory()) == BRANCH) {
    const BranchAccessor branch(page.memory(), definition.fixed_key_size);
    // A branch has one child more than it has keys: with 3 keys, i runs over children 0 to 3.
    for (size_t i = 0; i <= branch.num_keys(); ++i) {
      TOLV_TRY_ASSIGN(const PageNumber child, btree_base::checked_child_page(branch, i, number));
      TOLV_TRY_ASSIGN(const Checksum child_sum, btree_base::checked_child_checksum(branch, i, number));
      TOLV_TRY(walk_multimap_pages(path.with_child(child), child_sum, definition, mem, visitor, depth + 1));
    }
    return {};
  }
  TOLV_TRY_ASSIGN(const std::vector<TreeHeader> subtrees,
                  collect_subtree_headers(page, definition.fixed_key_size, definition.fixed_value_size));
  for (const TreeHeader& header : subtrees) {
    // visit_pages receives no depth from here, so the levels above the subtree do not count
    // towards the limit in this function.
    TOLV_TRY(UntypedBtree(header, definition.fixed_value_size, SUBTREE_VALUE_WIDTH, mem).visit_pages(visitor));
  }
  return {};
}

}  // namespace

}  // namespace multimap_table

// A normal table is a single tree, so the plain walk reaches all its pages. For a multimap that
// walk would miss the pages of the subtrees, which are named only inside leaf values.
Result<void, StorageError> StoredTableDefinition::walk_pages(const std::shared_ptr<PageManager>& mem,
                                                             const PageVisitor& visitor) const {
  if (!table_root) return {};
  if (table_kind == TableKind::Normal) {
    return UntypedBtree(table_root, fixed_key_size, fixed_value_size, mem).visit_pages(visitor);
  }
  return multimap_table::walk_multimap_pages(PagePath(table_root->root), table_root->checksum, *this, mem, visitor,
                                             1);
}

}  // namespace tolv
