// A peer connection over loopback in one process, the test as the far end. No maintenance loop
// runs, so nothing is dialled; every wait is bounded by a socket time-out or a deadline.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "src/net.h"
#include "src/node.h"
#include "tests/net/node_fixture.h"

namespace fenk {
namespace {

using testing_net::addr;
using testing_net::deadline;
using testing_net::ScriptedPeer;
using testing_net::TestNode;

// Each test gets its own node, clock and captured log lines. The far end is declared after the
// node's holder and is therefore destroyed before it.
class PeerTest : public ::testing::Test {
 protected:
  // Read once per test; version and ban times are later compared with it for equality, so the
  // tests rely on the clock standing still.
  void SetUp() override { now = t.clock->unix_seconds(); }

  // Records a failure when the count is not one, yet still returns the first peer or null, so
  // callers ASSERT on the result before using it.
  PeerRef only_peer() {
    auto peers = node()->network.snapshot();
    EXPECT_EQ(peers.size(), 1u);
    return peers.empty() ? nullptr : peers.front();
  }

  std::shared_ptr<Node>& node() { return t.node; }

  // A "version" of the far end; `extra` bytes after the user agent are ignored by the node.
  Bytes version(size_t extra = 0) {
    Bytes v = testing_net::version_payload(*node(), testing_net::random_u64());
    v.resize(v.size() + extra, 7);
    return v;
  }

  // Waits for the peer's threads to end; true when the far end then sees the stream end.
  bool ends() {
    // The threads are waited for first, so the node's side is finished before the far end looks
    // for the end of the stream.
    EXPECT_TRUE(node()->wait_threads(deadline()));
    return far.ended();
  }

  TestNode t;
  uint64_t now = 0;
  ScriptedPeer far;
};

TEST_F(PeerTest, SendsGenesisOnlyVersionFirst) {
  // The far end sends nothing before reading, so the message received is one the node sent
  // unprompted.
  ASSERT_TRUE(far.connect(node(), "203.0.113.7:4000"));
  auto m = far.receive();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->command, "version");
  auto v = net::decode_version(m->payload);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->protocol, 1u);
  EXPECT_EQ(v->best_height, 0u);
  EXPECT_EQ(v->user_agent, "/fenk:0.5.9/");
  EXPECT_EQ(v->genesis_hash, node()->params.genesis_hash);
  EXPECT_EQ(v->nonce, node()->network.local_nonce);
  EXPECT_EQ(v->time, now);
  EXPECT_EQ(v->listen_port, 0u);
  auto peer = only_peer();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->id, 1u);
  EXPECT_TRUE(peer->inbound);
  EXPECT_EQ(peer->address, addr("203.0.113.7:4000"));
}

