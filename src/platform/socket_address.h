// IP addresses and socket addresses (an IP and a port) as values, with their one text form:
// dotted IPv4 ("192.0.2.1:9483") or IPv6 in brackets as RFC 5952 writes it ("[2001:db8::1]:9483").
// Portable: no system call is made here.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace fenk {

// An IPv4 or an IPv6 address, without a port. An IPv4 address never equals an IPv6 one, not even
// its IPv4-mapped form.
struct IpAddress {
  enum class Family : uint8_t { V4, V6 };

  Family family = Family::V4;
  std::array<uint8_t, 16> bytes{};  // network order; an IPv4 address fills the first 4, the rest stay 0

  static IpAddress v4(std::span<const uint8_t, 4> octets);
  static IpAddress v6(std::span<const uint8_t, 16> octets);

  bool is_v4() const { return family == Family::V4; }
  // The address's own bytes: 4 for IPv4, 16 for IPv6.
  std::span<const uint8_t> octets() const;
  // True for an IPv6 address of the form ::ffff:a.b.c.d.
  bool is_v4_mapped() const;

  // Parses dotted IPv4 (four decimal numbers up to 255, no leading zeros) or a bare IPv6 address in
  // any RFC 4291 form (either case, "::", a trailing dotted IPv4); no brackets, no zone. Nothing
  // for any other text.
  static std::optional<IpAddress> parse(std::string_view text);
  // Dotted IPv4, or IPv6 as RFC 5952 writes it (lower case, longest zero run as "::", IPv4-mapped
  // addresses as ::ffff:a.b.c.d); without brackets.
  std::string to_string() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;
  friend auto operator<=>(const IpAddress&, const IpAddress&) = default;
};

// An IP and a port; an IPv6 address also carries its flow label and scope id, which the text form
// leaves out. Equality compares every field (for IPv4 the last two are always 0).
struct SocketAddress {
  IpAddress ip;
  uint16_t port = 0;
  uint32_t flow_label = 0;  // IPv6 only
  uint32_t scope_id = 0;    // IPv6 only

  // Parses "a.b.c.d:port" or "[ipv6]:port", the port decimal and at most 65535. Nothing for any
  // other text (host names included).
  static std::optional<SocketAddress> parse(std::string_view text);
  // "a.b.c.d:port" or "[ipv6]:port".
  std::string to_string() const;

  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
  friend auto operator<=>(const SocketAddress&, const SocketAddress&) = default;
};

}  // namespace fenk
