// TCP sockets and the system's name resolver.
//
// The platform's socket library is started once, at the first use of any function here (POSIX:
// SIGPIPE is ignored for the whole process, so a peer that closes while we write never ends the
// program; Win32: WSAStartup). Every failure is a SocketError carrying the system's own text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/platform/socket_address.h"
#include "src/result.h"

namespace fenk::platform {

struct SocketError {
  std::string message;  // the system's text, e.g. "Connection refused"

  const std::string& to_string() const { return message; }
};

template <class T>
using SocketResult = Result<T, SocketError>;

// The system's socket handle: a file descriptor on POSIX, a SOCKET on Win32.
using NativeSocket = std::uintptr_t;
inline constexpr NativeSocket kInvalidSocket = ~NativeSocket{0};

// A connected TCP stream, closed by its destructor. Move-only.
// Threads: send_all, receive, shutdown_both and the queries may run at once from different
// threads (one reader, one writer, anyone shutting down); the object itself must not be moved or
// destroyed meanwhile.
class Socket {
 public:
  Socket() = default;
  explicit Socket(NativeSocket handle) : handle_(handle) {}
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  bool is_open() const { return handle_ != kInvalidSocket; }

  // Writes every byte, in as many sends as it takes. A send error, its time-out or a send that
  // takes nothing fails; how much went out before is then unknown.
  Result<void, SocketError> send_all(std::span<const uint8_t> bytes);
  // Reads at most out.size() bytes into out; the count read, 0 once the peer has closed or the
  // socket was shut down. The receive time-out fails. Requires: out is not empty.
  SocketResult<size_t> receive(std::span<uint8_t> out);
  // Ends both directions: a receive blocked in another thread returns, later sends fail. The
  // handle stays open until the destructor. Errors are ignored.
  void shutdown_both();
  Result<void, SocketError> set_no_delay(bool on);
  // Time-outs of a single receive and a single send; 0 waits forever.
  Result<void, SocketError> set_timeouts(uint32_t receive_ms, uint32_t send_ms);
  // The far end's address.
  SocketResult<SocketAddress> remote_address() const;
  // Closes the handle now; afterwards is_open() is false.
  void close();

 private:
  NativeSocket handle_ = kInvalidSocket;
};

// A listening TCP socket, closed by its destructor. Move-only.
class Listener {
 public:
  Listener() = default;
  explicit Listener(NativeSocket handle) : handle_(handle) {}
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  bool is_open() const { return handle_ != kInvalidSocket; }

  // Blocks until a connection arrives and returns it.
  SocketResult<Socket> accept();
  // The address the socket is bound to (with the port the system picked for port 0).
  SocketResult<SocketAddress> local_address() const;
  void close();

 private:
  NativeSocket handle_ = kInvalidSocket;
};

// Opens a TCP connection to `address`, giving up after `timeout_ms` milliseconds.
SocketResult<Socket> connect_tcp(const SocketAddress& address, uint32_t timeout_ms);

// Binds a TCP socket to `address` (port 0: the system picks one) and listens with `backlog`
// waiting connections. The address may be reused at once after a close, but never shared by two
// live listeners.
SocketResult<Listener> listen_tcp(const SocketAddress& address, int backlog);

// Asks the system's resolver for the TCP addresses of `host` (a name or an address text, UTF-8)
// with `port`: IPv4 and IPv6, in the resolver's order. An empty list is not an error.
SocketResult<std::vector<SocketAddress>> resolve_host(std::string_view host, uint16_t port);

}  // namespace fenk::platform
