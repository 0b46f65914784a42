/*
 * Carries TCP over Winsock: connecting, listening, name look-up, blocking transfer, and
 * non-blocking calls that pair with poll. connect_tcp, listen_tcp and resolve_host run start_up
 * before their other Winsock calls, and the rest work on a handle that already exists. Failures
 * become a SocketError holding the system's text for the code. connect_tcp and send_all turn a
 * time-out into a deadline on monotonic_millis, so that repeated waits share one budget.
 * shutdown_both can end a receive blocked in another thread, which receive then reports as 0
 * bytes.
 */
#include "src/platform/socket.h"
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

#include <algorithm>
#include <climits>
#include <mutex>
#include <utility>
#include <vector>
#include <string>

#include "src/platform/clock.h"
#include "src/platform/sockaddr_convert.h"
#include "src/platform/win32/system_text.h"

namespace fenk::platform {
namespace {

SocketError error_from(int code) { return SocketError{detail::system_text(static_cast<DWORD>(code))}; }

// Call this directly after the failing call, before another Winsock call can replace the thread's
// error code.
SocketError last_error() {
  return error_from(WSAGetLastError());
}

// WSAStartup once per process; its result is kept for every later caller. Winsock stays loaded
// until the process ends.
Result<void, SocketError> start_up() {
  static std::once_flag once;
  static int status = 0;
  std::call_once(once, [] {
    WSADATA data{};
    status = WSAStartup(MAKEWORD(2, 2), &data);
  });
  // WSAStartup returns its error code itself, so WSAGetLastError is not asked. A failure is not
  // retried.
  if (status != 0) return Err{error_from(status)};
  return {};
}

SOCKET sock_of(NativeSocket handle) {
  return static_cast<SOCKET>(handle);
}

SocketResult<SOCKET> new_tcp_socket(int family) {
  const SOCKET s = ::socket(family, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return Err{last_error()};
  return s;
}

Result<void, SocketError> set_blocking(SOCKET s, bool blocking) {
  // FIONBIO has the opposite sense of the parameter: 1 turns non-blocking mode on, 0 turns it off.
  u_long non_blocking = blocking ? 0 : 1;
  if (ioctlsocket(s, FIONBIO, &non_blocking) == SOCKET_ERROR) return Err{last_error()};
  return {};
}

// Waits until the non-blocking connect on s completes or the deadline passes. A failed connect
// shows in the exception set.
Result<void, SocketError> wait_connected(SOCKET s, uint64_t deadline_ms) {
  while (true) {
    const uint64_t now = monotonic_millis();
    if (now >= deadline_ms) return Err{error_from(WSAETIMEDOUT)};
    const uint64_t left = deadline_ms - now;
    // select overwrites both sets with its result, so they are filled anew on each pass.
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    timeval tv{};
    // With left = 2500 this gives 2 seconds and 500,000 microseconds.
    tv.tv_sec = static_cast<long>(left / 1000);
    tv.tv_usec = static_cast<long>((left % 1000) * 1000);
    const int rc = ::select(0, nullptr, &writable, &failed, &tv);
    if (rc == SOCKET_ERROR) return Err{last_error()};
    if (rc == 0) continue;  // the deadline test above reports the time-out
    // SO_ERROR tells how the connect ended: 0 for success, otherwise its error code. The failed
    // set is tested after it, so WSAECONNREFUSED is given only when the socket is marked as failed
    // yet carries no code.
    int so_error = 0;
    int len = sizeof so_error;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &len) == SOCKET_ERROR)
      return Err{last_error()};
    if (so_error != 0) return Err{error_from(so_error)};
    if (FD_ISSET(s, &failed)) return Err{error_from(WSAECONNREFUSED)};
    return {};
  }
}

using AddressQuery = int(WSAAPI*)(SOCKET, sockaddr*, int*);

// Serves both remote_address and local_address, as getpeername and getsockname have the same
// signature. len goes in as the buffer's capacity and comes back as the size of the address; one
// that from_sockaddr does not convert ends as WSAEAFNOSUPPORT.
SocketResult<SocketAddress> query_address(NativeSocket handle, AddressQuery query) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (query(sock_of(handle), reinterpret_cast<sockaddr*>(&ss), &len) == SOCKET_ERROR) return Err{last_error()};
  const auto address = detail::from_sockaddr(&ss, static_cast<size_t>(len));
  if (!address) return Err{error_from(WSAEAFNOSUPPORT)};
  return *address;
}

