// A chain opened from the cached 101-block fixture, with helpers to spend its coinbases and to fund
// test keys through real blocks. Header-only: the pool tests use it too.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "tests/chain/chain_fixture.h"

namespace fenk::testing_chain {

// An output anyone may spend: version 1, empty program, no signature checked.
inline TxOut anyone(Amount value) {
  return TxOut{value, 1, {}};
}

// The headers of `blocks` in one list, then their data last block first, so that the first block links
// them all at once and activation meets them in one go.
inline void deliver_reversed(Chain& chain, const std::vector<Block>& blocks) {
  std::vector<BlockHeader> headers;
  for (const Block& b : blocks) headers.push_back(b.header);
  auto accepted = chain.accept_headers(headers);
  ASSERT_TRUE(accepted.ok()) << accepted.error().to_string();
  for (size_t i = blocks.size(); i-- > 0;) {
    auto r = chain.process_block(blocks[i]);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
  }
}

struct FixtureChain {
  explicit FixtureChain(WorkerPool* workers = nullptr) {
    b.workers = workers;
    b.use_fixture();
    chain = b.open();
  }

  // Output 0 of the coinbase of the active block at `height`.
  OutPoint coinbase_out(uint32_t height) {
    auto block = chain->read_block(chain->active().at(height));
    EXPECT_TRUE(block.ok() && *block);
    return OutPoint{(*block)->transactions[0].txid(), 0};
  }
  // A block on the tip.
  Block next(std::vector<Transaction> txs = {}, uint64_t time = 0) {
    return b.make_block(*chain, chain->tip_hash(), std::move(txs), time);
  }
  // Connects a block spending the coinbase of `coinbase_height` into `count` outputs of `value` paying
  // key `key`; their coins, as the chain holds them.
  std::vector<ChainBuilder::Funded> fund_by_block(uint32_t coinbase_height, size_t count, Amount value, uint32_t key) {
    std::vector<TxOut> outs(count, pay_to_key(value, key));
    const Transaction tx = ChainBuilder::spend_unsigned({coinbase_out(coinbase_height)}, outs);
    ChainBuilder::submit_all(*chain, {next({tx})});
    std::vector<ChainBuilder::Funded> funded;
    const uint32_t height = chain->tip_entry().height;
    for (uint32_t i = 0; i < count; ++i) funded.push_back({OutPoint{tx.txid(), i}, Coin{outs[i], height, false}, key});
    return funded;
  }

  ChainBuilder b;
  std::unique_ptr<Chain> chain;
};

}  // namespace fenk::testing_chain
