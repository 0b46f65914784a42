// The validity rules a transaction or block meets on its own, the value rules against the coins a
// transaction spends, the signature rules (checked on the worker pool, one item per input) and the
// bound of the signature cache. Every failure is an Invalid ChainError with a fixed text; nothing
// here changes any state but the cache it is handed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "src/chain.h"
#include "src/lib/worker_pool.h"
#include "src/types.h"

namespace fenk::chain {

inline constexpr size_t kMaxBlockSize = 4'000'000;  // bytes of the block's encoding, header included
inline constexpr size_t kMaxCoinbaseData = 100;     // bytes of a coinbase's signature field
inline constexpr uint64_t kCoinbaseMaturity = 100;  // blocks before a coinbase output may be spent
inline constexpr size_t kSigCacheLimit = 200'000;   // the cache is emptied when it holds more
inline constexpr uint32_t kLockTimeThreshold = 500'000'000;  // lock times below: heights; from it on: unix times

// Whether the transaction may stand in a block at `height` whose parent has this median time past:
// its lock time is 0 or below its bound (the height, or the median time for a time lock), or every
// input's sequence is final.
bool is_final(const Transaction& tx, uint32_t height, uint64_t median_time_past);

// The rules of one transaction alone: shape, output values and programs, null or duplicate inputs.
Result<void, ChainError> check_transaction(const Transaction& tx);
// The rules of a block at `height` (its header's height in the index): size, coinbase placement, its
// height commitment and data, then check_transaction of every transaction in order.
Result<void, ChainError> check_block(const Block& block, uint32_t height);

// The fee (input sum minus output sum) of a transaction with these outputs spending `spent` (one coin
// per input, in input order) in a block at `height`; refuses immature coinbase coins and sums out of
// range. Requires: the outputs passed check_transaction.
Result<Amount, ChainError> check_inputs(std::span<const TxOut> outputs, std::span<const Coin> spent, uint32_t height);

// Checks every input's key and signature against the coin it spends (`spent`, in input order) on
// `pool`, with one signature base for the whole transaction; returns once all passed or one failed
// (the first failure stops the inputs not yet begun; which failing input's text is returned is open).
Result<void, ChainError> verify_signatures(const Hash256& chain_id, const Transaction& tx, std::span<const Coin> spent,
                                           WorkerPool& pool);
// Runs check(i) for every i below `count` on `pool`; the first failure stops the items not yet begun and
// is returned (which one, when several fail, is open).
Result<void, ChainError> run_checks(WorkerPool& pool, size_t count,
                                    const std::function<Result<void, ChainError>(size_t)>& check);
// One input: a coin of a version other than 0 passes; else the witness's key must hash to the coin's
// program and its signature must verify over the input's message under crypto::kTxContext.
Result<void, ChainError> verify_input(const Hash256& signature_base, uint32_t index, const Witness& witness,
                                      const TxOut& prev);

// Records a transaction whose signatures were all found valid, emptying the cache first when it
// holds more than kSigCacheLimit wtxids.
void remember_signatures(HashSet& sig_cache, const Hash256& wtxid);

// How many ML-DSA signature verifications verify_input has made in this process (a diagnostic for
// tests that must see a check skipped).
uint64_t signature_checks();

}  // namespace fenk::chain
