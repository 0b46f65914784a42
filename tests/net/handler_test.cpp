// Message handling, one row per case: a regtest node with a real chain, no maintenance loop (so
// nothing it learns is dialled), and a scripted far end over loopback registered as 203.0.113.7.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "src/net.h"
#include "src/node.h"
#include "tests/net/node_fixture.h"

namespace fenk {
namespace {

using testing_net::addr;
using testing_net::damaged_coin;
using testing_net::deadline;
using testing_net::kDamagedRow;
using testing_net::PowBlocks;
using testing_net::ScriptedPeer;
using testing_net::signed_spend;
using testing_net::TestNode;

constexpr const char* kFar = "203.0.113.7:4000";

class HandlerTest : public ::testing::Test {
 protected:
  std::shared_ptr<Node>& node() { return t.node; }
  PeerRef peer() { return testing_net::peer_at(*node(), addr(kFar)); }
  // Whether the node dropped the connection and its threads ended.
  bool dropped() {
    // Waiting for the threads first means that log lines and bans have settled by the time the
    // caller looks at them.
    EXPECT_TRUE(node()->wait_threads(deadline()));
    return far.ended();
  }
  // The node's lines so far, forgotten once taken.
  std::vector<std::string> take_lines() {
    std::lock_guard lock(t.lines->mutex);
    return std::exchange(t.lines->lines, {});
  }
  // Also gives 0 when the peer is no longer registered, so a test that relies on 0 first makes
  // sure, through sync(), that the connection is alive.
  uint32_t score() {
    auto p = peer();
    if (!p) return 0;
    std::lock_guard lock(p->mutex);
    return p->state.misbehaviour;
  }
  // Bans are kept by IP address, so the port of kFar plays no part here.
  bool banned() {
    std::lock_guard lock(node()->network.bans_mutex);
    return node()->network.bans.contains(addr(kFar).ip);
  }
  // Blocks with proof of work on the node's active chain.
  std::vector<Block> grow(size_t count) {
    // The chain lock is released when the lambda returns, so no block is submitted while this
    // thread still holds it.
    PowBlocks maker = [&] {
      auto chain = node()->chain.lock();
      return PowBlocks(*chain, chain->tip_hash());
    }();
    auto blocks = maker.take(count);
    for (const Block& b : blocks) EXPECT_TRUE(node()->submit_block(b, true).ok());
    return blocks;
  }

