// Conversion between SocketAddress and the system's sockaddr records, shared by the POSIX and the
// Win32 socket code. Requires: the platform's socket headers are included before this one.
#pragma once

#include <cstring>
#include <optional>

#include "src/platform/socket_address.h"

namespace fenk::platform::detail {

// Fills `out` from `a`; returns the length of the record written.
inline socklen_t to_sockaddr(const SocketAddress& a, sockaddr_storage& out) {
  std::memset(&out, 0, sizeof out);
  if (a.ip.is_v4()) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(a.port);
    std::memcpy(&sin.sin_addr, a.ip.bytes.data(), 4);
    std::memcpy(&out, &sin, sizeof sin);
    return static_cast<socklen_t>(sizeof sin);
  }
  sockaddr_in6 sin6{};
  sin6.sin6_family = AF_INET6;
  sin6.sin6_port = htons(a.port);
  sin6.sin6_flowinfo = htonl(a.flow_label);
  sin6.sin6_scope_id = a.scope_id;
  std::memcpy(&sin6.sin6_addr, a.ip.bytes.data(), 16);
  std::memcpy(&out, &sin6, sizeof sin6);
  return static_cast<socklen_t>(sizeof sin6);
}

// The address in a record of `len` bytes; nothing for a family other than IPv4 and IPv6.
inline std::optional<SocketAddress> from_sockaddr(const void* record, size_t len) {
  sockaddr_storage ss{};  // zeroed, so a record too short for its family reads as no family
  std::memcpy(&ss, record, len < sizeof ss ? len : sizeof ss);
  const int family = ss.ss_family;
  SocketAddress a;
  if (family == AF_INET && len >= sizeof(sockaddr_in)) {
    sockaddr_in sin{};
    std::memcpy(&sin, &ss, sizeof sin);
    uint8_t ip[4];
    std::memcpy(ip, &sin.sin_addr, 4);
    a.ip = IpAddress::v4(std::span<const uint8_t, 4>(ip, 4));
    a.port = ntohs(sin.sin_port);
    return a;
  }
  if (family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    sockaddr_in6 sin6{};
    std::memcpy(&sin6, &ss, sizeof sin6);
    uint8_t ip[16];
    std::memcpy(ip, &sin6.sin6_addr, 16);
    a.ip = IpAddress::v6(std::span<const uint8_t, 16>(ip, 16));
    a.port = ntohs(sin6.sin6_port);
    a.flow_label = ntohl(sin6.sin6_flowinfo);
    a.scope_id = sin6.sin6_scope_id;
    return a;
  }
  return std::nullopt;
}

}  // namespace fenk::platform::detail