// UTF-8 to UTF-16 for the wide resolver; nothing for invalid UTF-8 or an embedded NUL.
std::optional<std::wstring> widen(std::string_view text) {
  // The resolver takes a NUL-terminated name, so an embedded NUL would silently cut it short.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  // MultiByteToWideChar fails on a length of 0, so empty text is answered without it.
  if (text.empty()) return std::wstring();
  if (text.size() > static_cast<size_t>(INT_MAX)) return std::nullopt;
  const int in_len = static_cast<int>(text.size());
  // The first call only measures, the second fills. in_len counts no terminator, so size does not
  // either: the two bytes of "é" give size 1. MB_ERR_INVALID_CHARS makes bad UTF-8 fail instead of
  // being replaced.
  const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), in_len, nullptr, 0);
  if (size <= 0) return std::nullopt;
  std::wstring out(static_cast<size_t>(size), L'\0');
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), in_len, out.data(), size) != size)
    return std::nullopt;
  return out;
}

Result<void, SocketError> make_non_blocking(SOCKET s) {
  u_long on = 1;
  if (ioctlsocket(s, FIONBIO, &on) == SOCKET_ERROR) return Err{error_from(WSAGetLastError())};
  return {};
}

}  // namespace

void detail::OwnedHandle::reset() {
  if (handle_ == kInvalidSocket) return;
  ::closesocket(sock_of(handle_));
  // Marking the handle invalid makes a second reset do nothing; otherwise it could close a number
  // Winsock has since given to another socket.
  handle_ = kInvalidSocket;
}

namespace {

// The single-send time-out of a socket, for send_all to give back what it found.
Result<DWORD, SocketError> send_timeout_of(SOCKET s) {
  DWORD value = 0;
  int len = sizeof value;
  if (::getsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<char*>(&value), &len) == SOCKET_ERROR)
    return Err{last_error()};
  return value;
}

Result<void, SocketError> set_send_timeout(SOCKET s, DWORD ms) {
  if (::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms) == SOCKET_ERROR)
    return Err{last_error()};
  return {};
}

