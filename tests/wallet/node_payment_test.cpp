// Payments made and sent by the node: the chain and wallet brought up to date first, refusals as
// their texts, a payment accepted by the pool and recorded, a pool refusal leaving the wallet as it
// was, and a wallet that cannot be saved reported as a storage failure once both locks are free.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/node.h"
#include "tests/chain/chain_fixture.h"
#include "tests/wallet/payment_fixture.h"
#include "tests/wallet/vectors.h"
#include "tests/wallet/wallet_fixture.h"

namespace fenk {
namespace {

using testing::foreign_address;
using testing_chain::ChainBuilder;

constexpr Amount kKey0 = 1'000'000'000;  // the funding block's output to key 0
constexpr Amount kKey5 = 300'000;        // ... and to key 5

// A regtest node whose chain (the 101-block fixture) has one more block paying the wallet's keys 0
// and 5; the wallet has not seen it yet. Lines to standard error are caught.
struct PayingNode {
  ChainBuilder builder;
  testing::MemoryWallet wallet{Params::regtest(), testing::paying_record()};  // its files outlive the node
  std::vector<std::string> errors;
  std::function<void()> on_error;  // runs inside the error sink, before the line is kept
  std::shared_ptr<Node> node;

  explicit PayingNode(size_t extra_blocks = 0) {
    builder.use_fixture();
    auto chain = builder.open();
    EXPECT_TRUE(chain);
    auto first = chain->read_block(chain->active().at(1));
    EXPECT_TRUE(first.ok() && *first);
    const Transaction funding = ChainBuilder::spend_unsigned(
        {OutPoint{(*first)->transactions[0].txid(), 0}}, {wallet.to_key(0, kKey0), wallet.to_key(5, kKey5)});
    ChainBuilder::submit_all(*chain, {builder.make_block(*chain, chain->tip_hash(), {funding})});
    ChainBuilder::submit_all(*chain, builder.blocks_on(*chain, chain->tip_hash()).take(extra_blocks));

    NodeParts parts;
    parts.params = Params::regtest();
    parts.chain = std::move(chain);
    parts.wallet = std::make_unique<Wallet>(std::move(wallet.wallet));
    parts.generate = true;
    node = std::make_shared<Node>(std::move(parts));
    node->network.error_sink = [this](std::string_view line) {
      if (on_error) on_error();
      errors.emplace_back(line);
    };
  }

