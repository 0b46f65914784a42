// The node's intake of blocks, headers and transactions, and relay to the registered peers. Peers
// here are registry entries without sockets: what the node sends them waits in their queues.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "src/net.h"
#include "src/node.h"
#include "tests/chain/signing_fixture.h"
#include "tests/net/node_fixture.h"

namespace fenk {
namespace {

using testing_chain::pay_to_key;
using testing_chain::sign_inputs;
using testing_net::add_fake_peer;
using testing_net::drain;
using testing_net::NodeOptions;
using testing_net::PowBlocks;
using testing_net::TestNode;

size_t count_of(const std::vector<net::Message>& messages, std::string_view command) {
  size_t n = 0;
  for (const auto& m : messages) n += m.command == command ? 1 : 0;
  return n;
}

// True only when the DATA status bit is set, so an entry known by its header alone gives false, as
// does an unknown hash. The chain lock is held until the return because the entry pointer refers
// into the locked chain.
bool has_data(TestNode& t, const Hash256& hash) {
  auto chain = t.node->chain.lock();
  const HeaderEntry* e = chain->header_entry(hash);
  return e != nullptr && (e->status & header_status::DATA) != 0;
}

bool indexed(TestNode& t, const Hash256& hash) { return t.node->chain.lock()->header_entry(hash) != nullptr; }

// Only the second block is ever submitted, so its parent is missing both as a block and as a
// header. Even with the flag set to true, the refusal must leave neither hash in the header index.
TEST(Intake, UnknownParentStoresNothing) {
  TestNode t;
  PowBlocks maker = testing_net::blocks_on_genesis(t);
  const Block first = maker.next();
  const Block second = maker.next();
  auto r = t.node->submit_block(second, true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ChainError::Kind::UnknownParent);
  EXPECT_FALSE(indexed(t, second.header.block_hash()));
  EXPECT_FALSE(indexed(t, first.header.block_hash()));
}

TEST(Intake, UnrequestedWeakerBranchIsRefusedButItsHeaderStays) {
  TestNode t;
  PowBlocks main_line = testing_net::blocks_on_genesis(t);
  // Copied before any block is made, so its first block also builds on genesis. Copying after
  // take(2) would extend the main line instead of forking from it.
  PowBlocks side = main_line;
  for (const Block& b : main_line.take(2)) ASSERT_TRUE(t.node->submit_block(b, true).ok());
  const Block weak = side.next();
  // One block against two on the main line, and the false flag marks it as unrequested. The same
  // block with true is accepted below, so the flag alone decides the refusal. The header is kept
  // in both cases, and the tip does not move.
  auto r = t.node->submit_block(weak, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), ChainError::rejected("unrequested block on a weaker branch"));
  EXPECT_TRUE(indexed(t, weak.header.block_hash()));
  EXPECT_FALSE(has_data(t, weak.header.block_hash()));
  ASSERT_TRUE(t.node->submit_block(weak, true).ok());
  EXPECT_TRUE(has_data(t, weak.header.block_hash()));
  EXPECT_EQ(t.tip(), main_line.last_hash());
}

TEST(Intake, NewTipRaisesTheJobCounterOnceAndIsAnnouncedSideBranchIsNot) {
  TestNode t;
  auto ready = add_fake_peer(*t.node, "203.0.113.7:1", true, true);
  auto other = add_fake_peer(*t.node, "203.0.113.8:1", false, true);
  auto halfway = add_fake_peer(*t.node, "203.0.113.9:1", true, false);
  PowBlocks main_line = testing_net::blocks_on_genesis(t);
  PowBlocks side = main_line;
  // Later checks are relative to this reading, so the test does not depend on what start-up did to
  // the counter.
  const uint64_t jobs = t.node->miner.job_counter.load();
  const Block tip = main_line.next();
  ASSERT_TRUE(t.node->submit_block(tip, true).ok());
  EXPECT_EQ(t.node->miner.job_counter.load(), jobs + 1);
  EXPECT_TRUE(t.node->miner.new_tip.load());
  // Draining also empties both queues, which lets the later check on `ready` see only what the
  // side block caused.
  for (const auto& peer : {ready, other}) {
    const auto got = drain(*t.node, *peer);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].command, "headers");
    EXPECT_EQ(net::decode_headers(got[0].payload).value(), std::vector<BlockHeader>{tip.header});
  }
  EXPECT_TRUE(drain(*t.node, *halfway).empty());

  // The first block left the flag true. It is cleared by hand so that a false reading after the
  // side block proves that block did not raise it.
  t.node->miner.new_tip = false;
  ASSERT_TRUE(t.node->submit_block(side.next(), true).ok());  // equal work: stays a side branch
  EXPECT_EQ(t.node->miner.job_counter.load(), jobs + 1);
  EXPECT_FALSE(t.node->miner.new_tip.load());
  EXPECT_TRUE(drain(*t.node, *ready).empty());
  EXPECT_EQ(t.tip(), tip.header.block_hash());
}

