// The node's view of the wallet's balances: the tip height read under the chain lock decides a
// coinbase's maturity at its boundary.
#include <gtest/gtest.h>

#include <memory>

#include "src/node.h"
#include "tests/chain/chain_fixture.h"
#include "tests/wallet/wallet_fixture.h"

namespace fenk {
namespace {

TEST(NodeWalletBalances, ReadsTheTipThenTheWallet) {
  testing_chain::ChainBuilder builder;
  builder.use_fixture();  // tip at height 101
  testing::MemoryWallet m(Params::regtest());
  const auto coinbase = [&](uint32_t height, Amount value) {
    Transaction cb;
    cb.version = 1;
    cb.inputs.push_back(TxIn{OutPoint::null()});
    cb.witnesses.resize(1);
    cb.outputs.push_back(m.to_key(3, value));
    cb.lock_time = height;
    ASSERT_TRUE(m.wallet.scan_transaction(cb, height, 1000));
  };
  coinbase(2, 1'000);  // 100 confirmations at tip 101
  coinbase(3, 2'000);  // 99
  Transaction received;
  received.version = 1;
  received.inputs.push_back(TxIn{OutPoint{Hash256{}, 7}});
  received.witnesses.resize(1);
  received.outputs.push_back(m.to_key(4, 40'000));
  ASSERT_TRUE(m.wallet.scan_transaction(received, std::nullopt, 1000));

  NodeParts parts;
  parts.params = Params::regtest();
  parts.chain = builder.open();
  ASSERT_TRUE(parts.chain);
  parts.wallet = std::make_unique<Wallet>(std::move(m.wallet));
  auto node = std::make_shared<Node>(std::move(parts));
  EXPECT_EQ(node->wallet_balances(), (Balances{1'000, 40'000, 2'000}));

  NodeParts without;
  without.params = Params::regtest();
  without.chain = builder.open();
  ASSERT_TRUE(without.chain);
  EXPECT_EQ(std::make_shared<Node>(std::move(without))->wallet_balances(), Balances{});
}

}  // namespace
}  // namespace fenk
