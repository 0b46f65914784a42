// Multimap tables: a multimap table's own tree holds one entry per key, whose value either holds the
// key's values inline (tag byte 1) or is tag byte 3 followed by the 32-byte TreeHeader of a nested tree
// (a subtree) whose keys are the key's values and whose values are empty.
//
// This engine opens no multimap table, but a table directory may hold one: its pages are walked, its
// subtrees finalized at commit and checked at open like those of every table.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "tolv/src/error.h"
#include "tolv/src/result.h"
#include "tolv/src/tree_store/btree_mutator.h"
#include "tolv/src/tree_store/page_store/base.h"
#include "tolv/src/tree_store/page_store/cached_file.h"
#include "tolv/src/tree_store/page_store/page_manager.h"
#include "tolv/src/types.h"

namespace tolv::multimap_table {

inline constexpr uint8_t INLINE_VALUES = 1;
inline constexpr uint8_t SUBTREE = 3;
inline constexpr size_t SUBTREE_VALUE_SIZE = 1 + TreeHeader::SERIALIZED_SIZE;

// The value that holds a subtree: tag 3, then the header's 32 bytes.
std::array<uint8_t, SUBTREE_VALUE_SIZE> encode_subtree_value(const TreeHeader& header);

// The TreeHeaders of the nested trees held in the values of a page of a multimap table's tree, in pair
// order; a branch page gives none. `fixed_key_size` is the table's key width; the table's own values are
// variable-width, and `fixed_value_size` (the nested trees' key width) plays no part in reading the page.
// A value with another tag, a tag-3 value shorter than 33 bytes, an entry outside its page and a page
// that is neither leaf nor branch are a damaged file: StorageError::Corrupted naming the page.
Result<std::vector<TreeHeader>, StorageError> collect_subtree_headers(const PageHandle& page, FixedWidth fixed_key_size,
                                                                      FixedWidth fixed_value_size);

// What the commit's leaf visitor needs: the table's widths, the page manager and the finalization's
// freed-page list (which stays empty).
struct SubtreeFinalizer {
  FixedWidth fixed_key_size;
  FixedWidth fixed_value_size;
  std::shared_ptr<PageManager> mem;
  std::shared_ptr<FreedPageList> freed_pages;
};

// For one leaf of the table's tree written in this transaction: every subtree whose root this
// transaction wrote gets its final checksums, and its value in the leaf is rewritten in place (33 bytes
// stay 33). The leaf is only read until every subtree is finalized. A malformed value is
// StorageError::Corrupted, and nothing is rewritten then.
Result<void, StorageError> finalize_subtree_values(const SubtreeFinalizer& context, WritablePage leaf);

// The table's root with final checksums, its written leaves' subtree values finalized first. A table
// without root, or with a root this transaction did not write, comes back unchanged.
Result<std::optional<TreeHeader>, StorageError> finalize_dirty_checksums(const std::optional<TreeHeader>& root,
                                                                         FixedWidth fixed_key_size,
                                                                         FixedWidth fixed_value_size,
                                                                         std::shared_ptr<PageManager> mem);

// True when the table's tree and every subtree match their recorded checksums (a table without root:
// true). A mismatch or a damaged page is false; only a failed read is an error.
Result<bool, StorageError> check_subtree_checksums(const std::optional<TreeHeader>& root, FixedWidth fixed_key_size,
                                                   FixedWidth fixed_value_size, std::shared_ptr<PageManager> mem);

}  // namespace tolv::multimap_table
