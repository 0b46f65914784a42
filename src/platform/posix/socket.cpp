/*
 * Carries TCP connections over POSIX sockets: it resolves names, connects, listens, accepts and
 * moves bytes. Two styles share the same handles. The blocking calls wait inside the system, with
 * a deadline where one is given, while the try_ calls return an empty optional when nothing can be
 * done yet and are meant to be paired with poll. connect_tcp hands back a blocking socket, so call
 * set_non_blocking before using it with the try_ calls; try_accept hands back sockets that are
 * already non-blocking. System failures come back as a SocketError holding the system's message.
 */
#include "src/platform/socket.h"
#include "src/platform/socket_poll.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "src/platform/clock.h"
#include "src/platform/sockaddr_convert.h"

namespace fenk::platform {
namespace {

#ifdef MSG_NOSIGNAL
// Keeps a send to a closed peer from raising SIGPIPE, so the call fails with EPIPE instead. This
// holds per call, whatever the process does with the signal.
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

#ifdef SOCK_CLOEXEC
// Sets close-on-exec as the socket is created, leaving no moment in which another thread could
// start a program that inherits the descriptor.
constexpr int kSocketFlags = SOCK_CLOEXEC;
#else
constexpr int kSocketFlags = 0;
#endif

// Runs its body once per process, however many threads arrive together. The functions here that
// open sockets or resolve names call it first.
void start_up() {
  static std::once_flag once;
  // A peer that closes while we write must cost us the connection, not the process.
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

SocketError error_from(int code) {
  return SocketError{std::system_category().message(code)};
}

SocketError last_error() {
  return error_from(errno);
}

int fd_of(NativeSocket handle) {
  return static_cast<int>(handle);
}

// Folds every negative descriptor into kInvalidSocket, the one value that OwnedHandle::reset
// treats as nothing to close.
NativeSocket handle_of(int fd) {
  return fd < 0 ? kInvalidSocket : static_cast<NativeSocket>(fd);
}

SocketResult<int> new_tcp_socket(int family) {
  const int fd = ::socket(family, SOCK_STREAM | kSocketFlags, IPPROTO_TCP);
  if (fd < 0) return Err{last_error()};
  return fd;
}

Result<void, SocketError> set_blocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0) return Err{last_error()};
  // Changes O_NONBLOCK alone and keeps the other status flags; the second fcntl is skipped when
  // the mode is already right.
  const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (wanted != flags && ::fcntl(fd, F_SETFL, wanted) < 0) return Err{last_error()};
  return {};
}

// Waits until fd can be written (a connect finished, room to send) or the deadline passes (ETIMEDOUT).
Result<void, SocketError> wait_writable(int fd, uint64_t deadline_ms) {
  while (true) {
    const uint64_t now = monotonic_millis();
    // Tested before polling, so a deadline that has already passed fails at once, even if fd is
    // writable.
    if (now >= deadline_ms) return Err{error_from(ETIMEDOUT)};
    pollfd p{};
    p.fd = fd;
    p.events = POLLOUT;
    // poll takes an int, so a longer wait is cut to INT_MAX milliseconds. When poll returns 0, the
    // loop reads the clock again and either waits for the rest or reports the timeout.
    const int rc = ::poll(&p, 1, static_cast<int>(std::min<uint64_t>(deadline_ms - now, INT_MAX)));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return Err{last_error()};
    // An error or hang-up on fd also ends the wait here; the caller learns of it from its next
    // call on the socket.
    if (rc > 0) return {};
  }
}

// Waits until the non-blocking connect on fd completes or the deadline passes.
Result<void, SocketError> wait_connected(int fd, uint64_t deadline_ms) {
  TOLV_TRY(wait_writable(fd, deadline_ms));
  // Becoming writable shows only that the connect has ended, not that it worked. SO_ERROR holds
  // the outcome, for example ECONNREFUSED, or 0 on success.
  int so_error = 0;
  socklen_t len = sizeof so_error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) < 0) return Err{last_error()};
  if (so_error != 0) return Err{error_from(so_error)};
  return {};
}