  // The order matters: members are destroyed in reverse, so the far end goes before the node it is
  // connected to.
  TestNode t;
  ScriptedPeer far;
};

TEST_F(HandlerTest, MessagesOutOfHandshakeOrderEndQuietly) {
  const struct {
    const char* what;
    bool version_first;
    std::string_view command;
  } cases[] = {
      {"ping before version", false, net::kPing},
      {"verack before version", false, net::kVerack},
      {"ping after version, before verack", true, net::kPing},
  };
  for (const auto& c : cases) {
    ScriptedPeer p;
    ASSERT_TRUE(p.connect(node(), kFar));
    // Waiting for the node's "verack" proves that the version was handled, so the ping that
    // follows really arrives between the two handshake steps.
    if (c.version_first) {
      p.send(net::kVersion, testing_net::version_payload(*node(), 77));
      ASSERT_TRUE(p.expect(net::kVerack)) << c.what;
    }
    p.send(c.command, net::encode_nonce(1));
    EXPECT_TRUE(node()->wait_threads(deadline())) << c.what;
    EXPECT_TRUE(p.ended()) << c.what;
  }
  // Quiet means no log line and no ban: a message out of order ends the connection but is not
  // treated as an offence.
  EXPECT_TRUE(t.lines->take().empty());
  EXPECT_TRUE(node()->network.bans.empty());
}

// A version carrying the node's own nonce means that it has dialled itself. The address must then
// leave both the book and the list of manual peers, while a foreign genesis hash merely ends the
// connection.
TEST_F(HandlerTest, ForeignGenesisAndOwnNonceEndQuietly) {
  {
    std::lock_guard lock(node()->network.book_mutex);
    net::add_address(node()->network.addr_book, addr(kFar), 5);
    net::add_address(node()->network.addr_book, addr("192.0.2.1:1"), 5);
  }
  node()->network.add_node(kFar);
  node()->network.add_node("seed.example:4000");
  node()->network.add_node("203.0.113.7");
  ASSERT_TRUE(far.connect(node(), kFar, false));
  far.send(net::kVersion, testing_net::version_payload(*node(), node()->network.local_nonce));
  EXPECT_TRUE(dropped());
  EXPECT_EQ(testing_net::book_of(*node()).count(addr(kFar)), 0u);
  EXPECT_EQ(testing_net::book_of(*node()).size(), 1u);
  EXPECT_EQ(node()->network.manual_peer_list(), (std::vector<std::string>{"seed.example:4000", "203.0.113.7"}));

  ScriptedPeer foreign;
  ASSERT_TRUE(foreign.connect(node(), kFar));
  // A valid version is decoded, one bit of its genesis hash flipped and the result encoded again,
  // so nothing else can be the reason for the refusal.
  VersionMessage v = net::decode_version(testing_net::version_payload(*node(), 5)).value();
  v.genesis_hash.bytes[0] ^= 1;
  foreign.send(net::kVersion, net::encode_version(v));
  EXPECT_TRUE(node()->wait_threads(deadline()));
  EXPECT_TRUE(foreign.ended());
  EXPECT_TRUE(t.lines->take().empty());
}

TEST_F(HandlerTest, VersionFillsThePeerAndTheBook) {
  // Inbound with a port: its listening address, booked on regtest although not routable.
  ASSERT_TRUE(far.connect(node(), kFar));
  // The literal is split after \x01 because a hex escape takes all hex digits that follow, and "b"
  // is one. The control byte and the invalid byte 0xFF must both be gone from the stored user
  // agent, leaving "/ab:1/".
  far.send(net::kVersion, testing_net::version_payload(*node(), 5, 42, 7777, "/a\x01" "b\xff:1/"));
  ASSERT_TRUE(far.expect(net::kVerack));
  far.send(net::kVerack);
  ASSERT_TRUE(far.sync());
  {
    auto p = peer();
    ASSERT_TRUE(p);
    std::lock_guard lock(p->mutex);
    EXPECT_EQ(p->state.start_height, 42u);
    EXPECT_EQ(p->state.user_agent, "/ab:1/");
    // The listening address joins the IP of the connection with the port from the version message,
    // 7777, and not with the connection's own port 4000.
    EXPECT_EQ(p->state.listen_address, addr("203.0.113.7:7777"));
  }
  EXPECT_EQ(testing_net::book_of(*node()).count(addr("203.0.113.7:7777")), 1u);
  EXPECT_EQ(node()->network.connection_count(), 1u);

  // Inbound with port 0: no listening address and no entry.
  ScriptedPeer zero;
  ASSERT_TRUE(zero.connect(node(), "203.0.113.8:1"));
  ASSERT_TRUE(zero.handshake(0, 0));
  ASSERT_TRUE(zero.sync());
  EXPECT_EQ(testing_net::book_of(*node()).size(), 1u);

  // Outbound: the address itself, reached now, its failures forgotten.
  {
    std::lock_guard lock(node()->network.book_mutex);
    // Starts with ok at 0 and nine failures. After the handshake seen and ok hold the current time
    // and fails is 0, while tried keeps its 2.
    node()->network.addr_book[addr("203.0.113.9:1")] = AddrInfo{1, 2, 0, 9};
  }
  ScriptedPeer out;
  ASSERT_TRUE(out.connect(node(), "203.0.113.9:1", false));
  ASSERT_TRUE(out.handshake());
  ASSERT_TRUE(out.expect(net::kGetaddr));  // only outbound peers are asked
  const uint64_t now = t.clock->unix_seconds();
  EXPECT_EQ(testing_net::book_of(*node()).at(addr("203.0.113.9:1")), (AddrInfo{now, 2, now, 0}));
}

TEST_F(HandlerTest, AddrOnlyWhenAskedAndFutureTimesClamped) {
  // Inbound peers are never asked: a malformed "addr" is ignored unread.
  ASSERT_TRUE(far.connect(node(), kFar));
  ASSERT_TRUE(far.handshake());
  far.send(net::kAddr, Bytes{5});
  ASSERT_TRUE(far.sync());
  EXPECT_EQ(score(), 0u);

  const uint64_t now = t.clock->unix_seconds();
  ScriptedPeer out;
  ASSERT_TRUE(out.connect(node(), "203.0.113.9:1", false));
  ASSERT_TRUE(out.handshake());
  ASSERT_TRUE(out.expect(net::kGetaddr));
  // The first time lies 1000 seconds ahead and must be stored as now; the second entry has a valid
  // time, so its port 0 is the only reason to skip it.
  const std::vector<AddrEntry> entries = {{now + 1000, addr("10.0.0.1:5")}, {now - 10, addr("10.0.0.2:0")}};
  out.send(net::kAddr, net::encode_addr(entries));
  ASSERT_TRUE(out.sync());
  EXPECT_EQ(testing_net::book_of(*node()).at(addr("10.0.0.1:5")).seen, now);
  EXPECT_EQ(testing_net::book_of(*node()).count(addr("10.0.0.2:0")), 0u);  // port 0 skipped
  // The earlier reply has used up the request, so this malformed message is ignored just like one
  // from an inbound peer.
  out.send(net::kAddr, Bytes{5});  // no longer expected: ignored
  ASSERT_TRUE(out.sync());

  ScriptedPeer asked;
  ASSERT_TRUE(asked.connect(node(), "203.0.113.10:1", false));
  ASSERT_TRUE(asked.handshake());
  ASSERT_TRUE(asked.expect(net::kGetaddr));
  // The same single byte announces five entries and brings none. This peer was asked and has not
  // yet answered, so the message is decoded and the fault ends the connection.
  asked.send(net::kAddr, Bytes{5});
  EXPECT_TRUE(asked.ended());
  EXPECT_EQ(t.lines->take(),
            std::vector<std::string>{"disconnecting 203.0.113.10:1: decode error: count exceeds data\n"});
}

TEST_F(HandlerTest, GetaddrAnsweredOnceToInboundNeverToOutbound) {
  const uint64_t now = t.clock->unix_seconds();
  {
    std::lock_guard lock(node()->network.book_mutex);
    node()->network.addr_book[addr("192.0.2.1:1")] = AddrInfo{now - 100, 0, 0, 0};
    // The age is exactly 14 days in seconds, so an entry right at the limit is already left out of
    // the reply.
    node()->network.addr_book[addr("192.0.2.2:1")] = AddrInfo{now - 1'209'600, 0, 0, 0};  // too old
  }
  ASSERT_TRUE(far.connect(node(), kFar));
  ASSERT_TRUE(far.handshake());
  far.send(net::kGetaddr);
  far.send(net::kGetaddr);
  // sync() returns what arrived up to that point, so both requests have been handled and a second
  // reply would be among the messages.
  auto got = far.sync();
  ASSERT_TRUE(got);
  const auto replies = ScriptedPeer::of(*got, net::kAddr);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(net::decode_addr(replies[0].payload).value(),
            (std::vector<AddrEntry>{{now - 100, addr("192.0.2.1:1")}}));

  ScriptedPeer out;
  ASSERT_TRUE(out.connect(node(), "203.0.113.9:1", false));
  ASSERT_TRUE(out.handshake());
  out.send(net::kGetaddr);
  got = out.sync();
  ASSERT_TRUE(got);
  EXPECT_TRUE(ScriptedPeer::of(*got, net::kAddr).empty());
}

// Builds an unsigned transaction whose tag sets the first byte of the txid it spends, so different
// tags give different txids. The tests put it straight into the pool, without going through
// validation.
Transaction dummy_tx(uint8_t tag) {
  Transaction tx;
  tx.version = 1;
  OutPoint prev;
  prev.txid.bytes[0] = tag;
  tx.inputs.push_back(TxIn{prev, TxIn::kSequenceFinal});
  tx.witnesses.push_back(Witness{});
  tx.outputs.push_back(TxOut{1000, 1, {}});
  return tx;
}

TEST_F(HandlerTest, InvIgnoredBeforeSyncThenAsksOnlyForTheNew) {
  ASSERT_TRUE(far.connect(node(), kFar));
  ASSERT_TRUE(far.handshake());
  // Not synced: a best header far ahead and block data just arrived.
  {
    PowBlocks maker = testing_net::blocks_on_genesis(t);
    std::vector<BlockHeader> headers;
    // Accepting five headers without their blocks leaves the best header ahead of the chain, which
    // is what makes the node count as not synced.
    for (int i = 0; i < 5; ++i) headers.push_back(maker.next_header());
    ASSERT_TRUE(node()->accept_headers(headers).ok());
  }
  Hash256 a, b, c;
  a.bytes[0] = 1;
  b.bytes[0] = 2;
  const Transaction pooled = dummy_tx(3);
  c = pooled.txid();
  // Cleared first so that the true value checked below must come from the ignored "inv": the node
  // asks for nothing now but notes that it wants the pool's contents later.
  node()->network.want_mempool = false;
  far.send(net::kInv, net::encode_inv(InvItem::kTx, std::vector<Hash256>{a}));
  auto got = far.sync();
  ASSERT_TRUE(got);
  EXPECT_TRUE(ScriptedPeer::of(*got, net::kGetdata).empty());
  EXPECT_TRUE(node()->network.want_mempool.load());
  // The whole download stalls for more than 180 s: synced.
  t.clock->advance_nanos(181 * net::kNanosPerSecond);
  {
    auto chain = node()->chain.lock();
    chain->mempool.insert(c, MempoolEntry{pooled, 0, pooled.encoded_size(), 0});
  }
  {
    std::lock_guard lock(node()->network.asked_mutex);
    // Marks b as asked for 10 seconds ago, which is recent enough that it must not be asked for
    // again.
    node()->network.asked_txs[b] = t.clock->monotonic_nanos() - 10 * net::kNanosPerSecond;
  }
  // Of the three, b is already asked for and c is in the pool, which leaves a. Its first
  // announcement was ignored, and that must not stop it from being requested now.
  far.send(net::kInv, net::encode_inv(InvItem::kTx, std::vector<Hash256>{a, b, c}));
  got = far.sync();
  ASSERT_TRUE(got);
  const auto asks = ScriptedPeer::of(*got, net::kGetdata);
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(net::decode_inv(asks[0].payload).value(), (std::vector<InvItem>{{InvItem::kTx, a}}));
  {
    auto p = peer();
    std::lock_guard lock(p->mutex);
    // All three count as known to this peer, including the two that were not requested.
    EXPECT_EQ(p->state.known_inventory.size(), 3u);
  }
}

TEST_F(HandlerTest, GetdataServesBlocksAndPoolTransactions) {
  const auto blocks = grow(1);
  const Transaction pooled = dummy_tx(3);
  {
    auto chain = node()->chain.lock();
    chain->mempool.insert(pooled.txid(), MempoolEntry{pooled, 0, pooled.encoded_size(), 0});
  }
  ASSERT_TRUE(far.connect(node(), kFar));
  ASSERT_TRUE(far.handshake());
  Hash256 missing;
  missing.bytes[0] = 9;
  Bytes items;
  // One item for each outcome: a block that is held, a missing block, a missing transaction, a
  // pooled transaction and an unknown type. The missing block is the sole entry in "notfound"; the
  // missing transaction and type 7 get no answer.
  const std::vector<InvItem> asked = {{InvItem::kBlock, blocks[0].header.block_hash()},
                                      {InvItem::kBlock, missing},
                                      {InvItem::kTx, missing},
                                      {InvItem::kTx, pooled.txid()},
                                      {7, missing}};
  ser::write_compact_size(items, asked.size());
  // The list is written by hand because it mixes types, while encode_inv as used here takes a
  // single type for all hashes.
  for (const InvItem& i : asked) {
    items.push_back(i.type);
    items.insert(items.end(), i.hash.bytes.begin(), i.hash.bytes.end());
  }
  far.send(net::kGetdata, items);
  auto got = far.sync();
  ASSERT_TRUE(got);
  const auto sent_blocks = ScriptedPeer::of(*got, net::kBlock);
  ASSERT_EQ(sent_blocks.size(), 1u);
  EXPECT_EQ(sent_blocks[0].payload, blocks[0].to_bytes());
  const auto txs = ScriptedPeer::of(*got, net::kTx);
  ASSERT_EQ(txs.size(), 1u);
  EXPECT_EQ(txs[0].payload, pooled.to_bytes());
  const auto not_found = ScriptedPeer::of(*got, net::kNotfound);
  ASSERT_EQ(not_found.size(), 1u);
  EXPECT_EQ(net::decode_inv(not_found[0].payload).value(), (std::vector<InvItem>{{InvItem::kBlock, missing}}));
}

TEST_F(HandlerTest, RequestedInvalidBlockScoresUnrequestedWeakBranchDoesNot) {
  auto main_blocks = grow(2);
  ASSERT_TRUE(far.connect(node(), kFar));
  ASSERT_TRUE(far.handshake());
  // This branch starts at genesis and has one block against the two on the active chain. Nobody
  // asked for it, and sending it must cost the peer nothing.
  PowBlocks side = testing_net::blocks_on_genesis(t);
  const Block weak = side.next();
  far.send(net::kBlock, weak.to_bytes());
  ASSERT_TRUE(far.sync());
  EXPECT_EQ(score(), 0u);

  PowBlocks on_tip = [&] {
    auto chain = node()->chain.lock();
    return PowBlocks(*chain, chain->tip_hash());
  }();
  const Block bad = on_tip.next({}, true, 1);  // its coinbase claims one unit too many
  {
    std::lock_guard lock(node()->network.in_flight_mutex);
    // Enters the block as requested from this very peer, which makes its failure count against the
    // sender.
    node()->network.blocks_in_flight[bad.header.block_hash()] = {peer()->id, t.clock->monotonic_nanos()};
  }
  far.send(net::kBlock, bad.to_bytes());
  EXPECT_TRUE(dropped());
  const auto lines = t.lines->take();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "disconnecting 203.0.113.7:4000: block failed validation\n");
  EXPECT_TRUE(banned());
}

TEST_F(HandlerTest, GetheadersUnknownLocatorFromHeightOneTipFirstNoReply) {
  const auto blocks = grow(3);
  ASSERT_TRUE(far.connect(node(), kFar));
  ASSERT_TRUE(far.handshake());
  Hash256 unknown;
  unknown.bytes[0] = 1;
  // With no known hash in the locator the reply starts right after genesis, so the three headers
  // are those of heights 1 to 3.
  far.send(net::kGetheaders, net::encode_getheaders(std::vector<Hash256>{unknown}));
  auto got = far.sync();
  ASSERT_TRUE(got);
  auto replies = ScriptedPeer::of(*got, net::kHeaders);
  ASSERT_EQ(replies.size(), 1u);
  const auto headers = net::decode_headers(replies[0].payload).value();
  ASSERT_EQ(headers.size(), 3u);
  EXPECT_EQ(headers[0], blocks[0].header);
  // Nothing follows the tip, and the node then stays silent instead of sending an empty "headers"
  // message.
  far.send(net::kGetheaders, net::encode_getheaders(std::vector<Hash256>{blocks[2].header.block_hash()}));
  got = far.sync();
  ASSERT_TRUE(got);
  EXPECT_TRUE(ScriptedPeer::of(*got, net::kHeaders).empty());
}

// 2000 headers with proof of work on genesis, made once per run.
const std::vector<BlockHeader>& two_thousand_headers(TestNode& t) {
  // The headers are made with the node of whichever test calls first and then shared, which works
  // because they depend on the regtest genesis and not on that node's state. The static outlives
  // the tests, so the returned reference stays valid.
  static const std::vector<BlockHeader> headers = [&] {
    PowBlocks maker = testing_net::blocks_on_genesis(t);
    std::vector<BlockHeader> out;
    for (int i = 0; i < 2000; ++i) out.push_back(maker.next_header());
    return out;
  }();
  return headers;
}

TEST_F(HandlerTest, FullHeaderBatchAsksForMoreAtOnce) {
  const auto& all = two_thousand_headers(t);
  ASSERT_TRUE(far.connect(node(), kFar));
  ASSERT_TRUE(far.handshake());
  // One header short of a full batch means that the sender has no more, so no request may follow.
  far.send(net::kHeaders, net::encode_headers(std::vector<BlockHeader>(all.begin(), all.begin() + 1999)));
  auto got = far.sync();
  ASSERT_TRUE(got);
  EXPECT_TRUE(ScriptedPeer::of(*got, net::kGetheaders).empty());
  // The full batch of 2000 repeats the 1999 headers already held, which must do no harm. The
  // follow-up request has to start from the last header of the batch.
  far.send(net::kHeaders, net::encode_headers(all));
  got = far.sync();
  ASSERT_TRUE(got);
  const auto asks = ScriptedPeer::of(*got, net::kGetheaders);
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(net::decode_getheaders(asks[0].payload).value().front(), all.back().block_hash());
  auto p = peer();
  std::lock_guard lock(p->mutex);
  // The peer's height follows the headers it has proved to have.
  EXPECT_EQ(p->state.start_height, 2000u);
}

TEST_F(HandlerTest, HeadersThatNeverConnect) {
  ASSERT_TRUE(far.connect(node(), kFar));
  ASSERT_TRUE(far.handshake());
  PowBlocks maker = testing_net::blocks_on_genesis(t);
  const BlockHeader connecting = maker.next_header();
  PowBlocks other = testing_net::blocks_on_genesis(t);
  other.next_header();  // never sent: what follows it cannot connect
  const Bytes stray = net::encode_headers(std::vector<BlockHeader>{other.next_header()});
  // Each stray batch is answered with a request for the headers in between, hence 19 requests for
  // 19 messages.
  for (int i = 0; i < 19; ++i) far.send(net::kHeaders, stray);
  auto got = far.sync();
  ASSERT_TRUE(got);
  EXPECT_EQ(ScriptedPeer::of(*got, net::kGetheaders).size(), 19u);
  far.send(net::kHeaders, net::encode_headers(std::vector<BlockHeader>{connecting}));  // resets the count
  // Twenty strays in a row are still tolerated and the 21st ends the connection. The 19 sent
  // earlier no longer count because the connecting header came in between; without that reset the
  // limit would have been passed early in this loop.
  for (int i = 0; i < 20; ++i) far.send(net::kHeaders, stray);
  got = far.sync();
  ASSERT_TRUE(got);
  EXPECT_EQ(ScriptedPeer::of(*got, net::kGetheaders).size(), 20u);
  EXPECT_EQ(score(), 0u);
  far.send(net::kHeaders, stray);
  EXPECT_TRUE(dropped());
  EXPECT_EQ(t.lines->take(), std::vector<std::string>{"disconnecting 203.0.113.7:4000: headers never connect\n"});
  EXPECT_TRUE(banned());
}

TEST_F(HandlerTest, MempoolAnsweredOnceWithinTwoHundredMilliseconds) {
  const Transaction pooled = dummy_tx(3);
  {
    auto chain = node()->chain.lock();
    chain->mempool.insert(pooled.txid(), MempoolEntry{pooled, 0, pooled.encoded_size(), 0});
  }
  ASSERT_TRUE(far.connect(node(), kFar));
  ASSERT_TRUE(far.handshake());
  far.send(net::kMempool);
  // The test does not advance the clock between the two requests, so the second falls within the
  // 200 ms and gets no answer.
  far.send(net::kMempool);
  auto got = far.sync();
  ASSERT_TRUE(got);
  const auto invs = ScriptedPeer::of(*got, net::kInv);
  ASSERT_EQ(invs.size(), 1u);
  EXPECT_EQ(net::decode_inv(invs[0].payload).value(), (std::vector<InvItem>{{InvItem::kTx, pooled.txid()}}));
  // Exactly 200 ms later a request is answered again, so the limit itself no longer blocks.
  t.clock->advance_nanos(200'000'000);
  far.send(net::kMempool);
  got = far.sync();
  ASSERT_TRUE(got);
  EXPECT_EQ(ScriptedPeer::of(*got, net::kInv).size(), 1u);
}

// A pool of parents and children: fewer in-pool ancestors first, ties by the txid's bytes, whatever
// the txids alone would say.
TEST_F(HandlerTest, MempoolAnswerPutsParentsBeforeChildren) {
  const Transaction parent = dummy_tx(3);
  const Transaction loner = dummy_tx(4);
  // A child spending `of`, its lock time chosen so that its txid sorts before the parent's.
  auto child_of = [](const Transaction& of) {
    Transaction tx = dummy_tx(0);
    tx.inputs[0].prevout = OutPoint{of.txid(), 0};
    // The txid changes with the lock time, so the loop tries up to 64 values until one sorts below
    // the parent's. An order by txid alone would then put the child first, and the test would
    // notice.
    for (uint32_t lock = 0; lock < 64; ++lock) {
      tx.lock_time = lock;
      if (tx.txid().bytes < of.txid().bytes) return tx;
    }
    ADD_FAILURE() << "no lock time gives a smaller txid";
    return tx;
  };
  const Transaction child = child_of(parent);
  const Transaction grandchild = child_of(child);
  {
    auto chain = node()->chain.lock();
    // Inserted with the grandchild first, so that the order of insertion cannot produce the
    // expected answer by chance either.
    for (const Transaction* tx : {&grandchild, &loner, &child, &parent}) {
      chain->mempool.insert(tx->txid(), MempoolEntry{*tx, 0, tx->encoded_size(), 0});
    }
  }
  std::vector<Hash256> roots = {parent.txid(), loner.txid()};
  std::sort(roots.begin(), roots.end(), [](const Hash256& a, const Hash256& b) { return a.bytes < b.bytes; });
  // The two roots have no ancestors in the pool and are ordered by their bytes; the child has one
  // ancestor and the grandchild two.
  const std::vector<Hash256> order = {roots[0], roots[1], child.txid(), grandchild.txid()};

  ASSERT_TRUE(far.connect(node(), kFar));
  ASSERT_TRUE(far.handshake());
  far.send(net::kMempool);
  auto got = far.sync();
  ASSERT_TRUE(got);
  const auto invs = ScriptedPeer::of(*got, net::kInv);
  ASSERT_EQ(invs.size(), 1u);
  std::vector<Hash256> sent;
  const std::vector<InvItem> items = net::decode_inv(invs[0].payload).value();
  for (const InvItem& item : items) sent.push_back(item.hash);
  EXPECT_EQ(sent, order);
}

std::string storage_problem(std::string_view message) {
  return "Storage problem: " + std::string(message) + ". Check that the disk is not full, then restart.";
}

// Takes the lock itself, so the caller must not hold rejects_mutex.
bool rejected_recently(Node& node, const Hash256& txid) {
  std::lock_guard lock(node.network.rejects_mutex);
  return node.network.recent_rejects.contains(txid);
}

// Each outcome of "tx", on a connection of its own: what goes on, what is remembered as refused,
// what is reported, what scores.
TEST_F(HandlerTest, TxOutcomes) {
  const Hash256 chain_id = node()->params.genesis_hash;
  OutPoint funded;
  funded.txid.bytes[0] = 0xF0;
  {
    auto chain = node()->chain.lock();
    testing_chain::ChainBuilder::put_coins(
        *chain, {testing_chain::ChainBuilder::Funded{funded, Coin{testing_chain::pay_to_key(kCoin, 0), 1, false}, 0}});
  }
  const Transaction pooled = dummy_tx(3);
  {
    auto chain = node()->chain.lock();
    chain->mempool.insert(pooled.txid(), MempoolEntry{pooled, 0, pooled.encoded_size(), 0});
  }
  OutPoint nowhere;
  nowhere.txid.bytes[0] = 0x0E;
  const OutPoint damaged = damaged_coin(t, 1);
  // Signed as an ordinary spend first, then its input is replaced by the null outpoint that marks
  // a coinbase. Outside a block that is an offence worth a ban, unlike the refusal in the
  // "rejected" row.
  Transaction loose = signed_spend(chain_id, nowhere);
  loose.inputs[0].prevout = OutPoint::null();

  const struct {
    const char* what;
    const char* at;
    Transaction tx;
    bool remembered;  // in recent_rejects afterwards
    std::vector<std::string> lines;
    bool ends;  // 100 points: disconnected and banned
  } cases[] = {
      {"accepted", "203.0.113.10:4000", signed_spend(chain_id, funded), false, {}, false},
      {"already known", "203.0.113.11:4000", pooled, false, {}, false},
      {"missing inputs", "203.0.113.12:4000", signed_spend(chain_id, nowhere), false, {}, false},
      {"rejected", "203.0.113.13:4000", signed_spend(chain_id, nowhere, 2), true, {}, false},
      {"storage", "203.0.113.14:4000", signed_spend(chain_id, damaged), false,
       {"storage failure: " + std::string(kDamagedRow) + "\n"}, false},
      {"invalid", "203.0.113.15:4000", loose, false,
       {"disconnecting 203.0.113.15:4000: loose coinbase transaction\n"}, true},
  };
  // Sees what the node relays.
  auto watcher = testing_net::add_fake_peer(*node(), "198.51.100.1:1", false, true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Set again for each row, because the storage failure switches the miner off and a later row
    // would otherwise start with it off.
    node()->miner.enabled = true;
    const std::string at = c.at;
    ScriptedPeer p;
    ASSERT_TRUE(p.connect(node(), at));
    ASSERT_TRUE(p.handshake());
    const Hash256 txid = c.tx.txid();
    {
      std::lock_guard lock(node()->network.asked_mutex);
      // Enters the txid as asked for, so that the check further down proves that every outcome
      // clears the request.
      node()->network.asked_txs[txid] = t.clock->monotonic_nanos();
    }
    p.send(net::kTx, c.tx.to_bytes());
    // After a ban there is no connection left to sync with, so this branch waits for the threads
    // and reads the ban list instead. The other rows must keep the connection, with a score of 0.
    if (c.ends) {
      EXPECT_TRUE(p.ended());
      EXPECT_TRUE(node()->wait_threads(deadline()));
      std::lock_guard lock(node()->network.bans_mutex);
      EXPECT_TRUE(node()->network.bans.contains(addr(at).ip));
    } else {
      auto got = p.sync();
      ASSERT_TRUE(got);
      EXPECT_TRUE(ScriptedPeer::of(*got, net::kInv).empty());  // never relayed back to its sender
      auto sender = testing_net::peer_at(*node(), addr(at));
      ASSERT_TRUE(sender);
      std::lock_guard lock(sender->mutex);
      EXPECT_EQ(sender->state.misbehaviour, 0u);
      EXPECT_TRUE(sender->state.known_inventory.contains(txid));
    }
    // Only the "rejected" row is remembered. Missing inputs and a storage failure are not, so the
    // same transaction may be considered again later.
    EXPECT_EQ(rejected_recently(*node(), txid), c.remembered);
    {
      std::lock_guard lock(node()->network.asked_mutex);
      EXPECT_FALSE(node()->network.asked_txs.contains(txid));
    }
    // Taking the lines also empties the list, so each row is compared with its own output alone.
    EXPECT_EQ(take_lines(), c.lines);
    const bool storage = std::string_view(c.what) == "storage";
    EXPECT_EQ(node()->miner.enabled.load(), !storage);
    if (storage) {
      EXPECT_EQ(node()->last_error(), storage_problem(kDamagedRow));
    }
    // The watcher gets an "inv" for the accepted transaction and nothing in any other row, so no
    // refused or already known transaction is passed on.
    const auto relayed = testing_net::drain(*node(), *watcher);
    const bool accepted = std::string_view(c.what) == "accepted";
    ASSERT_EQ(relayed.size(), accepted ? 1u : 0u);
    if (accepted) {
      EXPECT_EQ(net::decode_inv(relayed[0].payload).value(), (std::vector<InvItem>{{InvItem::kTx, txid}}));
      EXPECT_TRUE(node()->chain.lock()->mempool.contains(txid));
    }
  }
}

// recent_rejects takes a refused txid only while it holds fewer than 50,000.
TEST_F(HandlerTest, RecentRejectsStopGrowingAtFiftyThousand) {
  {
    std::lock_guard lock(node()->network.rejects_mutex);
    Hash256 h;
    h.bytes[31] = 0xEE;
    // Inserts one txid fewer than the limit, which leaves room for exactly one more. The counter
    // fills the first four bytes, so all the entries differ.
    for (uint32_t i = 0; i + 1 < net::kMaxAskedTxs; ++i) {
      for (int k = 0; k < 4; ++k) h.bytes[k] = static_cast<uint8_t>(i >> (8 * k));
      node()->network.recent_rejects.insert(h);
    }
  }
  ASSERT_TRUE(far.connect(node(), kFar));
  ASSERT_TRUE(far.handshake());
  OutPoint nowhere;
  nowhere.txid.bytes[0] = 0x0E;
  const Transaction last_in = signed_spend(node()->params.genesis_hash, nowhere, 2);
  // Changing the index of the spent output gives the second transaction its own txid while it is
  // refused in the same way.
  nowhere.index = 1;
  const Transaction left_out = signed_spend(node()->params.genesis_hash, nowhere, 2);
  far.send(net::kTx, last_in.to_bytes());
  far.send(net::kTx, left_out.to_bytes());
  ASSERT_TRUE(far.sync());
  EXPECT_TRUE(rejected_recently(*node(), last_in.txid()));
  EXPECT_FALSE(rejected_recently(*node(), left_out.txid()));
  std::lock_guard lock(node()->network.rejects_mutex);
  // The size stays at the limit: the first refusal took the last place, and the second neither
  // grew the set nor pushed out an earlier entry.
  EXPECT_EQ(node()->network.recent_rejects.size(), net::kMaxAskedTxs);
}

// A block whose connection reads a damaged coin: reported, not scored, the connection goes on.
TEST_F(HandlerTest, BlockStorageFailureIsReportedAndTheConnectionGoesOn) {
  // Kept to show at the end that the failed connection of the block left the active chain where it
  // was.
  const Hash256 tip_before = t.tip();
  const OutPoint damaged = damaged_coin(t, 2);
  PowBlocks maker = testing_net::blocks_on_genesis(t);
  const Block block = maker.next({signed_spend(node()->params.genesis_hash, damaged)});
  // Switched on beforehand so that the check below shows the storage failure turning it off.
  node()->miner.enabled = true;
  ASSERT_TRUE(far.connect(node(), kFar));
  ASSERT_TRUE(far.handshake());
  far.send(net::kBlock, block.to_bytes());
  ASSERT_TRUE(far.sync());
  EXPECT_EQ(score(), 0u);
  EXPECT_EQ(t.lines->take(), std::vector<std::string>{"storage failure: " + std::string(kDamagedRow) + "\n"});
  EXPECT_FALSE(node()->miner.enabled.load());
  EXPECT_EQ(node()->last_error(), storage_problem(kDamagedRow));
  EXPECT_EQ(t.tip(), tip_before);
  // The fault lies in the node's own storage and not in the block, so the block must not be marked
  // invalid; the mark would rule it out even though nothing is wrong with it.
  EXPECT_FALSE(node()->chain.lock()->is_invalid(block.header.block_hash()));
  EXPECT_FALSE(banned());
}

}  // namespace
}  // namespace fenk
