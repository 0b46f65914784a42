#include "tolv/src/multimap_table.h"

#include <string>

#include "tolv/src/tree_store/btree_base.h"

namespace tolv::multimap_table {

Result<std::vector<TreeHeader>, StorageError> collect_subtree_headers(const PageHandle& page, FixedWidth fixed_key_size,
                                                                      FixedWidth /*fixed_value_size*/) {
  const ByteView bytes = page.memory();
  const PageNumber number = page.get_page_number();
  std::vector<TreeHeader> headers;
  const uint8_t type = page_type(bytes);
  if (type == BRANCH) return headers;
  if (type != LEAF) return err(btree_base::corrupted_page(number, "Unknown page type " + std::to_string(type)));

  const LeafAccessor leaf(bytes, fixed_key_size, std::nullopt);
  for (size_t i = 0; i < leaf.num_pairs(); ++i) {
    const std::optional<ByteView> value = leaf.value(i);
    if (!value) {
      return err(btree_base::corrupted_leaf(number, "Offsets of pair " + std::to_string(i) + " lie outside the page"));
    }
    const int tag = value->empty() ? -1 : (*value)[0];
    if (tag == INLINE_VALUES) continue;
    if (tag != SUBTREE || value->size() < 1 + TreeHeader::SERIALIZED_SIZE) {
      return err(btree_base::corrupted_leaf(number, "Malformed multimap value in pair " + std::to_string(i)));
    }
    headers.push_back(TreeHeader::from_bytes(value->subspan(1, TreeHeader::SERIALIZED_SIZE)));
  }
  return headers;
}

}  // namespace tolv::multimap_table