using AddressQuery = int (*)(int, sockaddr*, socklen_t*);

// Shared by remote_address and local_address: getpeername and getsockname have the same signature,
// so the caller picks the end by passing one of them.
SocketResult<SocketAddress> query_address(NativeSocket handle, AddressQuery query) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (query(fd_of(handle), reinterpret_cast<sockaddr*>(&ss), &len) < 0) return Err{last_error()};
  const auto address = detail::from_sockaddr(&ss, len);
  if (!address) return Err{error_from(EAFNOSUPPORT)};
  return *address;
}

// POSIX allows these two codes to differ, so both are tested.
bool would_block(int code) { return code == EAGAIN || code == EWOULDBLOCK; }

Result<void, SocketError> make_non_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0) return Err{error_from(errno)};
  if ((flags & O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return Err{error_from(errno)};
  return {};
}

}  // namespace

void detail::OwnedHandle::reset() {
  // Makes a repeated reset harmless. Closing the same number twice could close a descriptor that
  // another thread has just been given.
  if (handle_ == kInvalidSocket) return;
  ::close(fd_of(handle_));
  handle_ = kInvalidSocket;
}

// Returns success only once all bytes are handed to the system. After an error part of them may
// already be on their way, and the caller is not told how many.
Result<void, SocketError> Socket::send_all(std::span<const uint8_t> bytes, uint32_t timeout_ms) {
  const int fd = fd_of(handle_.get());
  // Zero stands for no deadline. With timeout_ms 5000 and a clock at 20000 the deadline is 25000,
  // so a wait that begins at 23000 lasts at most 2000 ms.
  const uint64_t deadline = timeout_ms == 0 ? 0 : monotonic_millis() + timeout_ms;
  // Under a deadline each send only takes what fits now and poll waits with the time left, so a
  // far end that reads a little now and then cannot stretch the whole write.
  const int flags = kSendFlags | (deadline == 0 ? 0 : MSG_DONTWAIT);
  while (!bytes.empty()) {
    if (deadline != 0) TOLV_TRY(wait_writable(fd, deadline));
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), flags);
    // Room seen by poll can be gone by the time of the send, so under a deadline this goes back to
    // waiting. Without a deadline EAGAIN is an error, which is how an expired send timeout from
    // set_timeouts shows up.
    if (n < 0 && (errno == EINTR || (deadline != 0 && would_block(errno)))) continue;
    if (n < 0) return Err{last_error()};
    // Without this the loop would spin, since no bytes are taken off the front.
    if (n == 0) return Err{SocketError{"the connection accepted no bytes"}};
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return {};
}