TEST(Intake, HeadersInBatchesOfOneThenThirtyTwoStopAtTheFirstFailure) {
  TestNode t;
  PowBlocks maker = testing_net::blocks_on_genesis(t);
  std::vector<BlockHeader> headers;
  // The 40th header, index 39, is the one built without enough work. The headers after it still
  // link to it in sequence.
  for (int i = 1; i <= 65; ++i) headers.push_back(maker.next_header(i != 40));
  auto r = t.node->accept_headers(headers);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), ChainError::invalid("insufficient proof of work"));
  // The first batch holds index 0, the second indices 1 to 32, the third 33 to 64. Index 39 fails
  // the third batch as a whole, so the good headers 33 to 38 are not stored either, and exactly
  // the indices below 33 are found.
  for (size_t i = 0; i < headers.size(); ++i) {
    EXPECT_EQ(indexed(t, headers[i].block_hash()), i < 33) << i;
  }
  // A list of known headers succeeds and changes nothing.
  const std::vector<BlockHeader> known(headers.begin(), headers.begin() + 33);
  EXPECT_TRUE(t.node->accept_headers(known).ok());
  // Genesis plus the 33 accepted headers.
  EXPECT_EQ(t.node->chain.lock()->best_headers().size(), 34u);
}

TEST(Intake, StorageFailureLineMinerOffAndLastError) {
  TestNode t;
  // Switched on first, so that finding it off afterwards shows the failure report did it.
  t.node->miner.enabled = true;
  t.node->report_storage_failure("disk on fire");
  EXPECT_EQ(t.lines->take(), std::vector<std::string>{"storage failure: disk on fire\n"});
  EXPECT_FALSE(t.node->miner.enabled.load());
  EXPECT_EQ(t.node->last_error(),
            std::optional<std::string>("Storage problem: disk on fire. Check that the disk is not full, then restart."));
}

// Activation commits a step, then meets a failing block: the moved tip still reaches the miner and
// the peers, whatever the result says.
TEST(Intake, TipMovedBeforeAFailingDescendantIsAnnounced) {
  TestNode t;
  auto peer = add_fake_peer(*t.node, "203.0.113.7:1", true, true);
  PowBlocks maker = testing_net::blocks_on_genesis(t);
  const Block first = maker.next();
  // Its coinbase claims one unit too many: found only while connecting, after `first` became the tip.
  const Block bad = maker.next({}, true, 1);
  // With both headers indexed first, the later block can be stored while its parent's data is
  // still missing. Without this step it would be refused with UnknownParent.
  ASSERT_TRUE(t.node->accept_headers({first.header, bad.header}).ok());
  ASSERT_TRUE(t.node->submit_block(bad, true).ok());  // stored, waiting for its parent
  const uint64_t jobs = t.node->miner.job_counter.load();
  auto r = t.node->submit_block(first, true);
  // Either result is accepted here, but an error must be of kind Invalid. What is fixed is the
  // outcome: the tip rests on `first`, and the miner and the peer hear of it once.
  const bool failed = !r.ok();
  if (failed) {
    EXPECT_EQ(r.error().kind(), ChainError::Kind::Invalid);
  }
  EXPECT_EQ(t.tip(), first.header.block_hash());
  EXPECT_EQ(t.node->miner.job_counter.load(), jobs + 1);
  EXPECT_TRUE(t.node->miner.new_tip.load());
  const auto got = drain(*t.node, *peer);
  // Messages of other kinds are tolerated, but the headers message has to be first in the queue,
  // since the next line decodes got[0].
  ASSERT_EQ(count_of(got, "headers"), 1u);
  EXPECT_EQ(net::decode_headers(got[0].payload).value(), std::vector<BlockHeader>{first.header});
}

