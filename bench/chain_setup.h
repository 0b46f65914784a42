// What the chain-based benchmarks share beside the support header: a regtest chain opened in the
// benchmark folder, and a maker of valid regtest blocks one after another. Stops the benchmark
// program on any failure.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_support.h"
#include "src/chain.h"
#include "src/crypto.h"
#include "src/lib/worker_pool.h"
#include "src/params.h"
#include "src/platform/clock.h"
#include "src/pow.h"

namespace bench {

// A regtest chain at `path` whose clock stands far past any block the maker dates.
inline std::unique_ptr<fenk::Chain> open_chain(const std::filesystem::path& path, fenk::WorkerPool* workers,
                                               std::shared_ptr<fenk::CommitLog> log = {}) {
  const fenk::Params p = fenk::Params::regtest();
  fenk::ChainOptions options;
  options.clock = std::make_shared<FixedClock>(p.genesis.header.time + 100'000'000'000ull);
  options.workers = workers;
  options.commit_log = std::move(log);
  auto chain = fenk::Chain::open(p, path, std::move(options));
  if (!chain.ok()) fail("open: " + chain.error());
  return std::move(chain).value();
}

// Blocks one after another, 600 s apart: a coinbase paying the subsidy and fees to `payout` (by
// default an output of version 1 that anyone may spend), then the given transactions.
class Maker {
 public:
  Maker(const fenk::Params& p, const fenk::HeaderEntry& parent, const fenk::Hash256& parent_hash)
      : params_(p), prev_(parent_hash), time_(parent.header.time), anchor_(parent.anchor_time), height_(parent.height) {}

  fenk::Block next(std::vector<fenk::Transaction> txs, fenk::Amount fees, fenk::TxOut payout = {0, 1, {}}) {
    using namespace fenk;
    ++height_;
    Transaction cb;
    cb.version = 1;
    cb.lock_time = height_;
    cb.inputs.push_back(TxIn{OutPoint::null(), TxIn::kSequenceFinal});
    cb.witnesses.push_back(Witness{{}, Bytes(10, static_cast<uint8_t>(height_))});
    payout.value = params_.block_subsidy(height_) + fees;
    cb.outputs.push_back(std::move(payout));
    Block b;
    b.transactions.push_back(std::move(cb));
    for (Transaction& tx : txs) b.transactions.push_back(std::move(tx));
    b.header.version = 0x2000'0000;
    b.header.prev = prev_;
    b.header.merkle_root = types::merkle_root(b.transactions);
    b.header.time = time_ + 600;
    b.header.bits = pow::next_bits(params_, time_, anchor_, height_ - 1);
    if (height_ == 1) anchor_ = b.header.time;
    time_ = b.header.time;
    prev_ = b.header.block_hash();
    return b;
  }
  fenk::BlockHeader next_header() { return next({}, 0).header; }

 private:
  const fenk::Params& params_;
  fenk::Hash256 prev_;
  uint64_t time_;
  uint64_t anchor_;
  uint32_t height_;
};

// Accepts the block's header, then the block; the tip moves to it.
inline void submit(fenk::Chain& chain, const fenk::Block& block) {
  if (auto h = chain.accept_headers({block.header}); !h.ok()) fail("headers: " + h.error().to_string());
  if (auto r = chain.process_block(block); !r.ok()) fail("block: " + r.error().to_string());
}

// Appends to every input of `tx` the witness of key_of(i), signed as the wallet signs a payment's
// input against `spent` (the outputs the inputs spend, in order) under `chain_id`.
template <class KeyOf>
void sign_inputs(fenk::Transaction& tx, const fenk::Hash256& chain_id, const std::vector<fenk::TxOut>& spent,
                 KeyOf key_of) {
  const fenk::Hash256 base = tx.sighash_base(chain_id, spent);
  for (size_t i = 0; i < tx.inputs.size(); ++i) {
    const fenk::KeyPair& kp = key_of(i);
    auto sig = fenk::crypto::sign(kp, fenk::crypto::input_sighash(base, static_cast<uint32_t>(i)),
                                  fenk::crypto::kTxContext);
    if (!sig.ok()) fail(sig.error());
    tx.witnesses.push_back(
        fenk::Witness{fenk::Bytes(kp.public_key().begin(), kp.public_key().end()), std::move(sig).value()});
  }
}

}  // namespace bench
