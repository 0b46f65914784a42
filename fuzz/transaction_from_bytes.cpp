// Transaction::from_bytes on arbitrary bytes: a transaction that decodes re-encodes to the very
// same bytes (the encoding is canonical), which decode to the same value.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "src/types.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fenk::ByteSpan input(data, size);
  const fenk::DecodeResult<fenk::Transaction> tx = fenk::Transaction::from_bytes(input);
  if (!tx.ok()) return 0;
  const fenk::Bytes again = tx->to_bytes();
  if (!std::equal(again.begin(), again.end(), input.begin(), input.end())) std::abort();
  const fenk::DecodeResult<fenk::Transaction> back = fenk::Transaction::from_bytes(again);
  if (!back.ok() || !(*back == *tx)) std::abort();
  if (tx->witnesses.size() != tx->inputs.size()) std::abort();
  (void)tx->txid();
  (void)tx->wtxid();
  return 0;
}
