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
#include <utility>
#include <vector>

#include "src/platform/socket_address.h"
#include "src/result.h"

namespace fenk::platform {

struct SocketError {
  std::string message;  // the system's text, e.g. "Connection refused"
  bool reset = false;   // try_receive only: the far end reset the connection

  const std::string& to_string() const { return message; }
};

template <class T>
using SocketResult = Result<T, SocketError>;

// The system's socket handle: a file descriptor on POSIX, a SOCKET on Win32.
using NativeSocket = std::uintptr_t;
inline constexpr NativeSocket kInvalidSocket = ~NativeSocket{0};

namespace detail {

// Owns one native handle and closes it on destruction or reset. Move-only.
class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(NativeSocket handle) : handle_(handle) {}
  OwnedHandle(OwnedHandle&& other) noexcept : handle_(std::exchange(other.handle_, kInvalidSocket)) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, kInvalidSocket);
    }
    return *this;
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() { reset(); }

  NativeSocket get() const { return handle_; }
  // Closes the handle, if any; afterwards get() is kInvalidSocket.
  void reset();

 private:
  NativeSocket handle_ = kInvalidSocket;
};

}  // namespace detail

// A connected TCP stream, closed by its destructor. Move-only.
// Threads: send_all, receive, shutdown_both and the queries may run at once from different
// threads (one reader, one writer, anyone shutting down); the object itself must not be moved or
// destroyed meanwhile.
class Socket {
 public:
  Socket() = default;
  explicit Socket(NativeSocket handle) : handle_(handle) {}

  bool is_open() const { return handle_.get() != kInvalidSocket; }

  // Writes every byte, in as many sends as it takes. With `timeout_ms` above 0 the whole write
  // fails once that much time has passed, however much each single send moved; with 0 only a
  // single send's own time-out applies. A send error, a time-out or a send that takes nothing
  // fails; how much went out before is then unknown.
  Result<void, SocketError> send_all(std::span<const uint8_t> bytes, uint32_t timeout_ms = 0);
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
  void close() { handle_.reset(); }
  // The system's handle, for poll (src/platform/socket_poll.h); still owned by this object.
  NativeSocket native_handle() const { return handle_.get(); }

 private:
  detail::OwnedHandle handle_;
};

// A listening TCP socket, closed by its destructor. Move-only.
class Listener {
 public:
  Listener() = default;
  explicit Listener(NativeSocket handle) : handle_(handle) {}

  bool is_open() const { return handle_.get() != kInvalidSocket; }

  // Blocks until a connection arrives and returns it.
  SocketResult<Socket> accept();
  // The address the socket is bound to (with the port the system picked for port 0).
  SocketResult<SocketAddress> local_address() const;
  void close() { handle_.reset(); }
  // The system's handle, for poll (src/platform/socket_poll.h); still owned by this object.
  NativeSocket native_handle() const { return handle_.get(); }

 private:
  detail::OwnedHandle handle_;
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