// Sends until done or failed; under a deadline each blocking send may wait only the time left, so
// a far end that reads a little now and then cannot stretch the whole write. A blocking send stays
// what a shutdown from another thread cancels.
Result<void, SocketError> send_until(SOCKET s, std::span<const uint8_t> bytes, uint64_t deadline_ms) {
  while (!bytes.empty()) {
    if (deadline_ms != 0) {
      const uint64_t now = monotonic_millis();
      if (now >= deadline_ms) return Err{error_from(WSAETIMEDOUT)};
      // The time left is at least 1 here, which matters because Winsock reads 0 as no time-out.
      // With a deadline of 10,000 and now at 9,400, this send may block for 600 ms.
      TOLV_TRY(set_send_timeout(s, static_cast<DWORD>(std::min<uint64_t>(deadline_ms - now, MAXDWORD - 1))));
    }
    const int chunk = static_cast<int>(std::min<size_t>(bytes.size(), INT_MAX));
    const int n = ::send(s, reinterpret_cast<const char*>(bytes.data()), chunk, 0);
    if (n == SOCKET_ERROR) return Err{last_error()};
    // The loop never sends an empty chunk, so 0 means no progress, and going on could loop for
    // ever.
    if (n == 0) return Err{SocketError{"the connection accepted no bytes"}};
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

// A timeout_ms of 0 sets no deadline, and each send then keeps the time-out the socket already
// has. Otherwise the whole write shares one deadline, and the earlier send time-out is put back
// whether the write succeeded or failed. An error does not tell how much went out: some bytes may
// already be sent.
Result<void, SocketError> Socket::send_all(std::span<const uint8_t> bytes, uint32_t timeout_ms) {
  const SOCKET s = sock_of(handle_.get());
  if (timeout_ms == 0) return send_until(s, bytes, 0);
  TOLV_TRY_ASSIGN(const DWORD before, send_timeout_of(s));
  auto sent = send_until(s, bytes, monotonic_millis() + timeout_ms);
  (void)set_send_timeout(s, before);
  return sent;
}

SocketResult<size_t> Socket::receive(std::span<uint8_t> out) {
  const int chunk = static_cast<int>(std::min<size_t>(out.size(), INT_MAX));
  const int n = ::recv(sock_of(handle_.get()), reinterpret_cast<char*>(out.data()), chunk, 0);
  if (n == SOCKET_ERROR) {
    // A receive cut short by our own shutdown is the end of the stream, as on POSIX.
    const int code = WSAGetLastError();
    // WSA_OPERATION_ABORTED is the code of a receive cancelled by CancelIoEx in shutdown_both. An
    // orderly close by the far end also gives 0, so callers see one kind of end.
    if (code == WSAESHUTDOWN || code == WSA_OPERATION_ABORTED || code == WSAEINTR) return size_t{0};
    return Err{last_error()};
  }
  return static_cast<size_t>(n);
}

void Socket::shutdown_both() {
  ::shutdown(sock_of(handle_.get()), SD_BOTH);
  // Winsock does not end a receive already blocked in another thread on shutdown; cancelling the
  // socket's pending I/O does.
  CancelIoEx(reinterpret_cast<HANDLE>(sock_of(handle_.get())), nullptr);
}

Result<void, SocketError> Socket::set_no_delay(bool on) {
  const BOOL value = on ? TRUE : FALSE;
  if (::setsockopt(sock_of(handle_.get()), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&value),
                   sizeof value) == SOCKET_ERROR)
    return Err{last_error()};
  return {};
}

// Winsock takes these times as a DWORD of milliseconds, not a timeval, and reads 0 as no limit.
// The receive time is set first, so it stays in force if setting the send time fails.
Result<void, SocketError> Socket::set_timeouts(uint32_t receive_ms, uint32_t send_ms) {
  for (const auto& [option, ms] : {std::pair{SO_RCVTIMEO, receive_ms}, std::pair{SO_SNDTIMEO, send_ms}}) {
    const DWORD value = ms;
    if (::setsockopt(sock_of(handle_.get()), SOL_SOCKET, option, reinterpret_cast<const char*>(&value),
                     sizeof value) == SOCKET_ERROR)
      return Err{last_error()};
  }
  return {};
}

SocketResult<SocketAddress> Socket::remote_address() const {
  return query_address(handle_.get(), ::getpeername);
}

SocketResult<Socket> Listener::accept() {
  const SOCKET s = ::accept(sock_of(handle_.get()), nullptr, nullptr);
  if (s == INVALID_SOCKET) return Err{last_error()};
  return Socket(static_cast<NativeSocket>(s));
}

SocketResult<SocketAddress> Listener::local_address() const {
  return query_address(handle_.get(), ::getsockname);
}

// The socket is non-blocking only while connecting, since a blocking connect could not be held to
// the deadline; it is handed over in blocking mode. With timeout_ms 0, a connect that does not
// finish at once fails with WSAETIMEDOUT.
SocketResult<Socket> connect_tcp(const SocketAddress& address, uint32_t timeout_ms) {
  TOLV_TRY(start_up());
  const uint64_t deadline = monotonic_millis() + timeout_ms;
  sockaddr_storage ss{};
  const socklen_t len = detail::to_sockaddr(address, ss);
  TOLV_TRY_ASSIGN(const SOCKET s, new_tcp_socket(ss.ss_family));
  // Owned from here on, so the early returns below have no closesocket of their own.
  Socket socket(static_cast<NativeSocket>(s));
  TOLV_TRY(set_blocking(s, false));
  if (::connect(s, reinterpret_cast<const sockaddr*>(&ss), len) == SOCKET_ERROR) {
    if (WSAGetLastError() != WSAEWOULDBLOCK) return Err{last_error()};
    TOLV_TRY(wait_connected(s, deadline));
  }
  TOLV_TRY(set_blocking(s, true));
  return socket;
}

SocketResult<Listener> listen_tcp(const SocketAddress& address, int backlog) {
  TOLV_TRY(start_up());
  sockaddr_storage ss{};
  const socklen_t len = detail::to_sockaddr(address, ss);
  TOLV_TRY_ASSIGN(const SOCKET s, new_tcp_socket(ss.ss_family));
  Listener listener(static_cast<NativeSocket>(s));
  // Winsock's SO_REUSEADDR would let another program take over our port; this forbids sharing it.
  const BOOL one = TRUE;
  // Must come before bind, which is where the option takes effect.
  if (::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one) ==
      SOCKET_ERROR)
    return Err{last_error()};
  if (::bind(s, reinterpret_cast<const sockaddr*>(&ss), len) == SOCKET_ERROR) return Err{last_error()};
  if (::listen(s, backlog) == SOCKET_ERROR) return Err{last_error()};
  return listener;
}

