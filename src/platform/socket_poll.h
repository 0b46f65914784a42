// Non-blocking use of sockets: one thread waits on many sockets with poll and then accepts,
// receives and sends only what is ready. "Would block" is an empty optional, never an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "src/platform/socket.h"

namespace fenk::platform {

// One socket handed to poll: what to wait for and, afterwards, what happened.
struct PollEntry {
  NativeSocket socket = kInvalidSocket;
  bool want_read = false;   // data, a connection to accept, or the far end's close
  bool want_write = false;  // room to send
  bool readable = false;    // set by poll; also for an error or a hang-up, which the next call reports
  bool writable = false;    // set by poll
};

// Waits until at least one entry is ready or `timeout_ms` passes (0: look only); gives the number
// of ready entries (0 on time-out). Requires: every socket is open.
SocketResult<size_t> poll(std::span<PollEntry> entries, uint32_t timeout_ms);

// Makes a listener's accept and a socket's receive and send return at once instead of waiting.
Result<void, SocketError> set_non_blocking(Listener& listener);
Result<void, SocketError> set_non_blocking(Socket& socket);

// A waiting connection, itself non-blocking, or nothing when none waits.
// Requires: the listener is non-blocking.
SocketResult<std::optional<Socket>> try_accept(Listener& listener);
// Bytes read into `out` (0: the far end closed), or nothing when none are waiting.
// Requires: the socket is non-blocking, out is not empty.
SocketResult<std::optional<size_t>> try_receive(Socket& socket, std::span<uint8_t> out);
// Bytes taken from `bytes` (at least 1), or nothing when there is no room now.
// Requires: the socket is non-blocking, bytes is not empty.
SocketResult<std::optional<size_t>> try_send(Socket& socket, std::span<const uint8_t> bytes);
// Ends the sending direction only: the far end reads the end of the stream, we can still read.
void shutdown_send(Socket& socket);

}  // namespace fenk::platform