// Activation commits a first step of 16 blocks, then the 17th reads a damaged coin: the error comes
// back, yet the tip it left behind reaches the miner and the peers.
TEST(Intake, TipMovedBeforeAStorageFailureIsAnnouncedAndTheErrorReturned) {
  TestNode t;
  auto peer = add_fake_peer(*t.node, "203.0.113.7:1", true, true);
  const OutPoint damaged = testing_net::damaged_coin(t, 1);
  PowBlocks maker = testing_net::blocks_on_genesis(t);
  std::vector<Block> blocks = maker.take(16);
  // The 17th block, index 16, spends the damaged coin, so it falls just outside the first step of
  // 16, which covers indices 0 to 15.
  blocks.push_back(maker.next({testing_net::signed_spend(t.node->params.genesis_hash, damaged)}));
  std::vector<BlockHeader> headers;
  for (const Block& b : blocks) headers.push_back(b.header);
  ASSERT_TRUE(t.node->accept_headers(headers).ok());
  // Starts at 1 to hold back blocks[0]. The other sixteen are stored but cannot connect, so
  // submitting the missing one sets off the whole run in a single call.
  for (size_t i = 1; i < blocks.size(); ++i) ASSERT_TRUE(t.node->submit_block(blocks[i], true).ok()) << i;
  ASSERT_EQ(t.tip(), t.node->params.genesis_hash);  // all waiting for the first
  const uint64_t jobs = t.node->miner.job_counter.load();
  t.node->miner.new_tip = false;

  auto r = t.node->submit_block(blocks[0], true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ChainError::Kind::Storage);
  EXPECT_EQ(r.error().message(), testing_net::kDamagedRow);
  EXPECT_EQ(t.tip(), blocks[15].header.block_hash());
  // Up by one, not by sixteen: the step is reported once, with its last block as the new tip. The
  // peer likewise gets one message holding only the header of blocks[15].
  EXPECT_EQ(t.node->miner.job_counter.load(), jobs + 1);
  EXPECT_TRUE(t.node->miner.new_tip.load());
  const auto got = drain(*t.node, *peer);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].command, "headers");
  EXPECT_EQ(net::decode_headers(got[0].payload).value(), std::vector<BlockHeader>{blocks[15].header});
}

// 101 blocks, the first two paying test keys 0 and 1, so their coinbases can be spent.
class WalletIntake : public ::testing::Test {
 protected:
  void SetUp() override {
    PowBlocks maker = testing_net::blocks_on_genesis(t);
    for (uint32_t i = 0; i < 101; ++i) {
      const Block b = i < 2 ? maker.next({}, true, 0, pay_to_key(0, i)) : maker.next();
      ASSERT_TRUE(t.node->submit_block(b, true).ok());
      if (i < 2) coinbases.push_back(b.transactions[0]);
    }
  }

