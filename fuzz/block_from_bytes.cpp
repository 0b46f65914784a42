// Block::from_bytes on arbitrary bytes: a block that decodes re-encodes to the very same bytes
// (the encoding is canonical), which decode to the same value.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "src/types.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fenk::ByteSpan input(data, size);
  const fenk::DecodeResult<fenk::Block> block = fenk::Block::from_bytes(input);
  if (!block.ok()) return 0;
  const fenk::Bytes again = block->to_bytes();
  if (!std::equal(again.begin(), again.end(), input.begin(), input.end())) std::abort();
  const fenk::DecodeResult<fenk::Block> back = fenk::Block::from_bytes(again);
  if (!back.ok() || !(*back == *block)) std::abort();
  (void)fenk::types::merkle_root(block->transactions);
  return 0;
}
