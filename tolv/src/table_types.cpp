/*
 * Converts page lists to and from their stored form, checking the sizes before it touches an
 * entry.
 */
#include "tolv/src/table_types.h"

#include <limits>
#include <string>

#include "tolv/src/fatal.h"

namespace tolv {

Result<std::vector<PageNumber>, StorageError> PageList::decode(ByteView value) {
  if (value.size() < 2) return err(StorageError::corrupted("Page list of " + std::to_string(value.size()) + " bytes"));
  const size_t count = read_u16_le(value, 0);
  // A count of 3 needs 2 + 8 * 3 = 26 bytes; a longer value passes and its tail is ignored.
  if (value.size() < encoded_len(count)) {
    return err(StorageError::corrupted("Page list of " + std::to_string(value.size()) + " bytes lists " +
                                       std::to_string(count) + " pages"));
  }
  std::vector<PageNumber> pages;
  pages.reserve(count);
  for (size_t i = 0; i < count; ++i) pages.push_back(PageNumber::from_packed(read_u64_le(value, 2 + 8 * i)));
  return pages;
}

void PageList::write(std::span<uint8_t> value, std::span<const PageNumber> pages) {
  // The count is stored in 16 bits, so the cast below would cut a larger one.
  if (pages.size() > std::numeric_limits<uint16_t>::max() || value.size() < encoded_len(pages.size())) {
    fatal("page list does not fit its value");
  }
  write_u16_le(value, 0, static_cast<uint16_t>(pages.size()));
  for (size_t i = 0; i < pages.size(); ++i) write_u64_le(value, 2 + 8 * i, pages[i].to_packed());
}

}  // namespace tolv
