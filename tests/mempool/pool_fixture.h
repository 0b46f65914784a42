// Fabricated pool entries: transactions with chosen inputs and output counts, and sizes, fees and
// times set directly (no signatures, no chain).
#pragma once

#include <cstdint>
#include <vector>

#include "src/mempool.h"
#include "src/types.h"

namespace fenk::testing_pool {

// An outpoint of a confirmed transaction that no pool entry creates.
inline OutPoint confirmed(uint32_t n, uint32_t index = 0) {
  OutPoint o;
  o.txid.bytes[0] = 0xC0;
  for (int i = 0; i < 4; ++i) o.txid.bytes[1 + i] = static_cast<uint8_t>(n >> (8 * i));
  o.index = index;
  return o;
}

struct EntrySpec {
  std::vector<OutPoint> inputs;
  size_t outputs = 2;
  uint64_t size = 1000;
  Amount fee = 1000;
  uint64_t time = 0;
};

// Builds entries whose transactions differ by their lock time, so every txid is new.
class EntryMaker {
 public:
  MempoolEntry make(const EntrySpec& spec) {
    MempoolEntry e;
    e.tx.version = 1;
    e.tx.lock_time = serial_++;
    for (const OutPoint& o : spec.inputs) {
      e.tx.inputs.push_back(TxIn{o, TxIn::kSequenceFinal});
      e.tx.witnesses.push_back(Witness{});
    }
    for (size_t i = 0; i < spec.outputs; ++i) e.tx.outputs.push_back(TxOut{10'000 + i, 0, Bytes(28)});
    e.fee = spec.fee;
    e.size = spec.size;
    e.time = spec.time;
    return e;
  }
  // Makes the entry, inserts it and returns its txid.
  Hash256 add(Mempool& pool, const EntrySpec& spec) {
    MempoolEntry e = make(spec);
    const Hash256 txid = e.tx.txid();
    pool.insert(txid, std::move(e));
    return txid;
  }

 private:
  uint32_t serial_ = 0;
};

}  // namespace fenk::testing_pool
