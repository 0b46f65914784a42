/*
 * Validates transactions and blocks in layers, from shape and sums that need no outside data,
 * through fees against the spent coins, to keys and signatures. Block checking ends by running the
 * single-transaction rules, which later steps lean on: witness and input counts match and output
 * sums are in range. Both this code's per-transaction signature check and chain activation's
 * block-wide one feed single-input checks to one parallel runner, which keeps one error under a
 * mutex. A process-wide atomic counter is the only state held here.
 */
#include "src/chain_checks.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

#include "src/crypto.h"

namespace fenk::chain {
namespace {

std::atomic<uint64_t> g_signature_checks{0};

Err<ChainError> invalid(const char* text) {
  return Err{ChainError::invalid(text)};
}

// Adds `value` to `sum` unless that overflows or passes the money limit.
bool add_amount(Amount& sum, Amount value) {
  // The builtin stores its result even when the answer is false, so a caller must drop `sum` after
  // a refusal, as the callers here do by returning.
  return !__builtin_add_overflow(sum, value, &sum) && sum <= kMaxMoney;
}

bool is_malformed_program(const TxOut& out) {
  // The size test comes first, so back() never meets an empty program. The last byte's low four
  // bits must be zero: 0x30 passes, 0x31 does not.
  return out.version == 0 && (out.program.size() != Address::kProgramSize || (out.program.back() & 0x0F) != 0);
}

size_t block_size(const Block& block) {
  size_t n = BlockHeader::kSize + ser::compact_size_len(block.transactions.size());
  for (const Transaction& tx : block.transactions) n += tx.encoded_size();
  return n;
}

}  // namespace

Result<void, ChainError> check_transaction(const Transaction& tx) {
  if (tx.inputs.empty()) return invalid("malformed transaction");
  if (tx.outputs.empty() || tx.witnesses.size() != tx.inputs.size()) return invalid("malformed transaction");
  Amount sum = 0;
  for (const TxOut& out : tx.outputs) {
    if (!add_amount(sum, out.value)) return invalid("output value out of range");
    if (is_malformed_program(out)) return invalid("malformed output");
  }
  // A coinbase leaves here with its outputs checked; the null and duplicate input rules bind only
  // other transactions.
  if (tx.is_coinbase()) return {};
  std::unordered_set<OutPoint, crypto::KeyedHash> seen;
  seen.reserve(tx.inputs.size());
  for (const TxIn& in : tx.inputs) {
    if (in.prevout.is_null() || !seen.insert(in.prevout).second) return invalid("null or duplicate input");
  }
  return {};
}

Result<void, ChainError> check_block(const Block& block, uint32_t height) {
  if (block_size(block) > kMaxBlockSize) return invalid("block too large");
  if (block.transactions.empty() || !block.transactions.front().is_coinbase()) {
    return invalid("first transaction is not a coinbase");
  }
  for (size_t i = 1; i < block.transactions.size(); ++i) {
    if (block.transactions[i].is_coinbase()) return invalid("more than one coinbase");
  }
  const Transaction& coinbase = block.transactions.front();
  // Here lock_time carries the height: at height 500 it must be exactly 500. Activation does not
  // put a coinbase through is_final.
  if (coinbase.lock_time != height) return invalid("coinbase does not commit to the block height");
  // A coinbase built in memory without its witness has no data to accept.
  if (coinbase.witnesses.empty() || !coinbase.witnesses.front().public_key.empty() ||
      coinbase.witnesses.front().signature.size() > kMaxCoinbaseData) {
    return invalid("malformed coinbase data");
  }
  for (const Transaction& tx : block.transactions) TOLV_TRY(check_transaction(tx));
  return {};
}

Result<Amount, ChainError> check_inputs(std::span<const TxOut> outputs, std::span<const Coin> spent, uint32_t height) {
  Amount in_sum = 0;
  for (const Coin& coin : spent) {
    // A coinbase coin from height 50 is refused at 149 and accepted at 150. Widening to 64 bits
    // keeps the addition from wrapping.
    if (coin.coinbase && uint64_t{height} < uint64_t{coin.height} + kCoinbaseMaturity) {
      return invalid("spends an immature coinbase");
    }
    if (!add_amount(in_sum, coin.output.value)) return invalid("input value out of range");
  }
  Amount out_sum = 0;
  for (const TxOut& out : outputs) {
    if (!add_amount(out_sum, out.value)) return invalid("output value out of range");
  }
  // Compared before subtracting, since an unsigned difference would wrap. Inputs of 50 and outputs
  // of 48 give a fee of 2; equal sums give 0.
  if (in_sum < out_sum) return invalid("spends more than its inputs");
  return in_sum - out_sum;
}

Result<void, ChainError> verify_input(const Hash256& signature_base, uint32_t index, const Witness& witness,
                                      const TxOut& prev) {
  if (prev.version != 0) return {};
  const auto program = crypto::key_program(witness.public_key);
  if (!std::ranges::equal(prev.program, program)) return invalid("public key does not match the coin");
  const Hash256 message = crypto::input_sighash(signature_base, index);
  // Counted after the key matches and before verification, so bad signatures count too, while
  // mismatched keys and other versions do not.
  g_signature_checks.fetch_add(1, std::memory_order_relaxed);
  if (!crypto::verify_signature(witness.public_key, message, witness.signature, crypto::kTxContext)) {
    return invalid("bad signature");
  }
  return {};
}

Result<void, ChainError> verify_signatures(const Hash256& chain_id, const Transaction& tx, std::span<const Coin> spent,
                                           WorkerPool& pool) {
  std::vector<TxOut> prev;
  prev.reserve(spent.size());
  for (const Coin& coin : spent) prev.push_back(coin.output);
  const Hash256 base = tx.sighash_base(chain_id, prev);

  // The smaller count keeps both lookups below in bounds.
  const size_t count = std::min(tx.witnesses.size(), prev.size());
  return run_checks(pool, count, [&](size_t i) {
    return verify_input(base, static_cast<uint32_t>(i), tx.witnesses[i], prev[i]);
  });
}

Result<void, ChainError> run_checks(WorkerPool& pool, size_t count,
                                    const std::function<Result<void, ChainError>(size_t)>& check) {
  std::mutex failure_mutex;
  std::optional<ChainError> failure;
  const bool all_passed = pool.parallel_for(count, [&](size_t i) {
    Result<void, ChainError> r = check(i);
    if (r.ok()) return true;
    // Several workers can fail at once; the first to take the lock sets the error and later ones
    // leave it alone.
    std::lock_guard lock(failure_mutex);
    if (!failure) failure = std::move(r).error();
    return false;
  });
  if (all_passed) return {};
  return Err{std::move(*failure)};
}

void remember_signatures(HashSet& sig_cache, const Hash256& wtxid) {
  // Tested before inserting, so the set can reach 200,001 entries; the next call empties it and
  // leaves one. Forgotten transactions only cost a new signature check when their block connects.
  if (sig_cache.size() > kSigCacheLimit) sig_cache.clear();
  sig_cache.insert(wtxid);
}

uint64_t signature_checks() {
  return g_signature_checks.load(std::memory_order_relaxed);
}

bool is_final(const Transaction& tx, uint32_t height, uint64_t median_time_past) {
  if (tx.lock_time == 0) return true;
  const uint64_t bound = tx.lock_time < kLockTimeThreshold ? height : median_time_past;
  // The bound is strict: lock time 100 is final at height 101, but at height 100 only if the
  // sequences are final.
  if (tx.lock_time < bound) return true;
  return std::all_of(tx.inputs.begin(), tx.inputs.end(),
                     [](const TxIn& in) { return in.sequence == TxIn::kSequenceFinal; });
}

}  // namespace fenk::chain
