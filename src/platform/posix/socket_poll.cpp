/*
 * Serves many sockets from one thread without blocking on any single one. The caller makes its
 * listeners and sockets non-blocking, asks poll which are ready, then uses the try_ calls, where
 * an empty optional means to go back to poll. Interrupted calls are repeated inside the try_
 * functions, whereas an interrupted poll reports nothing ready.
 */
#include "src/platform/socket_poll.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <system_error>
#include <utility>
#include <vector>

namespace fenk::platform {
namespace {

#ifdef MSG_NOSIGNAL
// A send to a closed peer then fails with EPIPE instead of raising SIGPIPE.
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

SocketError error_from(int code) { return SocketError{std::system_category().message(code)}; }

int fd_of(NativeSocket handle) { return static_cast<int>(handle); }

bool would_block(int code) { return code == EAGAIN || code == EWOULDBLOCK; }

Result<void, SocketError> make_non_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0) return Err{error_from(errno)};
  // Adds O_NONBLOCK to the flags already set, and makes no second call if it is there.
  if ((flags & O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return Err{error_from(errno)};
  return {};
}

}  // namespace

SocketResult<size_t> poll(std::span<PollEntry> entries, uint32_t timeout_ms) {
  std::vector<pollfd> fds(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    fds[i].fd = fd_of(entries[i].socket);
    fds[i].events = static_cast<short>((entries[i].want_read ? POLLIN : 0) | (entries[i].want_write ? POLLOUT : 0));
    entries[i].readable = entries[i].writable = false;
  }
  // poll takes an int and reads a negative value as no time limit, so larger timeouts are capped
  // rather than converted.
  const int wait = timeout_ms > INT_MAX ? INT_MAX : static_cast<int>(timeout_ms);
  const int rc = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), wait);
  if (rc < 0) {
    if (errno == EINTR) return size_t{0};  // the caller looks again
    return Err{error_from(errno)};
  }
  size_t ready = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const short got = fds[i].revents;
    // Errors and hang-ups are reported as readiness in the wanted directions, so the following
    // receive or send can return the cause. An entry that wants neither direction is never
    // counted.
    entries[i].readable = (got & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) != 0 && entries[i].want_read;
    entries[i].writable = (got & (POLLOUT | POLLERR | POLLHUP)) != 0 && entries[i].want_write;
    if (entries[i].readable || entries[i].writable) ++ready;
  }
  return ready;
}

Result<void, SocketError> set_non_blocking(Listener& listener) { return make_non_blocking(fd_of(listener.native_handle())); }

Result<void, SocketError> set_non_blocking(Socket& socket) { return make_non_blocking(fd_of(socket.native_handle())); }

SocketResult<std::optional<Socket>> try_accept(Listener& listener) {
  for (;;) {
#ifdef SOCK_CLOEXEC
    // Both flags are set by the accept itself, so the new socket is non-blocking from the start
    // and is not inherited by programs started later.
    const int fd = ::accept4(fd_of(listener.native_handle()), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
#else
    const int fd = ::accept(fd_of(listener.native_handle()), nullptr, nullptr);
#endif
    if (fd < 0) {
      const int code = errno;
      if (code == EINTR) continue;
      // A connection that was reset while it waited is gone: nothing to accept.
      if (would_block(code) || code == ECONNABORTED) return std::optional<Socket>();
      return Err{error_from(code)};
    }
    Socket socket(static_cast<NativeSocket>(fd));
#ifndef SOCK_CLOEXEC
    TOLV_TRY(make_non_blocking(fd));
#endif
    return std::optional<Socket>(std::move(socket));
  }
}

SocketResult<std::optional<size_t>> try_receive(Socket& socket, std::span<uint8_t> out) {
  for (;;) {
    const ssize_t n = ::recv(fd_of(socket.native_handle()), out.data(), out.size(), 0);
    // A count of 0 is not the same as an empty optional: for a non-empty buffer it means the peer
    // has finished sending.
    if (n >= 0) return std::optional<size_t>(static_cast<size_t>(n));
    const int code = errno;
    if (code == EINTR) continue;
    if (would_block(code)) return std::optional<size_t>();
    SocketError error = error_from(code);
    error.reset = code == ECONNRESET;
    return Err{std::move(error)};
  }
}

SocketResult<std::optional<size_t>> try_send(Socket& socket, std::span<const uint8_t> bytes) {
  for (;;) {
    const ssize_t n = ::send(fd_of(socket.native_handle()), bytes.data(), bytes.size(), kSendFlags);
    // The count can be less than bytes.size(): if 300 of 1000 are taken, the caller must offer the
    // last 700 again.
    if (n > 0) return std::optional<size_t>(static_cast<size_t>(n));
    if (n == 0) return Err{SocketError{"the connection accepted no bytes"}};
    const int code = errno;
    if (code == EINTR) continue;
    if (would_block(code)) return std::optional<size_t>();
    return Err{error_from(code)};
  }
}

// Closes the sending direction alone, so replies can still be read with try_receive.
void shutdown_send(Socket& socket) { ::shutdown(fd_of(socket.native_handle()), SHUT_WR); }

}  // namespace fenk::platform
