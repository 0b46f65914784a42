// The network's own threads at work on a regtest node: the maintenance loop dropping a stalled
// download and stopping, and the listener's admission over real loopback connections.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "src/net.h"
#include "src/node.h"
#include "tests/common/temp_dir.h"
#include "tests/net/node_fixture.h"

namespace fenk {
namespace {

using testing_net::add_fake_peer;
using testing_net::addr;
using testing_net::deadline;
using testing_net::NodeOptions;
using testing_net::PowBlocks;
using testing_net::ScriptedPeer;
using testing_net::TestNode;

// connect_only: no seed lookups and no automatic dialling, so the registry holds only the test's peers.
NodeOptions quiet_node() { return NodeOptions{false, {}, true}; }

std::vector<Hash256> sorted(std::vector<Hash256> hashes) {
  std::sort(hashes.begin(), hashes.end(), [](const Hash256& a, const Hash256& b) { return a.bytes < b.bytes; });
  return hashes;
}

// The blocks asked of a peer in "getdata" messages until `count` were asked (in whatever
// split: the maintenance loop may ask for some before the handler asks for the rest), sorted.
std::vector<Hash256> blocks_asked(ScriptedPeer& peer, size_t count) {
  std::vector<Hash256> asked;
  for (int i = 0; i < 100 && asked.size() < count; ++i) {
    const auto getdata = peer.expect(net::kGetdata);
    if (!getdata) break;
    const std::vector<InvItem> items = net::decode_inv(getdata->payload).value();
    for (const InvItem& item : items) {
      EXPECT_EQ(item.type, InvItem::kBlock);
      asked.push_back(item.hash);
    }
  }
  return sorted(std::move(asked));
}

size_t in_flight_of(Node& node, uint64_t peer_id) {
  std::lock_guard lock(node.network.in_flight_mutex);
  size_t n = 0;
  for (const auto& [hash, entry] : node.network.blocks_in_flight) n += entry.first == peer_id ? 1 : 0;
  return n;
}

// A peer that was asked for blocks and lets the requests age past 120 s is dropped, silently and
// without a ban; the blocks go to a peer that can serve them.
TEST(LiveMaintenance, StalledDownloadIsDisconnectedAndAskedElsewhere) {
  TestNode t(quiet_node());
  net::start(t.node, std::nullopt);
  PowBlocks maker = testing_net::blocks_on_genesis(t);
  std::vector<BlockHeader> headers;
  std::vector<Hash256> hashes;
  for (int i = 0; i < 3; ++i) {
    headers.push_back(maker.next_header());
    hashes.push_back(headers.back().block_hash());
  }
  hashes = sorted(std::move(hashes));
  // The staller delivers the headers, so the blocks are asked of it; it never sends them.
  ScriptedPeer staller;
  ASSERT_TRUE(staller.connect(t.node, "203.0.113.7:4000"));
  ASSERT_TRUE(staller.handshake(3));
  staller.send(net::kHeaders, net::encode_headers(headers));
  EXPECT_EQ(blocks_asked(staller, 3), hashes);
  const PeerRef staller_peer = testing_net::peer_at(*t.node, addr("203.0.113.7:4000"));
  ASSERT_TRUE(staller_peer);
  EXPECT_EQ(in_flight_of(*t.node, staller_peer->id), 3u);
  // A peer that could serve them, too late to be asked.
  ScriptedPeer other;
  ASSERT_TRUE(other.connect(t.node, "203.0.113.8:4000"));
  ASSERT_TRUE(other.handshake(3));

  t.clock->advance_nanos(121 * net::kNanosPerSecond);
  EXPECT_TRUE(staller.ended());
  EXPECT_FALSE(staller_peer->connected.load());
  EXPECT_EQ(blocks_asked(other, 3), hashes);
  EXPECT_EQ(in_flight_of(*t.node, staller_peer->id), 0u);
  EXPECT_TRUE(t.lines->take().empty());
  std::lock_guard lock(t.node->network.bans_mutex);
  EXPECT_TRUE(t.node->network.bans.empty());
}

// The stop flag is read only at the top of a pass: set while the thread sleeps (here: held at the
// clock read that ends its first sleep), the pass still runs once, then the loop saves the book and
// disconnects every peer. That pass dials nobody, neither a manual peer nor a book entry for the
// top-up: the saved entry keeps `tried` 0, so the next start may dial it at once.
TEST(LiveMaintenance, StopDuringTheSleepRunsThePassOnceThenSavesAndDisconnects) {
  for (const bool manual : {true, false}) {
    SCOPED_TRACE(manual ? "manual peer" : "top-up from the book");
    TestNode t(manual ? NodeOptions{false, {"192.0.2.1:7"}, true} : NodeOptions{false, {}, false});
    auto ready = add_fake_peer(*t.node, "203.0.113.7:1", true, true);
    {
      std::lock_guard lock(t.node->network.book_mutex);
      net::add_address(t.node->network.addr_book, addr("192.0.2.1:7"), 5);
    }
    // The thread's first read sets its save time; the second is the first pass's "now", after the sleep.
    t.clock->hold_read(2);
    net::start(t.node, std::nullopt);
    ASSERT_TRUE(t.clock->wait_held());
    EXPECT_TRUE(testing_net::drain(*t.node, *ready).empty());
    t.node->network.want_mempool = true;  // the pass answers it: the chain is synced
    t.node->stop = true;
    t.clock->release();
    ASSERT_TRUE(t.node->wait_threads(deadline()));
    const auto got = testing_net::drain(*t.node, *ready);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].command, net::kMempool);
    EXPECT_FALSE(t.node->network.want_mempool.load());
    EXPECT_FALSE(ready->connected.load());
    EXPECT_EQ(t.node->network.pending_connects.load(), 0u);
    EXPECT_EQ(test_temp::read_file(t.dir / "peers.json"),
              "[[\"192.0.2.1:7\",{\"seen\":5,\"tried\":0,\"ok\":0,\"fails\":0}]]");
  }
}

