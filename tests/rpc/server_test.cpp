// The command server in process over loopback: token check, envelope, JSON failures, HTTP limits
// and timing rules with a manual clock, and the client against it.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "src/lib/http_server.h"
#include "src/platform/clock.h"
#include "src/platform/file.h"
#include "src/platform/socket.h"
#include "src/rpc.h"
#include "tests/common/temp_dir.h"
#include "tests/common/windows_files.h"

namespace fenk {
namespace {

// Time for the server that moves only when a test adds to `nanos`, so deadlines can be crossed at
// once and without sleeping.
class ManualClock final : public platform::Clock {
 public:
  // Fixed, because the Date header is compared as exact text: 784111777 is Sun, 06 Nov 1994
  // 08:49:37 GMT, which TokenCheck expects.
  uint64_t unix_seconds() const override { return 784111777; }
  uint64_t monotonic_nanos() const override { return nanos.load(); }
  // Atomic because tests advance it on their own thread (or inside a dispatcher) while the server
  // thread reads it.
  std::atomic<uint64_t> nanos{1'000'000'000};
};

constexpr uint64_t kSecond = 1'000'000'000;

// A server thread answering with rpc::answer over a dispatcher the test gives.
class TestServer {
 public:
  // Starts the thread last, once the token, dispatcher and server it uses are in place. The token
  // check captures `this`, so the object has to stay where it was built.
  explicit TestServer(rpc::Dispatcher dispatcher) : token_(rpc::make_token()), dispatcher_(std::move(dispatcher)) {
    // Port 0 lets the system choose a free port, so tests running side by side do not collide.
    auto listener = platform::listen_tcp(*SocketAddress::parse("127.0.0.1:0"), 128);
    EXPECT_TRUE(listener);
    // Read here because the listener is moved into the server on the next statement.
    port_ = listener->local_address()->port;
    server_ = std::make_unique<http::Server>(
        std::move(*listener), clock,
        [this](const std::vector<http::Header>& h) { return rpc::token_matches(h, token_); },
        http::Refusal{401, "Unauthorized", "application/json", R"({"error":"unauthorized"})"});
    // One thread does everything: waiting, running the dispatcher and handing over the reply. A
    // dispatcher that takes long therefore holds up the whole server, which
    // RequestThatArrivedDuringALongCommandIsServed relies on.
    thread_ = std::thread([this] {
      while (!stop_) {
        auto next = server_->wait_request(20);
        // Both a failed wait and a wait that ended without a complete request lead back to the
        // check of `stop_`. The short wait is what lets the destructor finish soon.
        if (!next || !next->has_value()) continue;
        const SecretBuffer reply = rpc::answer((*next)->body, dispatcher_);
        server_->reply((*next)->connection, 200, "OK", reply.span());
      }
    });
  }
  // The thread has to be joined before the members it uses go away, and destroying a joinable
  // std::thread would end the process. The dispatcher may run until the join returns, so whatever
  // it captures by reference must be declared before the TestServer in a test.
  ~TestServer() {
    stop_ = true;
    thread_.join();
  }

  uint16_t port() const { return port_; }
  const SecretString& token() const { return token_; }
  std::string bearer() const { return "Bearer " + std::string(token_.view()); }

  // Declared before `server_` and so destroyed after it; the server works with this very object,
  // which is how a change to `nanos` reaches it.
  ManualClock clock;

