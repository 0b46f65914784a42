// Multimap tables: a multimap table's own tree holds one entry per key, whose value either holds the
// key's values inline (tag byte 1) or is tag byte 3 followed by the 32-byte TreeHeader of a nested tree
// whose keys are the key's values.
#pragma once

#include <cstdint>
#include <vector>

#include "tolv/src/error.h"
#include "tolv/src/result.h"
#include "tolv/src/tree_store/page_store/base.h"
#include "tolv/src/tree_store/page_store/cached_file.h"
#include "tolv/src/types.h"

namespace tolv::multimap_table {

inline constexpr uint8_t INLINE_VALUES = 1;
inline constexpr uint8_t SUBTREE = 3;

// The TreeHeaders of the nested trees held in the values of a page of a multimap table's tree, in pair
// order; a branch page gives none. `fixed_key_size` is the table's key width; the table's own values are
// variable-width, and `fixed_value_size` (the nested trees' key width) plays no part in reading the page.
// A value with another tag, a tag-3 value shorter than 33 bytes, an entry outside its page and a page
// that is neither leaf nor branch are a damaged file: StorageError::Corrupted naming the page.
Result<std::vector<TreeHeader>, StorageError> collect_subtree_headers(const PageHandle& page, FixedWidth fixed_key_size,
                                                                      FixedWidth fixed_value_size);

}  // namespace tolv::multimap_table