SocketResult<std::vector<SocketAddress>> resolve_host(std::string_view host, uint16_t port) {
  TOLV_TRY(start_up());
  const auto name = widen(host);
  if (!name) return Err{error_from(WSAHOST_NOT_FOUND)};
  const std::wstring service = std::to_wstring(port);
  ADDRINFOW hints{};
  // Both IPv4 and IPv6 answers are wanted; naming the socket type and protocol keeps the resolver
  // from listing an address once for each type.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  ADDRINFOW* list = nullptr;
  const int rc = GetAddrInfoW(name->c_str(), service.c_str(), &hints, &list);
  if (rc != 0) return Err{error_from(rc)};
  std::vector<SocketAddress> out;
  for (const ADDRINFOW* ai = list; ai != nullptr; ai = ai->ai_next) {
    // Addresses that from_sockaddr cannot convert are dropped, so a successful look-up may still
    // give an empty vector.
    if (const auto a = detail::from_sockaddr(ai->ai_addr, ai->ai_addrlen)) out.push_back(*a);
  }
  FreeAddrInfoW(list);
  return out;
}

// --- polling and non-blocking calls
SocketResult<size_t> poll(std::span<PollEntry> entries, uint32_t timeout_ms) {
  std::vector<WSAPOLLFD> fds(entries.size());
  // fds[i] and entries[i] stand for the same socket, so results are matched by index. Old flags
  // are cleared before the call, so a failing WSAPoll leaves none set.
  for (size_t i = 0; i < entries.size(); ++i) {
    fds[i].fd = sock_of(entries[i].socket);
    fds[i].events = static_cast<SHORT>((entries[i].want_read ? POLLRDNORM : 0) | (entries[i].want_write ? POLLWRNORM : 0));
    entries[i].readable = entries[i].writable = false;
  }
  const INT wait = timeout_ms > INT_MAX ? INT_MAX : static_cast<INT>(timeout_ms);
  const int rc = WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), wait);
  if (rc == SOCKET_ERROR) return Err{error_from(WSAGetLastError())};
  size_t ready = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const SHORT got = fds[i].revents;
    // Errors and hang-ups count as ready in the direction asked for, so that the caller's next
    // receive or send brings the cause to light.
    entries[i].readable = (got & (POLLRDNORM | POLLERR | POLLHUP | POLLNVAL)) != 0 && entries[i].want_read;
    entries[i].writable = (got & (POLLWRNORM | POLLERR | POLLHUP)) != 0 && entries[i].want_write;
    if (entries[i].readable || entries[i].writable) ++ready;
  }
  return ready;
}

Result<void, SocketError> set_non_blocking(Listener& listener) { return make_non_blocking(sock_of(listener.native_handle())); }

Result<void, SocketError> set_non_blocking(Socket& socket) { return make_non_blocking(sock_of(socket.native_handle())); }

SocketResult<std::optional<Socket>> try_accept(Listener& listener) {
  const SOCKET s = ::accept(sock_of(listener.native_handle()), nullptr, nullptr);
  if (s == INVALID_SOCKET) {
    const int code = WSAGetLastError();
    // WSAECONNRESET means a waiting client went away before it was accepted, which is no failure
    // of the listener.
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
  // An empty optional means nothing to read yet, unlike a count of 0, which marks the end of the
  // stream.
  if (code == WSAEWOULDBLOCK) return std::optional<size_t>();
  if (code == WSAESHUTDOWN) return std::optional<size_t>(size_t{0});
  SocketError error = error_from(code);
  error.reset = code == WSAECONNRESET;
  return Err{std::move(error)};
}

SocketResult<std::optional<size_t>> try_send(Socket& socket, std::span<const uint8_t> bytes) {
  const int chunk = static_cast<int>(std::min<size_t>(bytes.size(), INT_MAX));
  const int n = ::send(sock_of(socket.native_handle()), reinterpret_cast<const char*>(bytes.data()), chunk, 0);
  if (n > 0) return std::optional<size_t>(static_cast<size_t>(n));
  if (n == 0) return Err{SocketError{"the connection accepted no bytes"}};
  const int code = WSAGetLastError();
  if (code == WSAEWOULDBLOCK) return std::optional<size_t>();
  return Err{error_from(code)};
}

// Closes the sending half only: the far end sees the end of the stream while this side can still
// receive.
void shutdown_send(Socket& socket) { ::shutdown(sock_of(socket.native_handle()), SD_SEND); }

}  // namespace fenk::platform
