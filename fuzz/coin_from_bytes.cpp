// Coin::from_bytes on arbitrary bytes. The coinbase byte reads any non-zero value as true, so the
// encoding is canonical except for that byte: the re-encoding differs from the input at most there,
// and it decodes to the same coin.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "src/types.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fenk::ByteSpan input(data, size);
  const fenk::DecodeResult<fenk::Coin> coin = fenk::Coin::from_bytes(input);
  if (!coin.ok()) return 0;
  const fenk::Bytes again = coin->to_bytes();
  if (again.size() != size) std::abort();
  for (size_t i = 0; i < size; ++i) {
    const bool flag = i == 4;
    if (flag ? (again[i] != (data[i] != 0 ? 1 : 0)) : again[i] != data[i]) std::abort();
  }
  const fenk::DecodeResult<fenk::Coin> back = fenk::Coin::from_bytes(again);
  if (!back.ok() || !(*back == *coin) || back->to_bytes() != again) std::abort();
  return 0;
}
