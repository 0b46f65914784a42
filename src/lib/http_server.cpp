#include "src/lib/http_server.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>

#include "src/platform/socket_poll.h"

namespace fenk::http {
namespace {

// Reads per connection and round, so one fast sender cannot hold the loop.
constexpr int kReadsPerRound = 16;
constexpr size_t kReadSize = 64 * 1024;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace

struct Server::Connection {
  enum class Phase : uint8_t {
    Reading,    // the request is coming in
    Complete,   // waiting to be handed out
    Serving,    // handed out, no reply yet
    Replying,   // the reply is going out; input is discarded
    Lingering,  // our side is shut down; input is discarded until the far end closes or time runs out
  };

  platform::Socket socket;
  uint64_t id = 0;
  uint64_t accepted_at = 0;  // monotonic nanoseconds
  uint64_t deadline = 0;     // of the reply or the lingering close
  uint64_t order = 0;        // when it became complete
  Phase phase = Phase::Reading;
  bool headers_seen = false;
  bool input_ended = false;  // the far end will send nothing more
  bool closed = false;
  RequestParser parser;
  SecretBuffer outgoing;  // interim and final reply bytes not sent yet
  size_t sent = 0;
};

Server::Server(platform::Listener listener, const platform::Clock& clock, Authorize authorize, Refusal refusal)
    : listener_(std::move(listener)), clock_(clock), authorize_(std::move(authorize)), refusal_(std::move(refusal)) {
  // A listener that cannot be made non-blocking would stall the loop in accept; without it we
  // accept nothing rather than hang.
  if (!platform::set_non_blocking(listener_)) listener_.close();
}

Server::~Server() = default;

size_t Server::connection_count() const { return connections_.size(); }

Result<std::optional<Request>, platform::SocketError> Server::wait_request(uint32_t timeout_ms) {
  if (auto ready = take_complete()) return ready;
  std::vector<platform::PollEntry> entries;
  const bool listening = listener_.is_open() && (connections_.size() < kMaxConnections || has_unfinished());
  if (listening) entries.push_back({listener_.native_handle(), true, false});
  for (const auto& c : connections_) {
    const bool reads = !c->input_ended && (c->phase == Connection::Phase::Reading ||
                                           c->phase == Connection::Phase::Replying ||
                                           c->phase == Connection::Phase::Lingering);
    const bool writes = c->sent < c->outgoing.size();
    entries.push_back({c->socket.native_handle(), reads, writes});
  }
  if (entries.empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
    return take_complete();
  }
  if (auto polled = platform::poll(entries, timeout_ms); !polled) return Err{std::move(polled).error()};
  // Connections are read before new ones are accepted, so each gets its first read before a
  // newcomer can push it out.
  const size_t at = listening ? 1 : 0;
  for (size_t i = 0; at + i < entries.size(); ++i) {
    Connection& c = *connections_[i];
    if (entries[at + i].writable) write_to(c);
    if (entries[at + i].readable && !c.closed) read_from(c);
  }
  expire(clock_.monotonic_nanos());
  std::erase_if(connections_, [](const auto& c) { return c->closed; });
  if (listening && entries[0].readable) accept_waiting();
  return take_complete();
}

bool Server::has_unfinished() const {
  return std::any_of(connections_.begin(), connections_.end(),
                     [](const auto& c) { return c->phase == Connection::Phase::Reading; });
}

Server::ConnectionList::iterator Server::oldest_unfinished(uint64_t newcomers_from) {
  // The list is in the order of acceptance.
  return std::find_if(connections_.begin(), connections_.end(), [&](const auto& c) {
    return c->phase == Connection::Phase::Reading && c->id < newcomers_from;
  });
}

void Server::accept_waiting() {
  // A request that has not come in whole holds no claim against a new connection: idle ones must
  // not lock others out. Only those read at least once (not accepted in this call) are pushed out,
  // oldest first.
  const uint64_t newcomers_from = next_id_;
  while (connections_.size() < kMaxConnections || oldest_unfinished(newcomers_from) != connections_.end()) {
    auto accepted = platform::try_accept(listener_);
    if (!accepted || !accepted->has_value()) return;  // a failed accept is tried again next round
    if (connections_.size() >= kMaxConnections) connections_.erase(oldest_unfinished(newcomers_from));
    auto c = std::make_unique<Connection>();
    c->socket = std::move(**accepted);
    c->id = next_id_++;
    c->accepted_at = clock_.monotonic_nanos();
    connections_.push_back(std::move(c));
  }
}

void Server::read_from(Connection& c) {
  std::array<uint8_t, kReadSize> buffer;
  for (int i = 0; i < kReadsPerRound; ++i) {
    auto got = platform::try_receive(c.socket, buffer);
    if (!got) {
      c.closed = true;
      break;
    }
    if (!got->has_value()) break;  // nothing more now
    const size_t n = **got;
    if (c.phase != Connection::Phase::Reading) {
      if (n > 0) continue;  // discarded
      c.input_ended = true;
      c.closed = c.phase == Connection::Phase::Lingering;
      break;
    }
    const auto state = n == 0 ? c.parser.finish() : c.parser.feed(std::span<const uint8_t>(buffer.data(), n));
    if (state == RequestParser::State::Malformed) {
      c.closed = true;
      break;
    }
    if (!c.headers_seen && state != RequestParser::State::Head) {
      c.headers_seen = true;
      on_headers(c);
      if (c.phase != Connection::Phase::Reading) continue;
    }
    if (state == RequestParser::State::Complete) {
      c.phase = Connection::Phase::Complete;
      c.order = next_order_++;
      break;
    }
  }
  secure_wipe(buffer.data(), buffer.size());
}

void Server::on_headers(Connection& c) {
  if (!authorize_(c.parser.headers())) {
    const std::string head = reply_head(refusal_.status, refusal_.reason, refusal_.content_type,
                                        refusal_.body.size(), clock_.unix_seconds());
    queue(c, head, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(refusal_.body.data()), refusal_.body.size()));
    return;
  }
  c.parser.reserve_body();
  if (c.parser.expects_continue() && c.parser.state() == RequestParser::State::Body) {
    c.outgoing.append(kContinue);
    write_to(c);
  }
}

void Server::queue(Connection& c, std::string_view head, std::span<const uint8_t> body) {
  c.outgoing.append(head);
  c.outgoing.append(body);
  c.phase = Connection::Phase::Replying;
  c.deadline = clock_.monotonic_nanos() + kReplyTimeoutNanos;
  write_to(c);
}

void Server::write_to(Connection& c) {
  while (c.sent < c.outgoing.size()) {
    auto put = platform::try_send(c.socket, c.outgoing.span().subspan(c.sent));
    if (!put) {
      c.closed = true;
      return;
    }
    if (!put->has_value()) return;  // no room now
    c.sent += **put;
  }
  if (c.phase == Connection::Phase::Replying) {
    platform::shutdown_send(c.socket);
    c.phase = Connection::Phase::Lingering;
    c.deadline = clock_.monotonic_nanos() + kLingerNanos;
  }
}

void Server::reply(uint64_t connection, int status, std::string_view reason, std::span<const uint8_t> body) {
  for (const auto& c : connections_) {
    if (c->id != connection || c->phase != Connection::Phase::Serving) continue;
    queue(*c, reply_head(status, reason, "application/json", body.size(), clock_.unix_seconds()), body);
    std::erase_if(connections_, [](const auto& x) { return x->closed; });
    return;
  }
}

void Server::expire(uint64_t now) {
  for (const auto& c : connections_) {
    switch (c->phase) {
      case Connection::Phase::Reading:
        if (now - c->accepted_at >= kRequestTimeoutNanos) c->closed = true;
        break;
      case Connection::Phase::Replying:
      case Connection::Phase::Lingering:
        if (now >= c->deadline) c->closed = true;
        break;
      case Connection::Phase::Complete:
      case Connection::Phase::Serving:
        break;
    }
  }
}

std::optional<Request> Server::take_complete() {
  Connection* oldest = nullptr;
  for (const auto& c : connections_)
    if (c->phase == Connection::Phase::Complete && (oldest == nullptr || c->order < oldest->order)) oldest = c.get();
  if (oldest == nullptr) return std::nullopt;
  oldest->phase = Connection::Phase::Serving;
  Request request;
  request.connection = oldest->id;
  request.method = oldest->parser.method();
  request.target = oldest->parser.target();
  request.headers = oldest->parser.headers();
  request.body = oldest->parser.body();
  return request;
}

}  // namespace fenk::http