TEST_F(PeerTest, FourScoresOfTwentyStayTheFifthDisconnectsAndBans) {
  ASSERT_TRUE(far.connect(node(), "203.0.113.7:4000"));
  ASSERT_TRUE(far.handshake());
  // The handshake already delivered one version, so each of these is a repeat worth 20 points.
  // Four make 80, below the limit; the fifth makes 100.
  for (int i = 0; i < 4; ++i) far.send(net::kVersion, version());
  // Sending does not prove that the node has read anything. The sync has to come before the
  // checks, or they could pass while the repeats are still unread.
  ASSERT_TRUE(far.sync());
  EXPECT_TRUE(t.lines->take().empty());
  EXPECT_TRUE(only_peer()->connected.load());
  far.send(net::kVersion, version());
  EXPECT_TRUE(ends());
  EXPECT_EQ(t.lines->take(), (std::vector<std::string>{"disconnecting 203.0.113.7:4000: repeated version\n"}));
  // Bans are kept by IP alone, so the port given here is arbitrary. The ban ends 86,400 seconds,
  // one day, after the test's time.
  const auto ip = addr("203.0.113.7:1").ip;
  ASSERT_EQ(node()->network.bans.count(ip), 1u);
  EXPECT_EQ(node()->network.bans.at(ip), now + 86'400);
  EXPECT_TRUE(node()->network.snapshot().empty());
}

TEST_F(PeerTest, OneHundredPointsBanAtOnceButNeverLoopback) {
  for (const char* as_text : {"203.0.113.7:4000", "127.0.0.5:4000", "[::1]:4000"}) {
    const std::string as = as_text;
    t.lines->lines.clear();
    ScriptedPeer p;
    ASSERT_TRUE(p.connect(node(), as));
    // One byte short of the 58-byte fixed part, so decoding fails and costs 100 points in one
    // step.
    p.send(net::kVersion, Bytes(57, 0));
    EXPECT_TRUE(node()->wait_threads(deadline()));
    EXPECT_TRUE(p.ended());
    EXPECT_EQ(t.lines->take(),
              (std::vector<std::string>{"disconnecting " + as + ": decode error: unexpected end of data\n"}));
  }
  // All three were disconnected and logged, but only the first address, the one that is not
  // loopback, was banned.
  EXPECT_EQ(node()->network.bans.size(), 1u);
  EXPECT_EQ(node()->network.bans.count(addr("203.0.113.7:1").ip), 1u);
}

TEST_F(PeerTest, PayloadLimitsBeforeAndAfterTheHandshake) {
  ASSERT_TRUE(far.connect(node(), "203.0.113.7:4000"));
  // The plain payload has the same length on each call, so the padding brings this one to exactly
  // 1024 bytes, the largest accepted before the handshake ends.
  const Bytes at_limit = version(1024 - version().size());
  ASSERT_EQ(at_limit.size(), 1024u);
  far.send(net::kVersion, at_limit);
  ASSERT_TRUE(far.expect(net::kVerack));
  // The node has accepted our version but not yet a verack, so the small limit still holds and
  // 1025 bytes end the connection.
  far.send(net::kVerack, Bytes(1025, 0));
  EXPECT_TRUE(ends());

  ScriptedPeer second;
  ASSERT_TRUE(second.connect(node(), "203.0.113.7:4001"));
  ASSERT_TRUE(second.handshake());
  second.send("probe", Bytes(net::kMaxPayload, 7));  // unknown commands are ignored
  // The reply shows that the largest payload was read and skipped with the connection intact; the
  // next frame is one byte over.
  ASSERT_TRUE(second.sync());
  second.send("probe", Bytes(net::kMaxPayload + 1, 7));
  EXPECT_TRUE(node()->wait_threads(deadline()));
  EXPECT_TRUE(second.ended());
  EXPECT_TRUE(t.lines->take().empty());  // frame faults end the connection silently
}

TEST_F(PeerTest, QuietEndAndFarEndClosing) {
  ASSERT_TRUE(far.connect(node(), "203.0.113.7:4000"));
  far.send(net::kPing, net::encode_nonce(1));  // before "version"
  EXPECT_TRUE(ends());

  // The far end stops reading, then closes while our writer is deep in a send.
  ScriptedPeer second;
  ASSERT_TRUE(second.connect(node(), "203.0.113.7:4001"));
  auto peer = only_peer();
  ASSERT_TRUE(peer);
  // The frame is built once and queued four times through a shared pointer, about 8 MB to send
  // while the far end reads nothing.
  const auto big = std::make_shared<const Bytes>(net::frame_message(node()->params.magic, "block", Bytes(2'000'000)));
  for (int i = 0; i < 4; ++i) peer->enqueue(big);
  second.close();
  EXPECT_TRUE(node()->wait_threads(deadline()));
  EXPECT_FALSE(peer->connected.load());
  EXPECT_TRUE(node()->network.snapshot().empty());
}

TEST_F(PeerTest, APeerThatStopsReadingIsDroppedAtTheSendDeadline) {
  // The far end takes a large block and reads nothing, or a little every 50 ms: the writer gives
  // up on the frame at its deadline (shortened here) and the peer goes, without a word.
  node()->network.send_timeout_ms = 1000;
  // The slow reader is the harder case: 4096 bytes every 50 ms is steady progress, so a time-out
  // restarted by each partial send might never fire. A deadline for the whole frame ends both
  // cases.
  for (const size_t read_size : {size_t{0}, size_t{4096}}) {
    SCOPED_TRACE(::testing::Message() << "far end reads " << read_size << " bytes at a time");
    // Port 0 lets the system choose a free port, which the client then reads back. The connection
    // is made by hand so that the test decides when the far end reads.
    auto listener = platform::listen_tcp(addr("127.0.0.1:0"), 4);
    ASSERT_TRUE(listener.ok());
    auto client = platform::connect_tcp(*listener->local_address(), testing_net::kSafetyMs);
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client->set_timeouts(testing_net::kSafetyMs, testing_net::kSafetyMs).ok());
    auto accepted = listener->accept();
    ASSERT_TRUE(accepted.ok());
    // The node is told a public address although the socket is on loopback; the last argument
    // marks the peer as inbound.
    ASSERT_TRUE(net::start_peer(node(), std::move(*accepted), addr("203.0.113.7:4000"), true));
    auto peer = only_peer();
    ASSERT_TRUE(peer);
    const auto block = std::make_shared<const Bytes>(
        net::frame_message(node()->params.magic, net::kBlock, Bytes(net::kMaxPayload, 7)));
    peer->enqueue(block);
    peer->enqueue(block);
    // At least one byte, so the buffer is valid even in the round that never reads.
    std::vector<uint8_t> buffer(std::max<size_t>(read_size, 1));
    // Up to 400 steps of 50 ms, about 20 seconds, ending early once the peer is dropped.
    for (int i = 0; i < 400 && peer->connected.load(); ++i) {
      if (read_size > 0) (void)client->receive(buffer);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // An EXPECT, so that the close below still runs after a failure and the writer can end.
    EXPECT_FALSE(peer->connected.load()) << "still connected long after the deadline";
    client->close();  // lets a writer without a deadline go
    EXPECT_TRUE(node()->wait_threads(deadline()));
    EXPECT_TRUE(node()->network.snapshot().empty());
    EXPECT_TRUE(t.lines->take().empty());
  }
}

TEST_F(PeerTest, DisconnectEndsBothThreadsAndDropsEntries) {
  ASSERT_TRUE(far.connect(node(), "203.0.113.7:4000"));
  auto peer = only_peer();
  ASSERT_TRUE(peer);
  Hash256 mine, other;
  mine.bytes[0] = 1;
  other.bytes[0] = 2;
  {
    std::lock_guard lock(node()->network.in_flight_mutex);
    // Entries hold the peer's id and a request time. The second belongs to an id that no peer here
    // has, so it shows that cleanup removes only the ended peer's requests.
    node()->network.blocks_in_flight[mine] = {peer->id, 0};
    node()->network.blocks_in_flight[other] = {peer->id + 100, 0};
  }
  EXPECT_EQ(node()->running_threads().size(), 2u);
  peer->disconnect();
  EXPECT_TRUE(node()->wait_threads(deadline()));
  EXPECT_TRUE(node()->network.snapshot().empty());
  // Read without the mutex, which is fine once the wait above has seen the peer's threads end.
  EXPECT_EQ(node()->network.blocks_in_flight.size(), 1u);
  EXPECT_EQ(node()->network.blocks_in_flight.count(other), 1u);
}

TEST_F(PeerTest, StopSetRefusesAndCloses) {
  node()->stop = true;
  EXPECT_FALSE(far.connect(node(), "203.0.113.7:4000"));
  EXPECT_TRUE(node()->network.snapshot().empty());
  EXPECT_TRUE(node()->running_threads().empty());
  EXPECT_TRUE(far.ended());  // closed without a word
}

TEST(PeerQueue, ByteAndFrameBounds) {
  Peer peer(1, addr("203.0.113.7:1"), false, 0, nullptr);
  // Setting the counter directly reaches the byte limit without queuing megabytes. Ten more bytes
  // land exactly on it and are accepted; one further byte disconnects the peer and is not queued.
  peer.queued_bytes = Peer::kMaxQueuedBytes - 10;
  peer.enqueue(std::make_shared<const Bytes>(Bytes(10)));
  EXPECT_TRUE(peer.connected.load());
  EXPECT_EQ(peer.send_queue.size(), 1u);
  peer.enqueue(std::make_shared<const Bytes>(Bytes(1)));
  EXPECT_FALSE(peer.connected.load());
  EXPECT_EQ(peer.send_queue.size(), 1u);
  EXPECT_EQ(peer.queued_bytes.load(), Peer::kMaxQueuedBytes + 1);  // the refused length stays counted

  Peer second(2, addr("203.0.113.7:1"), false, 0, nullptr);
  const auto frame = std::make_shared<const Bytes>(Bytes(1));
  // One-byte frames reach the frame limit while the byte limit stays out of play, since the peer
  // is still connected when the queue is full.
  for (size_t i = 0; i < Peer::kQueueCapacity; ++i) second.enqueue(frame);
  EXPECT_TRUE(second.connected.load());
  second.enqueue(frame);
  EXPECT_FALSE(second.connected.load());
  EXPECT_EQ(second.send_queue.size(), Peer::kQueueCapacity);

  Peer third(3, addr("203.0.113.7:1"), false, 0, nullptr);
  // With the receiving end closed a frame can never be sent, so queuing one disconnects the peer.
  third.send_queue.close_receiver();
  third.enqueue(frame);
  EXPECT_FALSE(third.connected.load());
}

TEST(PeerText, SanitizeNormalizeAndGroups) {
  EXPECT_EQ(net::sanitize_user_agent("/fenk:0.5.9/"), "/fenk:0.5.9/");
  // The tab, the delete character and the three-byte replacement character are dropped; the space
  // and tilde stay. The literal is split because a hex escape would otherwise swallow the "c" or
  // "d" after it.
  EXPECT_EQ(net::sanitize_user_agent("a\tb\x7f" "c\xef\xbf\xbd" "d~ "), "abcd~ ");
  SocketAddress mapped = addr("[::ffff:198.51.100.9]:9483");
  mapped.flow_label = 5;
  EXPECT_EQ(net::normalize_address(mapped), addr("198.51.100.9:9483"));
  SocketAddress v6 = addr("[2001:db8::1]:1");
  v6.flow_label = 7;
  v6.scope_id = 3;
  EXPECT_EQ(net::normalize_address(v6), addr("[2001:db8::1]:1"));
  EXPECT_EQ(net::normalize_address(addr("192.0.2.1:1")), addr("192.0.2.1:1"));
  std::vector<PeerRef> peers;
  for (const char* a : {"192.0.2.1:1", "192.0.3.1:2", "192.1.2.1:1", "[2001:db8::1]:1", "[2001:db8:1::1]:1"}) {
    peers.push_back(std::make_shared<Peer>(peers.size() + 1, addr(a), false, 0, nullptr));
  }
  // Five peers make three groups: IPv4 counts by its first two bytes and IPv6 by its first four,
  // so both 2001:db8 addresses fall together.
  EXPECT_EQ(net::address_groups(peers), (net::GroupSet{{192, 0}, {192, 1}, {0x20, 0x01, 0x0d, 0xb8}}));
}

}  // namespace
}  // namespace fenk
