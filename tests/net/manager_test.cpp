// The network manager's registry queries, manual peers, bans and book saving.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "src/net.h"
#include "tests/wallet/temp_folder.h"

namespace fenk {
namespace {

// Drives PeerManager objects directly, without a running node: peers and bans go straight into its
// public maps, and the current time is passed in as a number, so connection ages and ban ends are
// checked to the second without waiting. The query and ban tests run on one thread. The last test
// has two threads share one manager and one folder, and checks what the address book file holds
// after each save.
constexpr uint64_t kSecond = 1'000'000'000;

SocketAddress addr(const std::string& text) { return SocketAddress::parse(text).value(); }

// Even ids become inbound peers, and each peer connects at second 5 with no socket behind it.
// Agent and height derive from the id, so id 7 gives "/agent:7/" and 70. An id already in the map
// would leave the old entry in place, so each test uses distinct ids.
PeerRef add_peer(PeerManager& m, uint64_t id, const std::string& where, bool version, bool verack) {
  auto peer = std::make_shared<Peer>(id, addr(where), id % 2 == 0, 5 * kSecond, nullptr);
  peer->state.version_seen = version;
  peer->state.verack_seen = verack;
  peer->state.user_agent = "/agent:" + std::to_string(id) + "/";
  peer->state.start_height = static_cast<uint32_t>(id * 10);
  m.peers.emplace(id, peer);
  return peer;
}

TEST(PeerManagerQueries, PeerInfoOrderAndCounts) {
  PeerManager m({}, false);
  add_peer(m, 7, "192.0.2.7:1", true, true);
  add_peer(m, 3, "[2001:db8::3]:3", true, true)->state.ping_ms = 42;
  add_peer(m, 12, "192.0.2.12:12", true, true);
  add_peer(m, 5, "192.0.2.5:5", true, false);   // version, no verack
  add_peer(m, 9, "192.0.2.9:9", false, false);  // nothing yet
  EXPECT_EQ(m.connection_count(), 3u);
  // Rows come in id order (3, 7, 12), not in the order of insertion, and peers 5 and 9 are left
  // out because their handshake is incomplete. The age is cut to whole seconds: 12.5 - 5 = 7.5
  // gives 7.
  const auto rows = m.peer_info(12 * kSecond + kSecond / 2);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (PeerInfo{"[2001:db8::3]:3", false, "/agent:3/", 30, 42, 7}));
  EXPECT_EQ(rows[1], (PeerInfo{"192.0.2.7:1", false, "/agent:7/", 70, std::nullopt, 7}));
  EXPECT_EQ(rows[2], (PeerInfo{"192.0.2.12:12", true, "/agent:12/", 120, std::nullopt, 7}));
}

TEST(PeerManagerQueries, AddNodeKeepsOneCopyOfEachText) {
  PeerManager m({"a.example", "b.example:1"}, false);
  // Texts are compared exactly, so a different case or port counts as a new entry. New ones go
  // after those given at construction.
  for (const char* text : {"a.example", "A.example", "b.example:1", "b.example:2", "a.example"}) m.add_node(text);
  EXPECT_EQ(m.manual_peer_list(), (std::vector<std::string>{"a.example", "b.example:1", "A.example", "b.example:2"}));
}

TEST(PeerManagerQueries, ConstructionDefaults) {
  PeerManager a({}, true);
  PeerManager b({}, false);
  EXPECT_TRUE(a.connect_only);
  EXPECT_EQ(a.next_peer_id.load(), 1u);
  EXPECT_EQ(a.listen_port.load(), 0u);
  EXPECT_NE(a.local_nonce, b.local_nonce);  // random: equal with probability 2^-64
}

TEST(PeerManagerQueries, DisconnectAllClearsEveryPeer) {
  PeerManager m({}, false);
  auto p1 = add_peer(m, 1, "192.0.2.1:1", true, true);
  auto p2 = add_peer(m, 2, "192.0.2.2:1", false, false);
  m.disconnect_all();
  EXPECT_FALSE(p1->connected.load());
  EXPECT_FALSE(p2->connected.load());
}

TEST(WakeListener, PortZeroDoesNothingOtherwiseAcceptReturns) {
  PeerManager m({}, false);
  m.wake_listener();  // not listening: no connection is tried

  auto listener = platform::listen_tcp(addr("127.0.0.1:0"), 8);
  ASSERT_TRUE(listener.ok()) << listener.error().to_string();
  // The system chose the port, so it must be stored before the wake-up. With 0 left here no
  // connection would be made, and the accept below would block.
  m.listen_port = listener->local_address()->port;
  m.wake_listener();
  auto accepted = listener->accept();  // the wake-up connection is already queued
  EXPECT_TRUE(accepted.ok());
}

TEST(Bans, EndingThisSecondNoLongerRefusesAndIsSwept) {
  PeerManager m({}, false);
  const uint64_t now = 1'700'000'000;
  const auto ip = addr("198.51.100.9:1").ip;
  m.ban(ip, now);
  EXPECT_EQ(m.bans.at(ip), now + PeerManager::kBanSeconds);
  EXPECT_TRUE(m.is_banned(ip, now + PeerManager::kBanSeconds - 1));
  EXPECT_FALSE(m.is_banned(ip, now + PeerManager::kBanSeconds));
  // This ban ends one second after the sweep time, so it must survive while the one ending exactly
  // then is removed.
  m.bans[addr("198.51.100.10:1").ip] = now + PeerManager::kBanSeconds + 1;
  {
    std::lock_guard lock(m.bans_mutex);
    net::expire_bans(m.bans, now + PeerManager::kBanSeconds);
  }
  EXPECT_EQ(m.bans.count(ip), 0u);
  EXPECT_EQ(m.bans.size(), 1u);
}

TEST(Bans, LoopbackNeverBanned) {
  PeerManager m({}, false);
  for (const char* text : {"127.0.0.1:1", "127.0.0.5:1", "127.255.255.255:1", "[::1]:1"}) m.ban(addr(text).ip, 1);
  EXPECT_TRUE(m.bans.empty());
  // The nearest addresses outside the loopback ranges can still be banned.
  m.ban(addr("[::2]:1").ip, 1);
  m.ban(addr("128.0.0.1:1").ip, 1);
  EXPECT_EQ(m.bans.size(), 2u);
}

TEST(SavePeers, TwoThreadsSavingDifferentBooksLeaveOneWholeFile) {
  testing::TempFolder dir;
  PeerManager a({}, false);
  PeerManager b({}, false);
  for (uint32_t i = 0; i < 2000; ++i) {
    a.addr_book[addr("192.0.2.1:" + std::to_string(i + 1))] = AddrInfo{i, 0, 0, 0};
    b.addr_book[addr("[2001:db8::1]:" + std::to_string(i + 1))] = AddrInfo{i, 1, 1, 1};
  }
  // Two threads (the maintenance loop's last save and the shutdown's) alternately put their book
  // into one manager and save it; every file read back must be one whole book.
  std::atomic<bool> failed{false};
  // The lock is released before the save, so the other thread may swap in its book in between. A
  // round therefore checks only for 2000 entries, the size of both books, not whose book was read
  // back.
  auto saver = [&](const net::AddrBook& book) {
    for (int round = 0; round < 10; ++round) {
      {
        std::lock_guard lock(a.book_mutex);
        a.addr_book = book;
      }
      net::save_peers(a, dir.path());
      net::AddrBook loaded;
      net::load_peers(dir.path(), loaded);
      if (loaded.size() != 2000) failed = true;
    }
  };
  // Copies are needed because the threads keep overwriting a.addr_book, which must not be their
  // source as well.
  const net::AddrBook book_a = a.addr_book;
  const net::AddrBook book_b = b.addr_book;
  std::thread t1(saver, std::cref(book_a));
  std::thread t2(saver, std::cref(book_b));
  t1.join();
  t2.join();
  EXPECT_FALSE(failed.load());
  net::AddrBook final_book;
  net::load_peers(dir.path(), final_book);
  // Either thread may save last, but the contents must match one book entirely; a mixture of both
  // fails even with the right count.
  EXPECT_TRUE(final_book == book_a || final_book == book_b);
}

}  // namespace
}  // namespace fenk
