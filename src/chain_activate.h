// What block acceptance and chain activation share: a block with the ids of its transactions, computed
// once on the worker pool, and the merkle root taken from those ids.
#pragma once

#include <vector>

#include "src/chain.h"
#include "src/lib/worker_pool.h"
#include "src/types.h"

namespace fenk::chain {

// A decoded block with txids[i] and wtxids[i] of its transaction i.
struct PreparedBlock {
  Hash256 hash;
  Block block;
  std::vector<Hash256> txids;
  std::vector<Hash256> wtxids;
};

// Hashes every transaction of `block` on `pool`, one item per transaction.
PreparedBlock prepare_block(const Hash256& hash, Block block, WorkerPool& pool);
// The merkle root of the block's transactions from the prepared ids; the null hash for none.
Hash256 merkle_root(const PreparedBlock& block);

}  // namespace fenk::chain