// 100 inbound peers: when three share a /16 the newest of them makes room for a connection from
// loopback; when every one is alone in its group the newcomer is closed unanswered.
TEST(LiveListener, EvictionOverRealSockets) {
  for (const bool crowded : {true, false}) {
    SCOPED_TRACE(crowded ? "three in one group" : "all in different groups");
    TestNode t(quiet_node());
    t.start_network();
    ASSERT_NE(t.port(), 0);
    std::vector<PeerRef> fakes;
    PeerRef newest_of_three;
    for (int i = 0; i < 100; ++i) {
      std::string at = "10." + std::to_string(i) + ".0.1:1";
      if (crowded && (i == 0 || i == 1 || i == 50)) {
        at = "203.0.113." + std::to_string(i + 1) + ":1";
      }
      fakes.push_back(add_fake_peer(*t.node, at, true, true));
      if (crowded && i == 50) newest_of_three = fakes.back();
    }
    ScriptedPeer far;
    ASSERT_TRUE(far.dial(t.node, addr("127.0.0.1:" + std::to_string(t.port()))));
    if (crowded) {
      const auto version = far.receive();
      ASSERT_TRUE(version);
      EXPECT_EQ(version->command, net::kVersion);
      EXPECT_FALSE(newest_of_three->connected.load());
      EXPECT_EQ(testing_net::peer_at(*t.node, newest_of_three->address), nullptr);
      EXPECT_EQ(t.node->network.snapshot().size(), 100u);
      PeerRef admitted;
      for (const PeerRef& p : t.node->network.snapshot()) {
        if (p->address.ip == addr("127.0.0.1:1").ip) admitted = p;
      }
      ASSERT_TRUE(admitted);
      EXPECT_TRUE(admitted->inbound);
    } else {
      EXPECT_TRUE(far.ended());
      EXPECT_EQ(t.node->network.snapshot().size(), 100u);
    }
    for (const PeerRef& p : fakes) {
      if (p != newest_of_three) {
        EXPECT_TRUE(p->connected.load()) << p->address.to_string();
      }
    }
  }
}

// Whether this machine's IPv6 listening sockets also take IPv4 connections, seen as ::ffff:a.b.c.d.
std::optional<std::string> no_dual_stack() {
  auto listener = platform::listen_tcp(addr("[::]:0"), 4);
  if (!listener.ok()) return "no IPv6 listening socket: " + listener.error().to_string();
  const uint16_t port = listener->local_address()->port;
  auto client = platform::connect_tcp(addr("127.0.0.1:" + std::to_string(port)), 2000);
  if (!client.ok()) return "IPv6 sockets here take no IPv4 connections: " + client.error().to_string();
  auto accepted = listener->accept();
  if (!accepted.ok()) return "accept failed: " + accepted.error().to_string();
  auto remote = accepted->remote_address();
  if (!remote.ok() || !remote->ip.is_v4_mapped()) return "IPv4 peers do not arrive IPv4-mapped here";
  return std::nullopt;
}

// A listener on [::] meets an IPv4 peer as ::ffff:127.0.0.1: the ban table is asked for 127.0.0.1,
// and the peer is registered with the plain IPv4 address.
TEST(LiveListener, MappedAddressIsTakenAsIpv4) {
  if (auto why = no_dual_stack()) GTEST_SKIP() << *why;
  TestNode t(quiet_node());
  net::start(t.node, addr("[::]:0"));
  ASSERT_NE(t.port(), 0);
  const SocketAddress listener = addr("127.0.0.1:" + std::to_string(t.port()));
  const IpAddress v4 = addr("127.0.0.1:1").ip;
  {
    std::lock_guard lock(t.node->network.bans_mutex);
    t.node->network.bans[v4] = t.clock->unix_seconds() + 60;
  }
  ScriptedPeer refused;
  ASSERT_TRUE(refused.dial(t.node, listener));
  EXPECT_TRUE(refused.ended());
  EXPECT_TRUE(t.node->network.snapshot().empty());
  {
    std::lock_guard lock(t.node->network.bans_mutex);
    t.node->network.bans.clear();
  }
  ScriptedPeer admitted;
  ASSERT_TRUE(admitted.dial(t.node, listener));
  const auto version = admitted.receive();
  ASSERT_TRUE(version);
  EXPECT_EQ(version->command, net::kVersion);
  const auto peers = t.node->network.snapshot();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_TRUE(peers[0]->address.ip.is_v4());
  EXPECT_EQ(peers[0]->address.ip, v4);
  EXPECT_TRUE(peers[0]->inbound);
}

}  // namespace
}  // namespace fenk