 private:
  SecretString token_;
  rpc::Dispatcher dispatcher_;
  uint16_t port_ = 0;
  std::unique_ptr<http::Server> server_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

platform::Socket connect_to(uint16_t port) {
  auto socket = platform::connect_tcp(SocketAddress{IpAddress::v4(std::array<uint8_t, 4>{127, 0, 0, 1}), port}, 5000);
  EXPECT_TRUE(socket);
  // A server that never answers fails the test instead of hanging it.
  EXPECT_TRUE(socket->set_timeouts(20'000, 20'000));
  return std::move(*socket);
}

// ASSERT_TRUE returns from this helper only. A failed send marks the test as failed, but the
// calling test carries on with its next statement.
void send_text(platform::Socket& socket, std::string_view text) {
  ASSERT_TRUE(socket.send_all(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
}

// Everything until the server closes (or resets after its reply).
std::string read_to_end(platform::Socket& socket) {
  std::string out;
  std::array<uint8_t, 4096> buffer;
  for (;;) {
    auto got = socket.receive(buffer);
    // An error ends the reading just as an orderly close does, and what had arrived by then is
    // returned. A reset that follows a complete reply thus does not lose the reply, and a
    // connection closed without one gives "".
    if (!got || *got == 0) return out;
    out.append(reinterpret_cast<const char*>(buffer.data()), *got);
  }
}

// Splits at the first blank line. Text without one, such as an empty reply, gives an empty body.
std::string body_of(const std::string& reply) {
  const size_t split = reply.find("\r\n\r\n");
  return split == std::string::npos ? std::string() : reply.substr(split + 4);
}

// `headers` must be empty or end in \r\n, since Content-Length is appended straight after it. For
// the body "{}" the length line reads "Content-Length: 2".
std::string post(const std::string& headers, const std::string& body) {
  return "POST / HTTP/1.1\r\n" + headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Uses a new connection for each request and depends on the server closing it after the reply;
// otherwise the read would last until the socket's timeout.
std::string round_trip(uint16_t port, const std::string& request) {
  auto socket = connect_to(port);
  send_text(socket, request);
  return read_to_end(socket);
}

// What the dispatcher was last called with. The server thread writes it and the test thread reads
// it, so both take `mutex` first.
struct Seen {
  std::mutex mutex;
  std::string method;
  std::vector<std::string> params;
  int calls = 0;
};

// Keeps a reference to `seen`, which must outlive the server. It overwrites the method and
// parameters on each call and only adds to `calls`. The method "fail" gives the error envelope;
// any other gives an object built with "z" before "a", which nlohmann::json writes in sorted
// order, hence {"a":"x","z":1} in the expected replies.
rpc::Dispatcher recording(Seen& seen) {
  return [&seen](std::string_view method, const rpc::ParamList& params) -> rpc::Reply {
    std::lock_guard lock(seen.mutex);
    ++seen.calls;
    seen.method = std::string(method);
    seen.params.clear();
    for (const auto& p : params) seen.params.emplace_back(p.view());
    if (method == "fail") return Err{std::string("it failed")};
    return nlohmann::json{{"z", 1}, {"a", "x"}};
  };
}

TEST(RpcServer, TokenCheck) {
  Seen seen;
  TestServer server(recording(seen));
  const std::string token(server.token().view());
  // The header's name matches in any case and the space after the colon may be missing, but the
  // word Bearer must match exactly and a trailing space counts as part of the value. With two
  // Authorization headers, a right one after a wrong one is enough.
  const struct {
    std::string headers;
    bool served;
  } cases[] = {
      {"", false},
      {"Authorization: " + server.bearer() + "\r\n", true},
      {"authorization: " + server.bearer() + "\r\n", true},
      {"AUTHORIZATION:" + server.bearer() + "\r\n", true},
      {"Authorization: bearer " + token + "\r\n", false},
      {"Authorization: " + server.bearer() + " \r\n", false},
      {"Authorization: " + token + "\r\n", false},
      {"Authorizations: " + server.bearer() + "\r\n", false},
      {"Authorization: Bearer 00\r\nAuthorization: " + server.bearer() + "\r\n", true},
  };
  for (const auto& c : cases) {
    const std::string reply = round_trip(server.port(), post(c.headers, R"({"method":"m"})"));
    if (c.served) {
      EXPECT_EQ(reply.substr(0, 15), "HTTP/1.1 200 OK") << c.headers;
      EXPECT_EQ(body_of(reply), R"({"error":null,"result":{"a":"x","z":1}})") << c.headers;
    } else {
      EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 401") << c.headers;
      EXPECT_EQ(body_of(reply), R"({"error":"unauthorized"})") << c.headers;
    }
  }
  const std::string reply = round_trip(server.port(), post("Authorization: " + server.bearer() + "\r\n", "{}"));
  EXPECT_NE(reply.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
  EXPECT_NE(reply.find("\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"), std::string::npos);
  EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos);
}

TEST(RpcServer, BodiesAndEnvelopes) {
  Seen seen;
  TestServer server(recording(seen));
  const std::string auth = "Authorization: " + server.bearer() + "\r\n";
  // Only broken JSON, too deep nesting or bad UTF-8 stops a body before the dispatcher. Anything
  // else is called with what can be used: a method that is no string becomes "", parameters that
  // are no array become none, and the last of two equal keys wins. String parameters arrive as
  // their bare text, other values as compact JSON with sorted keys. Nesting fails at the 128th
  // bracket, so 200 and 200,000 of them give the same message.
  const struct {
    std::string body;
    std::string reply;  // empty: the dispatcher's own answer
    std::string method;
    std::vector<std::string> params;
  } cases[] = {
      {"", R"({"error":"unexpected end of file at line 1 column 1","result":null})", "", {}},
      {std::string(200, '['), R"({"error":"recursion limit exceeded at line 1 column 128","result":null})", "", {}},
      {std::string(200'000, '['), R"({"error":"recursion limit exceeded at line 1 column 128","result":null})", "", {}},
      {"{\"method\":\"a\xff\"}", R"({"error":"stream did not contain valid UTF-8","result":null})", "", {}},
      {"{} x", "", "", {}},
      {"[]", "", "", {}},
      {"5", "", "", {}},
      {R"({"method":"getblockhash","params":[0]})", "", "getblockhash", {"0"}},
      {R"({"method":"getinfo","params":"x"})", "", "getinfo", {}},
      {R"({"method":7,"params":["s",true,null,{"b":1,"a":[2]},-1.5]})", "", "", {"s", "true", "null", R"({"a":[2],"b":1})", "-1.5"}},
      {R"({"method":"a","method":"b","id":3})", "", "b", {}},
      {R"({"method":"fail"})", R"({"error":"it failed","result":null})", "fail", {}},
  };
  for (const auto& c : cases) {
    {
      // The lock must be released before the request goes out: the dispatcher takes the same mutex
      // on the server thread, so holding it across round_trip would block the reply being waited
      // for.
      std::lock_guard lock(seen.mutex);
      seen.calls = 0;
    }
    const std::string reply = body_of(round_trip(server.port(), post(auth, c.body)));
    // Only the position of the error and the null result are compared here, not the parser's
    // wording. The stray x is the fourth character, after "{", "}" and a space.
    if (c.body == "{} x") {
      EXPECT_NE(reply.find("\"result\":null"), std::string::npos) << reply;
      EXPECT_NE(reply.find(" at line 1 column 4"), std::string::npos) << reply;
      continue;
    }
    if (!c.reply.empty()) {
      EXPECT_EQ(reply, c.reply) << c.body.substr(0, 40);
    }
    std::lock_guard lock(seen.mutex);
    // "fail" has an expected reply of its own and still reaches the dispatcher, unlike the other
    // rows with a fixed reply, which must leave the call count at 0.
    if (c.reply.empty() || c.method == "fail") {
      EXPECT_EQ(seen.calls, 1) << c.body;
      EXPECT_EQ(seen.method, c.method) << c.body;
      EXPECT_EQ(seen.params, c.params) << c.body;
    } else {
      EXPECT_EQ(seen.calls, 0) << c.body.substr(0, 40);
    }
  }
}

TEST(RpcServer, ChunkedRequestAndGetAreServed) {
  Seen seen;
  TestServer server(recording(seen));
  // The chunks hold 5 and 9 bytes, {"met and hod":"q"}, and join to {"method":"q"}. The split
  // inside a key shows that the body is put together before it is parsed; the extension ";x=y" is
  // skipped, and neither GET nor the path matters.
  const std::string request = "GET /any/path HTTP/1.1\r\nAuthorization: " + server.bearer() +
                              "\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"met\r\n9;x=y\r\nhod\":\"q\"}\r\n0\r\n\r\n";
  EXPECT_EQ(body_of(round_trip(server.port(), request)), R"({"error":null,"result":{"a":"x","z":1}})");
  std::lock_guard lock(seen.mutex);
  EXPECT_EQ(seen.method, "q");
}

TEST(RpcServer, MalformedRequestsCloseWithoutReply) {
  Seen seen;
  TestServer server(recording(seen));
  const std::string auth = "Authorization: " + server.bearer() + "\r\n";
  // Each request carries the right token, so the empty reply comes from the malformed part and not
  // from the token check, which would answer 401. In order: a line ended by a bare \n, a folded
  // header, a length that is no number, a chunk size that is not hex, and a header of 70,000
  // bytes.
  for (const std::string& request : {
           "POST / HTTP/1.1\n" + auth + "\r\n",
           "POST / HTTP/1.1\r\n" + auth + "X: a\r\n b\r\n\r\n",
           "POST / HTTP/1.1\r\n" + auth + "Content-Length: x\r\n\r\n",
           "POST / HTTP/1.1\r\n" + auth + "Transfer-Encoding: chunked\r\n\r\nzz\r\n",
           "POST / HTTP/1.1\r\n" + auth + "A: " + std::string(70'000, 'a') + "\r\n\r\n",
       }) {
    EXPECT_EQ(round_trip(server.port(), request), "") << request.substr(0, 40);
  }
  std::lock_guard lock(seen.mutex);
  EXPECT_EQ(seen.calls, 0);
}

TEST(RpcServer, RefusalArrivesWholeWhileTheClientStillSends) {
  Seen seen;
  TestServer server(recording(seen));
  auto socket = connect_to(server.port());
  // There is no token, so the refusal has to be decided from the headers alone. The four chunks
  // below make 4,194,304 of the 9,000,000 announced bytes, so the body never becomes complete.
  send_text(socket, "POST / HTTP/1.1\r\nContent-Length: 9000000\r\n\r\n");
  const std::string chunk(1 << 20, 'x');
  // The server discards the body while it lingers, so these sends do not stall.
  for (int i = 0; i < 4; ++i) send_text(socket, chunk);
  const std::string reply = read_to_end(socket);
  EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 401");
  EXPECT_EQ(body_of(reply), R"({"error":"unauthorized"})");
}

TEST(RpcServer, InterimContinueOnlyAfterTheTokenCheck) {
  Seen seen;
  TestServer server(recording(seen));
  const std::string body = R"({"method":"late"})";
  {
    auto socket = connect_to(server.port());
    send_text(socket, "POST / HTTP/1.1\r\nAuthorization: " + server.bearer() +
                          "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    std::string interim;
    std::array<uint8_t, 256> buffer;
    // Reads only up to the blank line, because the connection stays open for the body and
    // read_to_end would wait for a close that is not due yet.
    while (interim.find("\r\n\r\n") == std::string::npos) {
      auto got = socket.receive(buffer);
      ASSERT_TRUE(got && *got > 0);
      interim.append(reinterpret_cast<const char*>(buffer.data()), *got);
    }
    // Compares everything received so far, so a final reply sent early along with the interim one
    // would fail here.
    EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
    send_text(socket, body);
    EXPECT_EQ(body_of(read_to_end(socket)), R"({"error":null,"result":{"a":"x","z":1}})");
  }
  {
    auto socket = connect_to(server.port());
    // The five bytes are never sent: without a token the first thing to arrive has to be the 401,
    // not an invitation to send the body.
    send_text(socket, "POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    const std::string reply = read_to_end(socket);
    EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 401");
  }
}

TEST(RpcServer, TricklingClientDoesNotDelayOthersAndTimesOut) {
  Seen seen;
  TestServer server(recording(seen));
  auto slow = connect_to(server.port());
  // Stops in the middle of a header name, so the server holds an unfinished request while the next
  // client is served by the same thread.
  send_text(slow, "POST / HTTP/1.1\r\nAuthorization: " + server.bearer() + "\r\nContent-Le");
  EXPECT_EQ(body_of(round_trip(server.port(), post("Authorization: " + server.bearer() + "\r\n", "{}"))),
            R"({"error":null,"result":{"a":"x","z":1}})");
  // One of two announced body bytes: the headers are now complete and the token is right, but the
  // request still is not.
  send_text(slow, "ngth: 2\r\n\r\n{");
  // Jumps from 1 s to 32 s on the manual clock, past the 30 s a request may take.
  server.clock.nanos += 31 * kSecond;
  EXPECT_EQ(read_to_end(slow), "");  // closed without a reply once its 30 s had passed
}

TEST(RpcServer, IdleConnectionsDoNotLockOthersOut) {
  // The manual clock never reaches the 30 s request deadline: only pushing out an idle connection
  // lets the late request in.
  const struct {
    size_t count;
    std::string sent;
  } cases[] = {
      {http::kMaxConnections, ""},
      {100, ""},
      {http::kMaxConnections, "POST / HTTP/1.1\r\nAuthoriz"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.count << " connections sending '" << k.sent << "'");
    Seen seen;
    TestServer server(recording(seen));
    const std::string whole = post("Authorization: " + server.bearer() + "\r\n", "{}");
    std::vector<platform::Socket> idle;
    for (size_t i = 0; i < k.count; ++i) {
      idle.push_back(connect_to(server.port()));
      if (!k.sent.empty()) send_text(idle.back(), k.sent);
    }
    // The reply is the same for every method, so the recorded name is what shows that this very
    // request was served.
    const auto served = [&](const char* method) {
      const std::string body = std::string(R"({"method":")") + method + R"("})";
      EXPECT_EQ(body_of(round_trip(server.port(), post("Authorization: " + server.bearer() + "\r\n", body))),
                R"({"error":null,"result":{"a":"x","z":1}})");
      std::lock_guard lock(seen.mutex);
      EXPECT_EQ(seen.method, method);
    };
    served("late");
    // It pushed out the oldest idle one, closed without a reply, and no other: the next oldest
    // finishes its request and is served.
    EXPECT_EQ(read_to_end(idle[k.count - http::kMaxConnections]), "");
    platform::Socket& kept = idle[k.count - http::kMaxConnections + 1];
    // Sends what is missing from a full request: all of it when nothing was sent before, otherwise
    // the part from "ation: Bearer" on.
    send_text(kept, whole.substr(k.sent.size()));
    EXPECT_EQ(body_of(read_to_end(kept)), R"({"error":null,"result":{"a":"x","z":1}})");
    served("later");
  }
}

TEST(RpcServer, ConnectionsBeyondTheLimitWaitWhileAllAreAnswered) {
  Seen seen;
  TestServer server(recording(seen));
  std::vector<platform::Socket> lingering;
  // Fills every place with a connection that has had its answer but is still open on our side.
  // Unlike the idle ones in the test before, these are not pushed out for a newcomer.
  for (size_t i = 0; i < http::kMaxConnections; ++i) {
    lingering.push_back(connect_to(server.port()));
    send_text(lingering.back(), post("Authorization: " + server.bearer() + "\r\n", "{}"));
    // The reply and the end of our input arrive; the socket stays open, so the server lingers.
    EXPECT_EQ(body_of(read_to_end(lingering.back())), R"({"error":null,"result":{"a":"x","z":1}})");
  }
  // Served only once one of the lingering ones is gone; until then it waits in the backlog.
  auto late = connect_to(server.port());
  // Connecting and sending succeed although the server has not accepted yet, since the system
  // completes the connection in the listen backlog and buffers the bytes.
  send_text(late, post("Authorization: " + server.bearer() + "\r\n", R"({"method":"late"})"));
  // Our close ends the server's lingering on that connection and so makes room for the late one.
  lingering.front().close();
  EXPECT_EQ(body_of(read_to_end(late)), R"({"error":null,"result":{"a":"x","z":1}})");
  std::lock_guard lock(seen.mutex);
  EXPECT_EQ(seen.method, "late");
  // One call for each lingering connection and one for the late request, so none was run twice or
  // dropped.
  EXPECT_EQ(seen.calls, static_cast<int>(http::kMaxConnections) + 1);
}

TEST(RpcServer, RequestThatArrivedDuringALongCommandIsServed) {
  // The dispatcher captures these by reference, so they are declared before the server, whose
  // thread may use them until it is joined.
  std::unique_ptr<platform::Socket> waiting;
  ManualClock* clock = nullptr;
  uint16_t port = 0;
  std::string bearer;
  std::atomic<int> calls{0};
  TestServer server([&](std::string_view method, const rpc::ParamList&) -> rpc::Reply {
    ++calls;
    if (method == "slow") {
      // This runs on the server thread, which cannot accept or read anything until the dispatcher
      // returns. The second request therefore lies waiting for the whole of the slow command.
      waiting = std::make_unique<platform::Socket>(connect_to(port));
      send_text(*waiting, post("Authorization: " + bearer + "\r\n", R"({"method":"quick"})"));
      // More than the 30 s allowed for a request passes while the command runs. That time must not
      // count against the waiting client, whose request was already complete.
      clock->nanos += 31 * kSecond;
    }
    return nlohmann::json(std::string(method));
  });
  // These depend on the finished server and have to be set before the first request, because the
  // "slow" branch reads them.
  clock = &server.clock;
  port = server.port();
  bearer = server.bearer();
  EXPECT_EQ(body_of(round_trip(port, post("Authorization: " + bearer + "\r\n", R"({"method":"slow"})"))),
            R"({"error":null,"result":"slow"})");
  // Set before the reply to "slow" goes out, so it is there once round_trip has returned.
  ASSERT_TRUE(waiting);
  EXPECT_EQ(body_of(read_to_end(*waiting)), R"({"error":null,"result":"quick"})");
}

TEST(RpcServer, ClientAgainstTheServer) {
  Seen seen;
  TestServer server(recording(seen));
  test_temp::TempDir dir;
  Params params = Params::regtest();
  // The client takes the port from the parameters and the token from the cookie in the folder, so
  // both are pointed at the test server.
  params.rpc_port = server.port();
  ASSERT_TRUE(rpc::write_cookie(dir.path(), server.token()));
  const auto reply = rpc::call(params, dir.path(), {"getblockhash", "5"});
  ASSERT_TRUE(reply) << reply.error();
  // Compared as JSON values, so the order of the keys does not matter.
  EXPECT_EQ(*reply, (nlohmann::json{{"a", "x"}, {"z", 1}}));
  {
    std::lock_guard lock(seen.mutex);
    EXPECT_EQ(seen.method, "getblockhash");
    EXPECT_EQ(seen.params, std::vector<std::string>{"5"});
  }
  const auto failed = rpc::call(params, dir.path(), {"fail"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "it failed");

  // A stale or damaged token.
  ASSERT_TRUE(rpc::write_cookie(dir.path(), SecretString(std::string(64, 'a'))));
  // A token of the right length that is not the server's: the text of the 401 body reaches the
  // caller as the error.
  EXPECT_EQ(rpc::call(params, dir.path(), {"x"}).error(), "unauthorized");
  ASSERT_TRUE(rpc::write_cookie(dir.path(), SecretString(std::string(server.token().view()) + "\n")));
  // The client sends the cookie's bytes untrimmed, so the line feed lands inside the Authorization
  // line. The server closes on such a request without a reply, as in
  // MalformedRequestsCloseWithoutReply, and the client has nothing to parse.
  EXPECT_EQ(rpc::call(params, dir.path(), {"x"}).error(), "bad reply from Fenk");
}

TEST(RpcClient, NotRunning) {
  test_temp::TempDir dir;
  Params params = Params::regtest();
  auto listener = platform::listen_tcp(*SocketAddress::parse("127.0.0.1:0"), 1);
  ASSERT_TRUE(listener);
  // A port the system has just handed out and that is given back at once, which makes it unlikely
  // that another program listens there.
  params.rpc_port = listener->local_address()->port;
  listener->close();  // nothing listens there now
  EXPECT_EQ(rpc::call(params, dir.path(), {"getinfo"}).error(), "Fenk does not seem to be running.");
  ASSERT_TRUE(rpc::write_cookie(dir.path(), rpc::make_token()));
  // The same message with a cookie present: a file left by an earlier run must not change what the
  // user is told.
  EXPECT_EQ(rpc::call(params, dir.path(), {"getinfo"}).error(), "Fenk does not seem to be running.");
}

TEST(RpcCookie, FailureLeavesNoTemporaryFile) {
  test_temp::TempDir dir;
  std::filesystem::create_directory(dir.path() / ".cookie");  // a folder cannot be replaced by a file
  const auto written = rpc::write_cookie(dir.path(), rpc::make_token());
  ASSERT_FALSE(written);
  EXPECT_FALSE(written.error().empty());
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  // The one entry is the .cookie folder itself; a temporary file left behind would make it two.
  EXPECT_EQ(entries, 1u);
  EXPECT_FALSE(rpc::write_cookie(dir.path() / "missing", rpc::make_token()));
}

#ifdef _WIN32
// Another program reading .cookie without delete sharing keeps it from being replaced: the token is
// written into it in place, and no temporary file stays behind.
TEST(RpcCookie, OnWindowsAReaderOfTheOldCookieDoesNotKeepTheNewTokenOut) {
  test_temp::TempDir dir;
  // The first cookie has to exist before the reader opens it, so that the second write meets a
  // file in use.
  ASSERT_TRUE(rpc::write_cookie(dir.path(), rpc::make_token()));
  test_windows::HeldFile reader(dir.path() / ".cookie");
  ASSERT_TRUE(reader.is_open());
  const SecretString token = rpc::make_token();
  const auto written = rpc::write_cookie(dir.path(), token);
  ASSERT_TRUE(written) << written.error();
  // The handle was opened on the old file, so seeing the new token through it shows that the same
  // file was rewritten, not replaced by another.
  EXPECT_EQ(reader.read_all(), token.view());
  reader.close();
  EXPECT_EQ(test_temp::read_file(dir.path() / ".cookie"), token.view());
  // Owner-only access can be checked only on a volume that stores access lists.
  if (test_windows::stores_access_lists(dir.path())) {
    EXPECT_EQ(test_windows::owner_only_problem(dir.path() / ".cookie"), "");
  }
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}
#endif

TEST(RpcCookie, TokensAreFreshHex) {
  const SecretString a = rpc::make_token();
  const SecretString b = rpc::make_token();
  // 64 lowercase hex digits stand for 32 bytes. Comparing two tokens catches a generator that
  // returns a constant.
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(std::string(a.view()).find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a.view(), b.view());
}

TEST(RpcClient, RequestBytes) {
  SecretBuffer token;
  // The line feed shows that the cookie's content goes into the header as it is, which
  // ClientAgainstTheServer depends on for its damaged token.
  token.append("tok\n");
  const SecretBuffer request = rpc::client_request(token, {"getblockhash", "5"});
  // Parameters are sent as JSON strings even when they look like numbers, here "5". The body is 40
  // bytes long.
  const std::string body = R"({"method":"getblockhash","params":["5"]})";
  EXPECT_EQ(request.view(), "POST / HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer tok\n\r\n"
                            "Content-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  // Without parameters the request still carries an empty array.
  EXPECT_NE(rpc::client_request(token, {"help"}).view().find(R"({"method":"help","params":[]})"), std::string::npos);
}

TEST(RpcClient, Replies) {
  // The stated length is 1 although the bodies below are longer: the client takes all that follows
  // the blank line and does not cut at Content-Length.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n";
  const std::string chunked_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n";
  // A missing error counts as success and a missing result as null; an error that is no string is
  // given as compact JSON. Chunk sizes are read leniently: "1b" and "+1B " both mean 27. A bad
  // size such as "zz" ends the body but keeps what came before, and so does a cut chunk: "a"
  // announces 10 bytes, only 9 follow, and {} remains. An extension is not accepted here, so
  // "2;ext" leaves an empty body.
  const struct {
    std::string raw;
    bool ok;
    std::string want;  // the result's compact JSON, or the failure text
  } cases[] = {
      {head + R"({"error":null,"result":"s"})", true, R"("s")"},
      {head + R"({"error":null})", true, "null"},
      {head + "[1]", true, "null"},
      {head + R"({"error":"no","result":1})", false, "no"},
      {head + R"({"error":{"b":1,"a":2},"result":1})", false, R"({"a":2,"b":1})"},
      {head + R"({"error":5})", false, "5"},
      {"HTTP/1.1 200 OK\r\n\r", false, "bad reply from Fenk"},
      {head + "{\"error\":\"\xc3\"}", false, "stream did not contain valid UTF-8"},
      {head + "", false, "unexpected end of file at line 1 column 1"},
      {chunked_head + "1b\r\n{\"error\":null,\"result\":[1]}\r\n0\r\n\r\n", true, "[1]"},
      {chunked_head + "+1B \r\n{\"error\":null,\"result\":[1]}\r\n", true, "[1]"},
      {chunked_head + "2\r\n{}\r\nzz\r\nxx", true, "null"},
      {chunked_head + "2;ext\r\n{}\r\n0\r\n\r\n", false, "unexpected end of file at line 1 column 1"},
      {chunked_head + "2\r\n{}\r\na\r\n\"error\":1", true, "null"},
  };
  for (const auto& c : cases) {
    const auto reply = rpc::read_reply(c.raw);
    // Stops the test on a mismatch, since the branches below read either the value or the error,
    // whichever is expected to be there.
    ASSERT_EQ(bool(reply), c.ok) << c.raw;
    if (c.ok) {
      EXPECT_EQ(reply->dump(), c.want) << c.raw;
    } else {
      EXPECT_EQ(reply.error(), c.want) << c.raw;
    }
  }
  EXPECT_EQ(rpc::dechunk("1a\r\n" + std::string(26, 'q') + "\r\n0\r\n\r\n"), std::string(26, 'q'));
  // The size has more hex digits than 64 bits can hold. It must count as invalid and not wrap to a
  // small number, so no data comes out.
  EXPECT_EQ(rpc::dechunk("ffffffffffffffffff\r\nab"), "");
}

}  // namespace
}  // namespace fenk
