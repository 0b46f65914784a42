// The socket layer over loopback. Every wait is bounded by a socket time-out, so a fault shows as
// a failed assertion, never as a hung test.
#include "src/platform/socket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace fenk::platform {
namespace {

constexpr uint32_t kSafetyMs = 20'000;  // ends any wait a fault would make endless

SocketAddress loopback(uint16_t port) {
  return *SocketAddress::parse("127.0.0.1:" + std::to_string(port));
}

// A listener on 127.0.0.1 at a port the system picked, and one connection to it.
struct Pair {
  Listener listener;
  SocketAddress where;
  Socket client;
  Socket server;
};

Pair connected_pair() {
  Pair p;
  auto listener = listen_tcp(loopback(0), 16);
  EXPECT_TRUE(listener.ok()) << listener.error().to_string();
  if (!listener.ok()) return p;
  p.listener = std::move(*listener);
  p.where = *p.listener.local_address();
  auto client = connect_tcp(p.where, kSafetyMs);
  EXPECT_TRUE(client.ok()) << client.error().to_string();
  if (!client.ok()) return p;
  p.client = std::move(*client);
  auto server = p.listener.accept();
  EXPECT_TRUE(server.ok()) << server.error().to_string();
  if (!server.ok()) return p;
  p.server = std::move(*server);
  EXPECT_TRUE(p.client.set_timeouts(kSafetyMs, kSafetyMs).ok());
  EXPECT_TRUE(p.server.set_timeouts(kSafetyMs, kSafetyMs).ok());
  return p;
}

// Reads exactly n bytes, in a bounded number of receives.
std::string receive_exactly(Socket& s, size_t n) {
  std::string out;
  std::vector<uint8_t> buffer(4096);
  for (int i = 0; i < 100'000 && out.size() < n; ++i) {
    const auto got = s.receive(std::span(buffer).first(std::min(buffer.size(), n - out.size())));
    if (!got.ok() || *got == 0) break;
    out.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*got));
  }
  return out;
}

std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(Socket, ListenConnectAcceptAndTalkBothWays) {
  Pair p = connected_pair();
  ASSERT_TRUE(p.server.is_open() && p.client.is_open());
  EXPECT_TRUE(p.where.ip == loopback(0).ip);
  EXPECT_NE(p.where.port, 0);
  EXPECT_TRUE(p.client.set_no_delay(true).ok());

  const std::string hello = "version and a little more";
  ASSERT_TRUE(p.client.send_all(bytes_of(hello)).ok());
  EXPECT_EQ(receive_exactly(p.server, hello.size()), hello);
  // A large message goes out whole even when the kernel takes it in pieces.
  const std::string big(3'000'000, 'z');
  std::thread writer([&] { EXPECT_TRUE(p.server.send_all(bytes_of(big)).ok()); });
  EXPECT_EQ(receive_exactly(p.client, big.size()), big);
  writer.join();

  const auto client_seen = p.server.remote_address();
  ASSERT_TRUE(client_seen.ok());
  EXPECT_EQ(client_seen->ip, loopback(0).ip);
  EXPECT_EQ(*p.client.remote_address(), p.where);
}

TEST(Socket, EndOfStreamAfterThePeerCloses) {
  Pair p = connected_pair();
  ASSERT_TRUE(p.client.send_all(bytes_of("bye")).ok());
  p.client.close();
  EXPECT_FALSE(p.client.is_open());
  EXPECT_EQ(receive_exactly(p.server, 3), "bye");
  uint8_t b = 0;
  const auto end = p.server.receive(std::span(&b, 1));
  ASSERT_TRUE(end.ok());
  EXPECT_EQ(*end, 0u);
}

TEST(Socket, ShutdownWakesABlockedReader) {
  Pair p = connected_pair();
  std::atomic<bool> started{false};
  SocketResult<size_t> got = size_t{99};
  std::thread reader([&] {
    uint8_t b = 0;
    started = true;
    got = p.server.receive(std::span(&b, 1));
  });
  for (int i = 0; i < 1000 && !started; ++i) std::this_thread::yield();
  p.server.shutdown_both();
  reader.join();
  // Woken by the shutdown, not by the time-out (which would be an error).
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(*got, 0u);
  EXPECT_FALSE(p.server.send_all(bytes_of("late")).ok());
}

TEST(Socket, SendingToAClosedPeerFailsWithoutEndingTheProcess) {
  Pair p = connected_pair();
  p.client.close();
  const std::string chunk(64 * 1024, 'x');
  bool failed = false;
  for (int i = 0; i < 1000 && !failed; ++i) {
    const auto sent = p.server.send_all(bytes_of(chunk));
    if (!sent.ok()) {
      EXPECT_FALSE(sent.error().to_string().empty());
      failed = true;
    }
  }
  EXPECT_TRUE(failed);
}

