// A single-threaded HTTP/1.1 server for the local command port: one thread polls the listener and
// every connection, reads requests as they trickle in, and hands complete ones to its caller one at
// a time. Nothing here blocks longer than the wait the caller gives.
//
// Each connection carries one request and one reply, then a lingering close: the sending side is
// shut down and input is discarded for up to 2 s, so a reply is not destroyed by a reset while the
// client still sends. Limits: kMaxConnections open at once; when all are taken, a new connection
// closes the oldest one whose request has not come in whole, and waits in the listener's backlog
// only while every connection has a complete request, is being answered or lingers. A whole
// request within kRequestTimeout of connecting, tested after reading what has arrived; a
// malformed request or a passed deadline closes the connection without a reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/lib/http.h"
#include "src/lib/secret.h"
#include "src/platform/clock.h"
#include "src/platform/socket.h"

namespace fenk::http {

inline constexpr size_t kMaxConnections = 32;
inline constexpr uint64_t kRequestTimeoutNanos = 30'000'000'000;
inline constexpr uint64_t kLingerNanos = 2'000'000'000;
// A reply the client does not read within this time is dropped.
inline constexpr uint64_t kReplyTimeoutNanos = 30'000'000'000;

// A complete request handed to the caller, to be answered through Server::reply.
struct Request {
  uint64_t connection = 0;  // which connection answers
  std::string method;
  std::string target;
  std::vector<Header> headers;
  SecretBuffer body;  // at most kBodyLimit bytes
};

// A reply sent at once by the server itself when a request's headers are refused.
struct Refusal {
  int status = 401;
  std::string reason = "Unauthorized";
  std::string content_type = "application/json";
  std::string body;
};

class Server {
 public:
  // Decides on the headers alone whether a request is served; a refused one gets the Refusal at
  // once, before its body is read.
  using Authorize = std::function<bool(const std::vector<Header>&)>;

  // Requires: `listener` is open; `clock` outlives the server.
  Server(platform::Listener listener, const platform::Clock& clock, Authorize authorize, Refusal refusal);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // Moves every connection on, waiting at most `timeout_ms` for something to happen, and gives the
  // oldest complete request not handed out yet, if any. A failed wait is returned as an error and
  // the server goes on. Requires: the previous request was answered.
  Result<std::optional<Request>, platform::SocketError> wait_request(uint32_t timeout_ms);
  // Answers the request handed out last with `status` and `body` as "application/json". A
  // connection that has gone away costs only this reply.
  void reply(uint64_t connection, int status, std::string_view reason, std::span<const uint8_t> body);
  // Connections open now, lingering ones included.
  size_t connection_count() const;

 private:
  struct Connection;

  using ConnectionList = std::vector<std::unique_ptr<Connection>>;

  bool has_unfinished() const;
  // The earliest accepted connection still reading its request, among those with an id below
  // `newcomers_from`; end() when there is none.
  ConnectionList::iterator oldest_unfinished(uint64_t newcomers_from);
  void accept_waiting();
  void read_from(Connection& c);
  void on_headers(Connection& c);
  void write_to(Connection& c);
  void queue(Connection& c, std::string_view head, std::span<const uint8_t> body);
  void expire(uint64_t now);
  std::optional<Request> take_complete();

  platform::Listener listener_;
  const platform::Clock& clock_;
  Authorize authorize_;
  Refusal refusal_;
  ConnectionList connections_;
  uint64_t next_id_ = 1;
  uint64_t next_order_ = 1;
};

}  // namespace fenk::http