  // Reads the raw bytes, so any changed byte shows up in a comparison. A file that cannot be
  // opened reads as an empty string.
  std::string wallet_file() {
    std::ifstream in(t.dir / "wallet.dat", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Spends coinbase `key` to `to`, leaving a fee.
  Transaction spend(uint32_t key, TxOut to) {
    // Only keys 0 and 1 have a coinbase here; at() throws for any other.
    const Transaction& coinbase = coinbases.at(key);
    Transaction tx;
    tx.version = 1;
    tx.inputs.push_back(TxIn{OutPoint{coinbase.txid(), 0}, TxIn::kSequenceFinal});
    // Overwrites whatever value the caller put in `to`, which is why callers pass 0. The
    // difference of 1,000,000 is the fee.
    to.value = coinbase.outputs[0].value - 1'000'000;
    tx.outputs.push_back(std::move(to));
    const std::vector<TxOut> spent = {coinbase.outputs[0]};
    const std::vector<uint32_t> keys = {key};
    // Signing comes last, once the inputs and outputs are final. `spent` and `keys` each hold one
    // entry, matching the single input.
    sign_inputs(tx, t.node->params.genesis_hash, spent, keys);
    return tx;
  }

  TestNode t{NodeOptions{true, {}, false}};
  // The position is the test key's number: coinbases[0] pays key 0, coinbases[1] pays key 1.
  std::vector<Transaction> coinbases;
};

TEST_F(WalletIntake, WalletTransactionIsSavedBeforeItIsRelayedOthersAreNotSaved) {
  auto peer = add_fake_peer(*t.node, "203.0.113.7:1", true, true);
  Program mine{};
  {
    // The inner scope drops the wallet lock before submit_transaction runs, which has to update
    // the wallet itself.
    auto w = t.node->wallet.lock();
    mine = wallet::program_at(w->record.programs, 0);
  }
  const std::string before = wallet_file();
  // Moves coinbase 1 to test key 2, neither of which belongs to the wallet. It is still relayed,
  // but the wallet file must stay byte for byte the same.
  const Transaction foreign = spend(1, pay_to_key(0, 2));
  auto r = t.node->submit_transaction(foreign);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(wallet_file(), before);
  EXPECT_EQ(count_of(drain(*t.node, *peer), "inv"), 1u);

  const Transaction paying = spend(0, TxOut{0, 0, Bytes(mine.begin(), mine.end())});
  r = t.node->submit_transaction(paying);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(*r, paying.txid());
  EXPECT_NE(wallet_file(), before);
  // Together with the changed file, this shows no wallet change is left unsaved when the call
  // returns.
  EXPECT_FALSE(t.node->wallet.lock()->dirty);
  const auto got = drain(*t.node, *peer);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(net::decode_inv(got[0].payload).value(), (std::vector<InvItem>{{InvItem::kTx, paying.txid()}}));

  // Refused by the pool: no wallet change, no relay.
  auto again = t.node->submit_transaction(paying);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(drain(*t.node, *peer).empty());
}

TEST(Relay, OncePerPeerUnlessForcedAndNeverBeforeTheHandshake) {
  TestNode t;
  auto a = add_fake_peer(*t.node, "203.0.113.7:1", true, true);
  auto b = add_fake_peer(*t.node, "203.0.113.8:1", false, true);
  auto halfway = add_fake_peer(*t.node, "203.0.113.9:1", true, false);
  Hash256 txid;
  txid.bytes[0] = 9;
  b->mark_known(Hash256{});  // b knows another txid only
  a->mark_known(txid);       // a announced it itself
  net::relay_tx(*t.node, txid, false);
  EXPECT_TRUE(drain(*t.node, *a).empty());
  EXPECT_EQ(drain(*t.node, *b).size(), 1u);
  // The first relay recorded the txid for b, so the repeat sends nothing. Forcing ignores that
  // record for both a and b, but still does not reach `halfway`.
  net::relay_tx(*t.node, txid, false);
  EXPECT_TRUE(drain(*t.node, *b).empty());
  net::relay_tx(*t.node, txid, true);
  EXPECT_EQ(drain(*t.node, *a).size(), 1u);
  EXPECT_EQ(drain(*t.node, *b).size(), 1u);
  EXPECT_TRUE(drain(*t.node, *halfway).empty());
}

TEST(Relay, KnownSetIsEmptiedPastTwentyThousand) {
  Peer peer(1, testing_net::addr("203.0.113.7:1"), false, 0, nullptr);
  Hash256 h;
  // Runs 20,001 times with distinct hashes, the counter being spread over the first four bytes,
  // low byte first: 258 gives 2, 1, 0, 0. Each is new, so each call returns true.
  for (uint32_t i = 0; i <= 20'000; ++i) {
    for (int k = 0; k < 4; ++k) h.bytes[k] = static_cast<uint8_t>(i >> (8 * k));
    EXPECT_TRUE(peer.mark_known(h));
  }
  EXPECT_EQ(peer.state.known_inventory.size(), 20'001u);
  // The set may hold 20,001 entries; the clearing happens on the next insertion, which then leaves
  // only its own hash. Changing byte 31, untouched by the loop, makes this hash a new one.
  h.bytes[31] = 1;
  EXPECT_TRUE(peer.mark_known(h));
  EXPECT_EQ(peer.state.known_inventory.size(), 1u);
}

TEST(Relay, TipAnnouncedOnlyWhenSyncedAndThenRejectsAreForgotten) {
  TestNode t;
  auto peer = add_fake_peer(*t.node, "203.0.113.7:1", true, true);
  Hash256 rejected;
  rejected.bytes[0] = 5;
  t.node->network.recent_rejects.insert(rejected);
  {
    // Best header far above the tip, block data arrived just now: not synced.
    PowBlocks maker = testing_net::blocks_on_genesis(t);
    std::vector<BlockHeader> headers;
    for (int i = 0; i < 5; ++i) headers.push_back(maker.next_header());
    ASSERT_TRUE(t.node->accept_headers(headers).ok());
  }
  net::announce_tip(*t.node);
  EXPECT_TRUE(drain(*t.node, *peer).empty());
  EXPECT_EQ(t.node->network.recent_rejects.size(), 1u);
  // Only the clock changes between the two calls. The five headers still have no blocks, yet after
  // 181 seconds without block data the node counts as synced and announces its tip, which is still
  // genesis.
  t.clock->advance_nanos(181 * net::kNanosPerSecond);
  net::announce_tip(*t.node);
  const auto got = drain(*t.node, *peer);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(net::decode_headers(got[0].payload).value(),
            std::vector<BlockHeader>{t.node->params.genesis.header});
  EXPECT_TRUE(t.node->network.recent_rejects.empty());
}

TEST(Relay, SendInvChunks) {
  TestNode t;
  auto peer = add_fake_peer(*t.node, "203.0.113.7:1", true, true);
  // Covers the edges of the 1000 limit: an empty list sends no message, and exactly 1000 sends one
  // with no empty message after it.
  const struct {
    size_t count;
    std::vector<size_t> sizes;
  } cases[] = {{0, {}}, {1001, {1000, 1}}, {2500, {1000, 1000, 500}}, {1000, {1000}}};
  for (const auto& c : cases) {
    std::vector<Hash256> txids(c.count);
    for (size_t i = 0; i < c.count; ++i) {
      txids[i].bytes[0] = static_cast<uint8_t>(i);
      txids[i].bytes[1] = static_cast<uint8_t>(i >> 8);
    }
    // Hashes repeat from case to case and are expected again each time, so send_inv does not skip
    // what this peer was already sent.
    net::send_inv(*t.node, *peer, txids, 1000);
    std::vector<size_t> sizes;
    // Runs on across messages, so order is checked over chunk borders too: with 1001 hashes, the
    // lone item of the second message must equal txids[1000].
    size_t at = 0;
    for (const auto& m : drain(*t.node, *peer)) {
      EXPECT_EQ(m.command, "inv");
      const auto items = net::decode_inv(m.payload).value();
      sizes.push_back(items.size());
      for (const auto& item : items) {
        EXPECT_EQ(item.type, InvItem::kTx);
        EXPECT_EQ(item.hash, txids[at++]);
      }
    }
    EXPECT_EQ(sizes, c.sizes) << c.count;
  }
}

}  // namespace
}  // namespace fenk
