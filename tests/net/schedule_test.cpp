// The clock-dependent decisions of the download, the maintenance loop, the outbound connections and
// the listener, as tables of their boundaries.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "src/net.h"
#include "tests/net/node_fixture.h"

namespace fenk::net {
namespace {

using testing_net::addr;

// The schedule functions take times in nanoseconds; these units let the tables state boundaries in
// seconds and milliseconds.
constexpr uint64_t kS = kNanosPerSecond;
constexpr uint64_t kMs = 1'000'000;

TEST(PickDownloadPeer, FewestInFlightFirstMetAndHighEnough) {
  // A candidate is an id, a best height and a number of blocks in flight, while the answer is an
  // index into the list: in the second row, index 2 is the peer with id 3. A peer with 16 in
  // flight is full, and a tie goes to the earlier one.
  const struct {
    std::vector<DownloadCandidate> peers;
    uint32_t height;
    std::optional<size_t> chosen;
  } cases[] = {
      {{{1, 100, 16}, {2, 100, 3}, {3, 100, 3}}, 50, 1},  // 16 full; the first of the two with 3
      {{{1, 100, 16}, {2, 40, 3}, {3, 100, 3}}, 50, 2},   // too low for the block
      {{{1, 100, 16}}, 50, std::nullopt},                 // a lone peer at 16
      {{{1, 100, 15}}, 50, 0},
      {{{1, 50, 0}}, 50, 0},  // exactly high enough
      {{{1, 49, 0}}, 50, std::nullopt},
      {{}, 1, std::nullopt},
      {{{1, 100, 5}, {2, 100, 2}, {3, 100, 2}, {4, 100, 1}}, 1, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pick_download_peer(c.peers, c.height), c.chosen) << c.peers.size() << " " << c.height;
  }
}

TEST(ExpiredRequests, StrictlyMoreThan120SecondsAndRefresh) {
  InFlight table;
  Hash256 a, b, c;
  a.bytes[0] = 1;
  b.bytes[0] = 2;
  c.bytes[0] = 3;
  const uint64_t now = 1000 * kS;
  table[a] = {7, now - 120 * kS};
  table[b] = {8, now - 121 * kS};
  // A plain unsigned subtraction would wrap here and make the newest request look immensely old.
  table[c] = {9, now + kS};  // a time after now never counts
  // The result names peers, not blocks. An age of exactly 120 seconds is still allowed, so only
  // peer 8 is late.
  EXPECT_EQ(expired_requests(table, now), (std::set<uint64_t>{8}));
  // Restarts the clock for peer 8's requests without touching those of the others.
  refresh_requests(table, 8, now);
  EXPECT_TRUE(expired_requests(table, now).empty());
  // Peer 7 is now 241 seconds old and peer 8 is 121, counted from its refresh.
  EXPECT_EQ(expired_requests(table, now + 121 * kS), (std::set<uint64_t>{7, 8}));  // 9 is 120 s old
  EXPECT_EQ(not_in_flight(table, {a, Hash256{}}), std::vector<Hash256>{Hash256{}});
  // Recording gives the hash an owner and a time, so it would no longer count as free to request.
  record_requests(table, 4, {Hash256{}}, now);
  EXPECT_EQ(table.at(Hash256{}), std::make_pair(uint64_t{4}, now));
}

TEST(PingAction, Boundaries) {
  const uint64_t t0 = 100 * kS;  // connected_at
  PeerState fresh;
  fresh.version_seen = fresh.verack_seen = true;
  // A set nonce means that a ping is unanswered; its age runs from ping_sent, not from the
  // connection.
  PeerState waiting = fresh;  // a ping outstanding since t0 + 10 s
  waiting.ping_nonce = 5;
  waiting.ping_sent = t0 + 10 * kS;
  PeerState answered = fresh;  // the pong came at t0 + 10 s
  answered.ping_sent = t0 + 10 * kS;
  answered.ping_ms = 3;
  PeerState halfway;
  halfway.version_seen = true;
  // The first ping is due as soon as two whole seconds have passed, while the 20, 60 and 180
  // second limits have to be exceeded. The unanswered ping was sent at 10 s, so its 180 seconds
  // end at 190 s.
  const struct {
    const char* what;
    const PeerState* state;
    uint64_t at;
    PingAction action;
  } cases[] = {
      {"handshake done at 1.5 s, tick at 1.9 s", &fresh, t0 + 1900 * kMs, PingAction::Nothing},
      {"first ping at 2 whole seconds", &fresh, t0 + 2 * kS, PingAction::Ping},
      {"unanswered at 180.0 s", &waiting, t0 + 190 * kS, PingAction::Nothing},
      {"unanswered at 180.1 s", &waiting, t0 + 190 * kS + 100 * kMs, PingAction::Disconnect},
      {"pong + 60.0 s", &answered, t0 + 70 * kS, PingAction::Nothing},
      {"pong + 60.1 s", &answered, t0 + 70 * kS + 100 * kMs, PingAction::Ping},
      {"no verack at 20.0 s", &halfway, t0 + 20 * kS, PingAction::Nothing},
      {"no verack at 20.1 s", &halfway, t0 + 20 * kS + 100 * kMs, PingAction::Disconnect},
  };
  for (const auto& c : cases) EXPECT_EQ(ping_action(*c.state, t0, c.at), c.action) << c.what;
  PeerState measured = fresh;  // a pong arrived but ping_sent was never set: no first ping
  measured.ping_ms = 1;
  EXPECT_EQ(ping_action(measured, t0, t0 + 5 * kS), PingAction::Nothing);
}

TEST(ExpireAsked, FiveWholeSeconds) {
  std::unordered_map<Hash256, uint64_t, crypto::KeyedHash> asked;
  Hash256 young, old;
  young.bytes[0] = 1;
  old.bytes[0] = 2;
  const uint64_t now = 1000 * kS;
  // At 4.9 seconds only four whole seconds have passed, so the entry stays and the call reports
  // that nothing was removed.
  asked[young] = now - 4900 * kMs;
  EXPECT_FALSE(expire_asked(asked, now));
  asked[old] = now - 5 * kS;
  EXPECT_TRUE(expire_asked(asked, now));
  EXPECT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked.count(young), 1u);
}

TEST(SeedSchedule, IntervalsAndBookSize) {
  const uint64_t now = 10'000 * kS;
  // Without peers a new query needs more than 60 seconds since the last one. With peers it needs
  // more than 600 and a small address book: 5 entries count as small, 8 do not, however long ago
  // the last query was. No last time means none was made yet.
  const struct {
    size_t peers;
    size_t book;
    std::optional<uint64_t> last;
    bool due;
  } cases[] = {
      {0, 0, std::nullopt, true},  // first tick
      {0, 0, now - 60 * kS, false},
      {0, 0, now - 60 * kS - 1, true},
      {0, 100, now - 61 * kS, true},  // with no peer the book size does not matter
      {3, 5, now - 600 * kS, false},
      {3, 5, now - 600 * kS - 1, true},
      {3, 5, std::nullopt, true},
      {3, 8, std::nullopt, false},
      {3, 8, now - 10'000 * kS, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(seed_due(c.peers, c.book, c.last, now), c.due) << c.peers << " " << c.book;
  }
}

TEST(TopUp, CountsOutboundAndPending) {
  // Pending dials count as if connected: 7 + 1 fills the eight places, while 0 + 7 leaves one.
  EXPECT_FALSE(wants_outbound(7, 1));
  EXPECT_TRUE(wants_outbound(7, 0));
  EXPECT_FALSE(wants_outbound(8, 0));
  EXPECT_TRUE(wants_outbound(0, 7));
}

TEST(ManualPeerText, FormsAndPorts) {
  // The default port is added only when the text has none. A bare IPv6 address is put in brackets
  // first, so its last group is not mistaken for a port.
  const struct {
    const char* text;
    const char* dialled;
  } cases[] = {
      {"192.0.2.1:9483", "192.0.2.1:9483"},
      {"192.0.2.1", "192.0.2.1:29483"},  // the network's port, whatever -port says
      {"node.example", "node.example:29483"},
      {"node.example:1234", "node.example:1234"},
      {"2001:db8::1", "[2001:db8::1]:29483"},
      {"[2001:db8::1]:5", "[2001:db8::1]:5"},
      {"localhost:80", "localhost:80"},
  };
  for (const auto& c : cases) EXPECT_EQ(manual_peer_text(c.text, 29483), c.dialled) << c.text;
}

TEST(AlreadyConnected, ByAddressOrAnnouncedListeningAddress) {
  auto out = std::make_shared<Peer>(1, addr("192.0.2.1:9483"), false, 0, nullptr);
  auto in = std::make_shared<Peer>(2, addr("198.51.100.9:50000"), true, 0, nullptr);
  // An inbound connection comes from a temporary port, here 50000, so the peer is also matched by
  // the address it listens on. Otherwise the node could dial a peer it already has.
  in->state.listen_address = addr("198.51.100.9:9483");
  const std::vector<PeerRef> snapshot = {out, in};
  EXPECT_TRUE(is_connected(snapshot, addr("192.0.2.1:9483")));
  EXPECT_TRUE(is_connected(snapshot, addr("198.51.100.9:9483")));
  EXPECT_TRUE(is_connected(snapshot, addr("198.51.100.9:50000")));
  EXPECT_FALSE(is_connected(snapshot, addr("192.0.2.1:9484")));
  SocketAddress scoped = addr("[2001:db8::1]:1");
  auto v6 = std::make_shared<Peer>(3, scoped, false, 0, nullptr);
  // Changed after the peer was made, so the two addresses differ in scope alone.
  scoped.scope_id = 2;  // the whole socket address counts
  EXPECT_FALSE(is_connected({v6}, scoped));
}

TEST(Groups, TestedOffRegtestOnly) {
  // Both addresses start with 198.51 and so share a group; only the flag differs between the two
  // checks.
  const GroupSet connected = {network_group(addr("198.51.7.1:1").ip)};
  const auto same16 = addr("198.51.9.9:1");
  EXPECT_FALSE(is_candidate(same16, AddrInfo{}, 1000, true, connected));  // main: skipped
  EXPECT_TRUE(is_candidate(same16, AddrInfo{}, 1000, false, connected));  // regtest: allowed
}

// Ids run from 1 in list order, so a higher id stands for a newer connection.
std::vector<PeerRef> inbound_from(const std::vector<std::string>& addresses) {
  std::vector<PeerRef> out;
  for (const auto& a : addresses) out.push_back(std::make_shared<Peer>(out.size() + 1, addr(a), true, 0, nullptr));
  return out;
}

TEST(Admission, EveryCase) {
  using Kind = Admission::Kind;
  // Ban times are in seconds, unlike the nanoseconds used by the tables above.
  const uint64_t now = 1'000'000;
  std::unordered_map<IpAddress, uint64_t, crypto::KeyedHash> bans;
  const IpAddress ip = addr("203.0.113.7:1").ip;
  // Four connections from one IP are the most allowed, so a fifth is refused and a fourth is
  // admitted. Loopback has no such limit.
  const auto four = inbound_from({"203.0.113.7:1", "203.0.113.7:2", "203.0.113.7:3", "203.0.113.7:4"});
  EXPECT_EQ(admit_inbound(four, ip, bans, now).kind, Kind::Refuse);
  const auto three = inbound_from({"203.0.113.7:1", "203.0.113.7:2", "203.0.113.7:3"});
  EXPECT_EQ(admit_inbound(three, ip, bans, now).kind, Kind::Admit);
  const auto loop = inbound_from({"127.0.0.1:1", "127.0.0.1:2", "127.0.0.1:3", "127.0.0.1:4", "127.0.0.1:5"});
  EXPECT_EQ(admit_inbound(loop, addr("127.0.0.1:9").ip, bans, now).kind, Kind::Admit);
  // A v4 address never equals a v6 one.
  EXPECT_EQ(admit_inbound(four, addr("[::ffff:203.0.113.7]:1").ip, bans, now).kind, Kind::Admit);

  // A ban holds while its end is later than now, so it has lapsed in the very second it names.
  bans[ip] = now + 1;
  EXPECT_EQ(admit_inbound({}, ip, bans, now).kind, Kind::Refuse);
  bans[ip] = now;  // ends this second
  EXPECT_EQ(admit_inbound({}, ip, bans, now).kind, Kind::Admit);

  // 100 inbound peers: three share one /16, the rest all differ.
  std::vector<std::string> spread;
  // The first 97 peers each have their own group. The three that share 198.51 follow with ids 98
  // to 100, which makes theirs the largest group and id 100 its newest member.
  for (int i = 0; i < 97; ++i) spread.push_back(std::to_string(1 + i) + ".1.1.1:1");
  for (const char* a : {"198.51.1.1:1", "198.51.2.2:1", "198.51.3.3:1"}) spread.push_back(a);
  const auto full = inbound_from(spread);
  const Admission evict = admit_inbound(full, addr("8.8.8.8:1").ip, bans, now);
  EXPECT_EQ(evict.kind, Kind::Evict);
  EXPECT_EQ(evict.evict, 100u);  // the newest of the three
  std::vector<std::string> all_different;
  for (int i = 0; i < 100; ++i) all_different.push_back(std::to_string(1 + i) + ".1.1.1:1");
  // With all 100 places taken and no group larger than one, there is no crowded group to evict
  // from, so the newcomer is refused.
  EXPECT_EQ(admit_inbound(inbound_from(all_different), addr("8.8.8.8:1").ip, bans, now).kind, Kind::Refuse);
  // 99 inbound peers: admitted without eviction.
  all_different.pop_back();
  EXPECT_EQ(admit_inbound(inbound_from(all_different), addr("8.8.8.8:1").ip, bans, now).kind, Kind::Admit);
}

}  // namespace
}  // namespace fenk::net