SocketResult<size_t> Socket::receive(std::span<uint8_t> out) {
  while (true) {
    const ssize_t n = ::recv(fd_of(handle_.get()), out.data(), out.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err{last_error()};
    // For a non-empty buffer, 0 means the peer has finished sending. Fewer bytes than asked for is
    // normal.
    return static_cast<size_t>(n);
  }
}

// Ends both directions but leaves the descriptor open, so its number cannot be reused while the
// socket still holds it.
void Socket::shutdown_both() {
  ::shutdown(fd_of(handle_.get()), SHUT_RDWR);
}

// Turning this on disables Nagle's algorithm, so small writes leave at once instead of waiting to
// be joined.
Result<void, SocketError> Socket::set_no_delay(bool on) {
  const int value = on ? 1 : 0;
  if (::setsockopt(fd_of(handle_.get()), IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) < 0) return Err{last_error()};
  return {};
}

Result<void, SocketError> Socket::set_timeouts(uint32_t receive_ms, uint32_t send_ms) {
  for (const auto& [option, ms] : {std::pair{SO_RCVTIMEO, receive_ms}, std::pair{SO_SNDTIMEO, send_ms}}) {
    timeval tv{};
    // Splits milliseconds into seconds and microseconds: 1500 gives 1 and 500000. A value of 0
    // gives a zero timeval, which means no timeout.
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    if (::setsockopt(fd_of(handle_.get()), SOL_SOCKET, option, &tv, sizeof tv) < 0) return Err{last_error()};
  }
  return {};
}

SocketResult<SocketAddress> Socket::remote_address() const {
  return query_address(handle_.get(), ::getpeername);
}

SocketResult<Socket> Listener::accept() {
  while (true) {
#ifdef SOCK_CLOEXEC
    const int fd = ::accept4(fd_of(handle_.get()), nullptr, nullptr, SOCK_CLOEXEC);
#else
    const int fd = ::accept(fd_of(handle_.get()), nullptr, nullptr);
#endif
    if (fd < 0 && errno == EINTR) continue;
    if (fd < 0) return Err{last_error()};
    return Socket(handle_of(fd));
  }
}

SocketResult<SocketAddress> Listener::local_address() const {
  return query_address(handle_.get(), ::getsockname);
}

SocketResult<Socket> connect_tcp(const SocketAddress& address, uint32_t timeout_ms) {
  start_up();
  // Taken before any work so the wait gets only the time left. With timeout_ms 0, a connect that
  // does not finish at once times out.
  const uint64_t deadline = monotonic_millis() + timeout_ms;
  sockaddr_storage ss{};
  const socklen_t len = detail::to_sockaddr(address, ss);
  TOLV_TRY_ASSIGN(const int fd, new_tcp_socket(ss.ss_family));
  // The Socket takes the descriptor here, so the early returns below need no close of their own.
  Socket socket(handle_of(fd));
  TOLV_TRY(set_blocking(fd, false));
  // An interrupted connect goes on in the background, just like one in progress.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&ss), len) < 0) {
    if (errno != EINPROGRESS && errno != EINTR) return Err{last_error()};
    TOLV_TRY(wait_connected(fd, deadline));
  }
  // The connect needed non-blocking mode for its deadline; receive, and send_all without a
  // deadline, rely on calls that wait.
  TOLV_TRY(set_blocking(fd, true));
  return socket;
}

SocketResult<Listener> listen_tcp(const SocketAddress& address, int backlog) {
  start_up();
  sockaddr_storage ss{};
  const socklen_t len = detail::to_sockaddr(address, ss);
  TOLV_TRY_ASSIGN(const int fd, new_tcp_socket(ss.ss_family));
  Listener listener(handle_of(fd));
  const int one = 1;
  // Must come before bind to have an effect. It lets a restarted listener bind its port while old
  // connections linger in TIME_WAIT.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0) return Err{last_error()};
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) < 0) return Err{last_error()};
  if (::listen(fd, backlog) < 0) return Err{last_error()};
  return listener;
}

SocketResult<std::vector<SocketAddress>> resolve_host(std::string_view host, uint16_t port) {
  start_up();
  const std::string name(host);
  // getaddrinfo stops at the first NUL, so a host with one inside would be looked up as a shorter,
  // different name.
  if (name.find('\0') != std::string::npos) return Err{SocketError{gai_strerror(EAI_NONAME)}};
  const std::string service = std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Fixing the socket type and protocol avoids getting each address once per type. AI_NUMERICSERV
  // below marks the service as a plain number, so no service name lookup is made.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &list);
  // For this code the real reason is in errno; the other codes have their own texts.
  if (rc == EAI_SYSTEM) return Err{last_error()};
  if (rc != 0) return Err{SocketError{gai_strerror(rc)}};
  std::vector<SocketAddress> out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    // Records that from_sockaddr cannot read are skipped, so a successful result may still be an
    // empty list.
    if (const auto a = detail::from_sockaddr(ai->ai_addr, ai->ai_addrlen)) out.push_back(*a);
  }
  ::freeaddrinfo(list);
  return out;
}

