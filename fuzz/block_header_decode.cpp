// BlockHeader::decode on arbitrary bytes: it takes exactly 88 bytes when that many remain, and the
// header re-encodes to those very bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "src/types.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fenk::ByteReader r(fenk::ByteSpan(data, size));
  const fenk::DecodeResult<fenk::BlockHeader> h = fenk::BlockHeader::decode(r);
  if (h.ok() != (size >= fenk::BlockHeader::kSize)) std::abort();
  if (!h.ok()) return 0;
  if (r.position() != fenk::BlockHeader::kSize) std::abort();
  const auto again = h->to_bytes();
  if (!std::equal(again.begin(), again.end(), data)) std::abort();
  fenk::ByteReader r2(again);
  const fenk::DecodeResult<fenk::BlockHeader> back = fenk::BlockHeader::decode(r2);
  if (!back.ok() || !(*back == *h)) std::abort();
  return 0;
}