TEST(Socket, AWholeSendHasOneDeadlineHoweverItProgresses) {
  // The far end reads nothing, or a little every 50 ms: each single send moves some bytes now and
  // then, the whole still fails at its deadline.
  for (const size_t read_size : {size_t{0}, size_t{4096}}) {
    SCOPED_TRACE(::testing::Message() << "far end reads " << read_size << " bytes at a time");
    Pair p = connected_pair();
    ASSERT_TRUE(p.server.set_timeouts(kSafetyMs, 0).ok());  // no single send gives up on its own
    std::atomic<bool> done{false};
    Result<void, SocketError> sent;
    std::thread writer([&] {
      const std::string big(16'000'000, 'z');
      sent = p.server.send_all(bytes_of(big), 1000);
      done = true;
    });
    std::vector<uint8_t> buffer(std::max<size_t>(read_size, 1));
    for (int i = 0; i < 400 && !done; ++i) {
      if (read_size > 0) {
        EXPECT_TRUE(p.client.receive(buffer).ok());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(done.load()) << "the send outlived its deadline";
    p.client.close();  // lets a send without a deadline go
    writer.join();
    ASSERT_FALSE(sent.ok());
    EXPECT_FALSE(sent.error().to_string().empty());
  }
}

TEST(Socket, ReceiveTimeOutIsAnError) {
  Pair p = connected_pair();
  ASSERT_TRUE(p.server.set_timeouts(50, 50).ok());
  uint8_t b = 0;
  const auto got = p.server.receive(std::span(&b, 1));
  ASSERT_FALSE(got.ok());
  EXPECT_FALSE(got.error().to_string().empty());
}

TEST(Socket, FailuresCarryTheSystemsText) {
  // A port nobody listens on: the one a closed listener had.
  uint16_t port = 0;
  {
    auto l = listen_tcp(loopback(0), 1);
    ASSERT_TRUE(l.ok());
    port = l->local_address()->port;
  }
  const auto refused = connect_tcp(loopback(port), kSafetyMs);
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(refused.error().to_string().empty());

  // An address in a documentation range: refused, unreachable or timed out, never connected.
  const auto nowhere = connect_tcp(*SocketAddress::parse("192.0.2.1:9"), 200);
  ASSERT_FALSE(nowhere.ok());
  EXPECT_FALSE(nowhere.error().to_string().empty());

  // A port in use is not shared.
  auto first = listen_tcp(loopback(0), 4);
  ASSERT_TRUE(first.ok());
  const auto second = listen_tcp(*first->local_address(), 4);
  ASSERT_FALSE(second.ok());
  EXPECT_FALSE(second.error().to_string().empty());
}

TEST(Socket, ListensOnEveryAddress) {
  auto any = listen_tcp(*SocketAddress::parse("0.0.0.0:0"), 4);
  ASSERT_TRUE(any.ok()) << any.error().to_string();
  const uint16_t port = any->local_address()->port;
  auto client = connect_tcp(loopback(port), kSafetyMs);
  ASSERT_TRUE(client.ok()) << client.error().to_string();
  auto server = any->accept();
  ASSERT_TRUE(server.ok());
  EXPECT_EQ(server->remote_address()->ip, loopback(0).ip);
}

TEST(Socket, Ipv6Loopback) {
  auto listener = listen_tcp(*SocketAddress::parse("[::1]:0"), 4);
  if (!listener.ok()) GTEST_SKIP() << "no IPv6 loopback here: " << listener.error().to_string();
  const SocketAddress where = *listener->local_address();
  EXPECT_EQ(where.ip, IpAddress::parse("::1"));
  auto client = connect_tcp(where, kSafetyMs);
  ASSERT_TRUE(client.ok()) << client.error().to_string();
  auto server = listener->accept();
  ASSERT_TRUE(server.ok());
  const auto peer = server->remote_address();
  ASSERT_TRUE(peer.ok());
  EXPECT_EQ(peer->to_string().substr(0, 5), "[::1]");
}

TEST(Socket, MovesHandOverTheHandle) {
  Pair p = connected_pair();
  Socket moved = std::move(p.client);
  EXPECT_FALSE(p.client.is_open());
  ASSERT_TRUE(moved.is_open());
  ASSERT_TRUE(moved.send_all(bytes_of("x")).ok());
  EXPECT_EQ(receive_exactly(p.server, 1), "x");
  moved = Socket();  // closes
  uint8_t b = 0;
  EXPECT_EQ(*p.server.receive(std::span(&b, 1)), 0u);
}

TEST(Resolver, NamesAndAddressTexts) {
  const auto numeric = resolve_host("127.0.0.1", 9483);
  ASSERT_TRUE(numeric.ok()) << numeric.error().to_string();
  ASSERT_FALSE(numeric->empty());
  EXPECT_EQ(numeric->front(), loopback(9483));

  const auto local = resolve_host("localhost", 29483);
  ASSERT_TRUE(local.ok()) << local.error().to_string();
  ASSERT_FALSE(local->empty());
  for (const SocketAddress& a : *local) {
    EXPECT_EQ(a.port, 29483);
    EXPECT_TRUE(a.ip == loopback(0).ip || a.ip == *IpAddress::parse("::1")) << a.to_string();
  }

  const auto v6 = resolve_host("::1", 1);
  if (v6.ok() && !v6->empty()) {
    EXPECT_EQ(v6->front().to_string(), "[::1]:1");
  }

  const auto nul = resolve_host(std::string_view("local\0host", 10), 1);
  ASSERT_FALSE(nul.ok());
  EXPECT_FALSE(nul.error().to_string().empty());
}

}  // namespace
}  // namespace fenk::platform
