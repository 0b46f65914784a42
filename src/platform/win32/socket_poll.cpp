/*
 * Lets one thread serve many sockets: poll waits until some are ready, and the try_ calls then
 * accept, receive or send without blocking. They rely on the socket being in non-blocking mode,
 * which set_non_blocking gives and try_accept sets on each new connection. An empty optional means
 * "not now, poll again", while an Err is a real failure.
 */
#include "src/platform/socket_poll.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include "src/platform/win32/system_text.h"

#include <algorithm>
#include <climits>
#include <string>
#include <utility>
#include <vector>

namespace fenk::platform {
namespace {

SocketError error_from(int code) { return SocketError{detail::system_text(static_cast<DWORD>(code))}; }

SOCKET sock_of(NativeSocket handle) { return static_cast<SOCKET>(handle); }

Result<void, SocketError> make_non_blocking(SOCKET s) {
  u_long on = 1;
  if (ioctlsocket(s, FIONBIO, &on) == SOCKET_ERROR) return Err{error_from(WSAGetLastError())};
  return {};
}

}  // namespace

SocketResult<size_t> poll(std::span<PollEntry> entries, uint32_t timeout_ms) {
  std::vector<WSAPOLLFD> fds(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    fds[i].fd = sock_of(entries[i].socket);
    fds[i].events = static_cast<SHORT>((entries[i].want_read ? POLLRDNORM : 0) | (entries[i].want_write ? POLLWRNORM : 0));
    entries[i].readable = entries[i].writable = false;
  }
  // WSAPoll takes a negative wait as endless, so a value such as 3,000,000,000 is capped at
  // INT_MAX instead of turning negative.
  const INT wait = timeout_ms > INT_MAX ? INT_MAX : static_cast<INT>(timeout_ms);
  const int rc = WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), wait);
  if (rc == SOCKET_ERROR) return Err{error_from(WSAGetLastError())};
  size_t ready = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const SHORT got = fds[i].revents;
    // WSAPoll reports POLLERR and POLLHUP unasked. With only want_read set, POLLHUP gives readable
    // true and writable false, and adds 1 to ready.
    entries[i].readable = (got & (POLLRDNORM | POLLERR | POLLHUP | POLLNVAL)) != 0 && entries[i].want_read;
    entries[i].writable = (got & (POLLWRNORM | POLLERR | POLLHUP)) != 0 && entries[i].want_write;
    if (entries[i].readable || entries[i].writable) ++ready;
  }
  // Counts entries, not directions, and leaves out those with events they did not ask for, so it
  // can be lower than rc.
  return ready;
}

Result<void, SocketError> set_non_blocking(Listener& listener) { return make_non_blocking(sock_of(listener.native_handle())); }

Result<void, SocketError> set_non_blocking(Socket& socket) { return make_non_blocking(sock_of(socket.native_handle())); }

SocketResult<std::optional<Socket>> try_accept(Listener& listener) {
  const SOCKET s = ::accept(sock_of(listener.native_handle()), nullptr, nullptr);
  if (s == INVALID_SOCKET) {
    const int code = WSAGetLastError();
    // A client that reset its connection while still queued is treated like an empty queue; the
    // listener stays usable.
    if (code == WSAEWOULDBLOCK || code == WSAECONNRESET) return std::optional<Socket>();
    return Err{error_from(code)};
  }
  Socket socket(static_cast<NativeSocket>(s));
  // An accepted socket inherits the listener's mode; set it anyway, the contract says so.
  TOLV_TRY(make_non_blocking(s));
  return std::optional<Socket>(std::move(socket));
}

SocketResult<std::optional<size_t>> try_receive(Socket& socket, std::span<uint8_t> out) {
  const int chunk = static_cast<int>(std::min<size_t>(out.size(), INT_MAX));
  const int n = ::recv(sock_of(socket.native_handle()), reinterpret_cast<char*>(out.data()), chunk, 0);
  if (n != SOCKET_ERROR) return std::optional<size_t>(static_cast<size_t>(n));
  const int code = WSAGetLastError();
  if (code == WSAEWOULDBLOCK) return std::optional<size_t>();
  if (code == WSAESHUTDOWN) return std::optional<size_t>(size_t{0});
  SocketError error = error_from(code);
  // Marks a reset by the far end, so that callers can tell it from other failures without reading
  // the text.
  error.reset = code == WSAECONNRESET;
  return Err{std::move(error)};
}

SocketResult<std::optional<size_t>> try_send(Socket& socket, std::span<const uint8_t> bytes) {
  const int chunk = static_cast<int>(std::min<size_t>(bytes.size(), INT_MAX));
  const int n = ::send(sock_of(socket.native_handle()), reinterpret_cast<const char*>(bytes.data()), chunk, 0);
  // The count may be less than bytes.size(); the caller must keep the rest and offer it again.
  if (n > 0) return std::optional<size_t>(static_cast<size_t>(n));
  // Sending an empty span also returns 0 and ends here, so call this only with something to send.
  if (n == 0) return Err{SocketError{"the connection accepted no bytes"}};
  const int code = WSAGetLastError();
  if (code == WSAEWOULDBLOCK) return std::optional<size_t>();
  return Err{error_from(code)};
}

void shutdown_send(Socket& socket) { ::shutdown(sock_of(socket.native_handle()), SD_SEND); }

}  // namespace fenk::platform