  Result<Payment, std::string> create(Amount amount, std::optional<std::string_view> passphrase = std::nullopt) {
    return node->create_payment(foreign_address("rfenk"), amount, " \trent\n", passphrase);
  }
  Data record() { return node->wallet.lock()->record; }
};

TEST(NodePayment, MadeSentRecordedAndItsChangeSpentAtOnce) {
  PayingNode n;
  auto payment = n.create(100'000'000);
  ASSERT_TRUE(payment.ok()) << payment.error();
  EXPECT_EQ(payment->note, "rent");
  ASSERT_EQ(payment->tx.inputs.size(), 1u);
  EXPECT_EQ(n.node->wallet_balances().balance, kKey0 + kKey5);

  auto sent = n.node->send_payment(*payment);
  ASSERT_TRUE(sent.ok()) << sent.error();
  EXPECT_EQ(*sent, payment->tx.txid());
  EXPECT_TRUE(n.node->chain.lock()->mempool.contains(*sent));
  for (const Data& d : {n.record(), n.wallet.saved()}) {
    const auto it = d.txs.find(sent->to_hex());
    ASSERT_NE(it, d.txs.end());
    EXPECT_EQ(it->second.fee, payment->fee);
    EXPECT_EQ(it->second.note, "rent");
    EXPECT_FALSE(it->second.height);
  }
  EXPECT_EQ(n.node->wallet_balances().balance, kKey0 + kKey5 - 100'000'000 - payment->fee);

  // The unconfirmed change is the largest coin now and pays the next one.
  auto next = n.create(200'000'000);
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_EQ(next->tx.inputs.at(0).prevout.txid, *sent);
  ASSERT_TRUE(n.node->send_payment(*next).ok());
  EXPECT_EQ(n.node->chain.lock()->mempool.count(), 2u);
  EXPECT_TRUE(n.errors.empty());
  EXPECT_FALSE(n.node->last_error());
  EXPECT_TRUE(n.node->miner.enabled.load());
}

TEST(NodePayment, RefusalsBeforeSigning) {
  const std::string not_enough =
      "Not enough Fenk available. You have 10.003 FENK and this needs 1,000.00 plus a 0.00029252 fee.";
  const auto& sealed = testing::wallet_vectors().sealed.at(0);
  struct Case {
    const char* name;
    Amount amount;
    std::optional<std::string_view> passphrase;
    bool seal;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"not enough", 100'000'000'000, std::nullopt, false, not_enough},
      {"below the smallest payment", 9'999, std::nullopt, false, "The smallest payment is 0.0001 FENK."},
      {"locked", 100'000'000, std::nullopt, true, "The wallet is locked. Enter your passphrase."},
      {"wrong passphrase", 100'000'000, "not it", true, "Wrong passphrase."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PayingNode n;
    if (c.seal) {
      n.node->wallet.lock()->record.seed =
          StoredSeed{StoredSeed::Encrypted{sealed.salt, sealed.nonce, sealed.data, sealed.mem_kib, sealed.passes}};
    }
    auto r = n.create(c.amount, c.passphrase);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    // The catch-up happened all the same.
    EXPECT_EQ(n.node->wallet_balances().balance, kKey0 + kKey5);
  }
}

TEST(NodePayment, TheChainAndTheWalletMustBeUpToDate) {
  {
    PayingNode n;
    // Three headers ahead whose blocks have not come, and block data just stored: still downloading.
    ChainBuilder::extend(*n.node->chain.lock(), 3);
    auto r = n.create(100'000'000);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Still downloading the block chain. Try again when it has finished.");
  }
  {
    // 503 blocks for a wallet that has seen none: 500 are read, then it gives up for now.
    PayingNode n(400);
    auto r = n.create(100'000'000);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Still reading the block chain for your Fenk. Try again in a moment.");
    auto again = n.create(100'000'000);
    EXPECT_TRUE(again.ok()) << again.error();
  }
}

// A payment the pool refuses leaves the wallet as it was: sent twice, and spending a coin that a
// payment sent since has spent.
TEST(NodePayment, APoolRefusalIsNotSentAndLeavesTheWallet) {
  PayingNode n;
  auto first = n.create(100'000'000);
  ASSERT_TRUE(first.ok()) << first.error();
  auto rival = n.create(50'000'000);  // the same coin: the first was not recorded
  ASSERT_TRUE(rival.ok()) << rival.error();
  ASSERT_EQ(rival->tx.inputs.at(0).prevout, first->tx.inputs.at(0).prevout);
  ASSERT_TRUE(n.node->send_payment(*first).ok());

  const Data before = n.record();
  const Data saved = n.wallet.saved();
  auto again = n.node->send_payment(*first);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "Payment not sent: already known");
  auto spent = n.node->send_payment(*rival);
  ASSERT_FALSE(spent.ok());
  auto expected = n.node->chain.lock()->accept_to_mempool(rival->tx);
  ASSERT_FALSE(expected.ok());
  EXPECT_EQ(spent.error(), "Payment not sent: " + expected.error().to_string());
  EXPECT_EQ(n.record(), before);
  EXPECT_EQ(n.wallet.saved(), saved);
  EXPECT_EQ(n.node->chain.lock()->mempool.count(), 1u);
  EXPECT_TRUE(n.errors.empty());
}

// The payment is in the pool when the wallet cannot be saved: the txid comes back, and the save's
// own text is reported as a storage failure with neither lock held.
TEST(NodePayment, AFailedSaveIsAStorageFailureReportedWithNoLockHeld) {
  PayingNode n;
  auto payment = n.create(100'000'000);
  ASSERT_TRUE(payment.ok()) << payment.error();
  n.wallet.files.fail_call = testing::MemoryFiles::Call::Rename;
  n.wallet.files.fail_text = "The disk is full";

  // Another thread takes both locks while the failure is being reported; it waits for the caller
  // to let go of them otherwise, and the test sees it did not get them in time.
  std::optional<bool> locks_free;
  std::thread taker;
  std::mutex mutex;
  std::condition_variable taken;
  bool got = false;
  n.on_error = [&] {
    taker = std::thread([&] {
      auto c = n.node->chain.lock();
      auto w = n.node->wallet.lock();
      std::lock_guard lock(mutex);
      got = true;
      taken.notify_all();
    });
    std::unique_lock lock(mutex);
    locks_free = taken.wait_for(lock, std::chrono::seconds(30), [&] { return got; });
  };
  auto sent = n.node->send_payment(*payment);
  if (taker.joinable()) taker.join();
  ASSERT_TRUE(sent.ok()) << sent.error();
  EXPECT_EQ(*sent, payment->tx.txid());
  EXPECT_EQ(locks_free, std::optional<bool>(true));

  const std::string text = "Cannot save wallet: The disk is full";
  EXPECT_EQ(n.errors, std::vector<std::string>{"storage failure: " + text + "\n"});
  EXPECT_EQ(n.node->last_error(), "Storage problem: " + text + ". Check that the disk is not full, then restart.");
  EXPECT_FALSE(n.node->miner.enabled.load());
  EXPECT_TRUE(n.node->chain.lock()->mempool.contains(*sent));
  // Recorded in memory, to be saved later; not in the file.
  EXPECT_TRUE(n.record().txs.contains(sent->to_hex()));
  EXPECT_TRUE(n.node->wallet.lock()->dirty);
  EXPECT_FALSE(n.wallet.saved().txs.contains(sent->to_hex()));
}

}  // namespace
}  // namespace fenk