// --- polling and non-blocking calls
SocketResult<size_t> poll(std::span<PollEntry> entries, uint32_t timeout_ms) {
  std::vector<pollfd> fds(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    fds[i].fd = fd_of(entries[i].socket);
    fds[i].events = static_cast<short>((entries[i].want_read ? POLLIN : 0) | (entries[i].want_write ? POLLOUT : 0));
    // Cleared before the wait, so an interrupted or failed poll leaves no results from an earlier
    // round.
    entries[i].readable = entries[i].writable = false;
  }
  const int wait = timeout_ms > INT_MAX ? INT_MAX : static_cast<int>(timeout_ms);
  const int rc = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), wait);
  if (rc < 0) {
    if (errno == EINTR) return size_t{0};  // the caller looks again
    return Err{error_from(errno)};
  }
  size_t ready = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const short got = fds[i].revents;
    // An error or hang-up counts as ready, so that the caller's next call on the socket meets it.
    // Only wanted directions are set: with want_read alone, POLLHUP gives readable true, writable
    // false, and adds one to the count.
    entries[i].readable = (got & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) != 0 && entries[i].want_read;
    entries[i].writable = (got & (POLLOUT | POLLERR | POLLHUP)) != 0 && entries[i].want_write;
    if (entries[i].readable || entries[i].writable) ++ready;
  }
  return ready;
}

Result<void, SocketError> set_non_blocking(Listener& listener) { return make_non_blocking(fd_of(listener.native_handle())); }

Result<void, SocketError> set_non_blocking(Socket& socket) { return make_non_blocking(fd_of(socket.native_handle())); }

// An empty optional means no connection is waiting. The listener must be non-blocking, or this
// call waits for one.
SocketResult<std::optional<Socket>> try_accept(Listener& listener) {
  for (;;) {
#ifdef SOCK_CLOEXEC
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
    // Without accept4 the mode has to be set in a second step; the Socket already owns fd if that
    // step fails.
    TOLV_TRY(make_non_blocking(fd));
#endif
    return std::optional<Socket>(std::move(socket));
  }
}

// Has three outcomes: an empty optional when nothing has arrived yet, a count when bytes were
// read, and 0 when the peer has finished sending or `out` is empty.
SocketResult<std::optional<size_t>> try_receive(Socket& socket, std::span<uint8_t> out) {
  for (;;) {
    const ssize_t n = ::recv(fd_of(socket.native_handle()), out.data(), out.size(), 0);
    if (n >= 0) return std::optional<size_t>(static_cast<size_t>(n));
    const int code = errno;
    if (code == EINTR) continue;
    if (would_block(code)) return std::optional<size_t>();
    SocketError error = error_from(code);
    // Lets the caller tell a reset by the peer from other failures without comparing message
    // texts.
    error.reset = code == ECONNRESET;
    return Err{std::move(error)};
  }
}

// May take only the first part of `bytes`; the caller keeps the rest and tries again once poll
// reports the socket writable.
SocketResult<std::optional<size_t>> try_send(Socket& socket, std::span<const uint8_t> bytes) {
  for (;;) {
    const ssize_t n = ::send(fd_of(socket.native_handle()), bytes.data(), bytes.size(), kSendFlags);
    if (n > 0) return std::optional<size_t>(static_cast<size_t>(n));
    if (n == 0) return Err{SocketError{"the connection accepted no bytes"}};
    const int code = errno;
    if (code == EINTR) continue;
    if (would_block(code)) return std::optional<size_t>();
    return Err{error_from(code)};
  }
}

// The peer reads end of stream after the bytes already sent, while this side can still receive.
void shutdown_send(Socket& socket) { ::shutdown(fd_of(socket.native_handle()), SHUT_WR); }

}  // namespace fenk::platform
