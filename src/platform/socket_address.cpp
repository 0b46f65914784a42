/*
 * Converts IP addresses and socket addresses between text and fixed byte arrays in network order.
 * Parsing narrows step by step: SocketAddress::parse splits off the port, IpAddress::parse picks
 * the family by looking for a colon, and parse_v4 or parse_v6 reads the digits. Malformed text
 * travels back up as an empty optional, or as false from parse_groups. Formatting runs the same
 * way through append_v4 and append_v6, which append to the caller's string. No state is shared
 * between calls.
 */
#include "src/platform/socket_address.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace fenk {
namespace {

constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

// A decimal number of 1 to `max_digits` digits, at most `max`; with `strict`, no leading zero.
std::optional<uint32_t> parse_decimal(std::string_view s, size_t max_digits, uint32_t max, bool strict) {
  // The digit cap also prevents overflow: callers allow at most 5 digits, so v cannot pass 99999
  // before it is compared with max.
  if (s.empty() || s.size() > max_digits) return std::nullopt;
  if (strict && s.size() > 1 && s[0] == '0') return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > max) return std::nullopt;
  return v;
}

// Takes one part off the front of s per round. The first three must end at a dot and the fourth is
// all that remains, so "1.2.3" fails for want of a dot and "1.2.3.4.5" fails because its last
// part, "4.5", holds a non-digit.
std::optional<std::array<uint8_t, 4>> parse_v4(std::string_view s) {
  std::array<uint8_t, 4> out{};
  for (size_t i = 0; i < 4; ++i) {
    const size_t dot = i < 3 ? s.find('.') : s.size();
    if (dot == std::string_view::npos) return std::nullopt;
    const auto part = parse_decimal(s.substr(0, dot), 3, 255, true);
    if (!part) return std::nullopt;
    out[i] = static_cast<uint8_t>(*part);
    s.remove_prefix(i < 3 ? dot + 1 : dot);
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends the 16-bit groups of a colon-separated list; the last element may be dotted IPv4 when
// `v4_last` is set. False on any malformed element.
bool parse_groups(std::string_view s, bool v4_last, std::vector<uint16_t>& groups) {
  // Either side of "::" may be empty, as in "::1", so this is no error here; parse_v6 judges the
  // number of groups.
  if (s.empty()) return true;
  while (true) {
    const size_t colon = s.find(':');
    const std::string_view part = s.substr(0, colon);
    // Only an element with no colon after it can be dotted. It adds two groups without checking
    // the limit of 8, which parse_v6 does before it copies them.
    if (colon == std::string_view::npos && v4_last && part.find('.') != std::string_view::npos) {
      const auto v4 = parse_v4(part);
      if (!v4) return false;
      groups.push_back(static_cast<uint16_t>(((*v4)[0] << 8) | (*v4)[1]));
      groups.push_back(static_cast<uint16_t>(((*v4)[2] << 8) | (*v4)[3]));
      return true;
    }
    // A stray single colon shows up as an empty part: "1:" leaves nothing to read after the 1.
    if (part.empty() || part.size() > 4) return false;
    uint16_t g = 0;
    for (char c : part) {
      const int h = hex_value(c);
      if (h < 0) return false;
      g = static_cast<uint16_t>((g << 4) | h);
    }
    groups.push_back(g);
    if (groups.size() > 8) return false;
    if (colon == std::string_view::npos) return true;
    s.remove_prefix(colon + 1);
  }
}

// Reads the groups before "::" into head and those after it into tail, then places them at the two
// ends of eight zeroed groups. "2001:db8::1" gives two head groups and one tail group, with five
// zero groups between them.
std::optional<std::array<uint8_t, 16>> parse_v6(std::string_view s) {
  if (s.size() > 45) return std::nullopt;  // longer than any form of an IPv6 address
  std::vector<uint16_t> head;
  std::vector<uint16_t> tail;
  const size_t gap = s.find("::");
  if (gap == std::string_view::npos) {
    if (!parse_groups(s, true, head) || head.size() != 8) return std::nullopt;
  } else {
    const std::string_view after = s.substr(gap + 2);
    if (after.find("::") != std::string_view::npos) return std::nullopt;
    // Dotted IPv4 is refused before the gap, because it may only end the whole address.
    if (!parse_groups(s.substr(0, gap), false, head) || !parse_groups(after, true, tail)) return std::nullopt;
    if (head.size() + tail.size() > 7) return std::nullopt;  // "::" stands for at least one group
  }
  // The size checks above keep both copies inside the array and stop them from overlapping.
  std::array<uint16_t, 8> all{};
  std::copy(head.begin(), head.end(), all.begin());
  std::copy(tail.begin(), tail.end(), all.end() - static_cast<std::ptrdiff_t>(tail.size()));
  std::array<uint8_t, 16> out{};
  for (size_t i = 0; i < 8; ++i) {
    out[2 * i] = static_cast<uint8_t>(all[i] >> 8);
    out[2 * i + 1] = static_cast<uint8_t>(all[i]);
  }
  return out;
}

void append_v4(std::string& out, std::span<const uint8_t> b) {
  for (size_t i = 0; i < 4; ++i) {
    if (i > 0) out.push_back('.');
    out += std::to_string(b[i]);
  }
}

void append_v6(std::string& out, const std::array<uint8_t, 16>& b) {
  std::array<uint16_t, 8> g{};
  for (size_t i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>((b[2 * i] << 8) | b[2 * i + 1]);
  const bool mapped = std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), b.begin());
  // A mapped address prints its last two groups as dotted IPv4, so the zero-run search and the hex
  // loop both stop after six.
  const size_t hex_groups = mapped ? 6 : 8;
  // The longest run of two or more zero groups, the first of equal runs.
  size_t best_start = 0;
  size_t best_len = 0;
  for (size_t i = 0; i < hex_groups;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < hex_groups && g[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  // A single zero group is written as "0", not shortened.
  if (best_len < 2) best_len = 0;
  static constexpr char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < hex_groups; ++i) {
    if (best_len > 0 && i == best_start) {
      out += "::";
      // The loop's own increment takes the last step: a run of 5 from group 2 moves i to 6 here,
      // then to 7.
      i += best_len - 1;
      continue;
    }
    // The "::" already supplies the separator for the group that follows it.
    if (i > 0 && !(best_len > 0 && i == best_start + best_len)) out.push_back(':');
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (g[i] >> shift) & 0xF;
      // Leading zeros are dropped, but the last digit is kept so that a zero group still prints
      // "0": 0x0db8 becomes "db8".
      if (digit != 0 || started || shift == 0) {
        out.push_back(kDigits[digit]);
        started = true;
      }
    }
  }
  if (mapped) {
    if (best_len == 0 || best_start + best_len != hex_groups) out.push_back(':');
    append_v4(out, std::span<const uint8_t>(b).subspan(12));
  }
}

}  // namespace

// The other 12 bytes stay 0, which matters because the defaulted comparisons look at all 16.
IpAddress IpAddress::v4(std::span<const uint8_t, 4> octets) {
  IpAddress a;
  a.family = Family::V4;
  std::copy(octets.begin(), octets.end(), a.bytes.begin());
  return a;
}

IpAddress IpAddress::v6(std::span<const uint8_t, 16> octets) {
  IpAddress a;
  a.family = Family::V6;
  std::copy(octets.begin(), octets.end(), a.bytes.begin());
  return a;
}

// The span points into this object, so it must not outlive it.
std::span<const uint8_t> IpAddress::octets() const {
  return std::span<const uint8_t>(bytes).first(is_v4() ? 4 : 16);
}

bool IpAddress::is_v4_mapped() const {
  return !is_v4() && std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes.begin());
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  if (text.find(':') == std::string_view::npos) {
    const auto v4 = parse_v4(text);
    if (!v4) return std::nullopt;
    return IpAddress::v4(*v4);
  }
  const auto v6 = parse_v6(text);
  if (!v6) return std::nullopt;
  return IpAddress::v6(*v6);
}

std::string IpAddress::to_string() const {
  std::string out;
  if (is_v4()) {
    append_v4(out, octets());
  } else {
    append_v6(out, bytes);
  }
  return out;
}

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  // The last colon is the one before the port, even when the host has its own: "[::1]:80" splits
  // into "[::1]" and "80". Without a port, "[::1]" leaves "1]", which is no number.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // Leading zeros are allowed here, so "0080" is port 80; the maximum keeps the later cast to 16
  // bits exact.
  const auto port = parse_decimal(text.substr(colon + 1), 5, 65535, false);
  if (!port) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  std::optional<IpAddress> ip;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    if (host.find(':') == std::string_view::npos) return std::nullopt;  // "[1.2.3.4]" is not IPv6
    ip = IpAddress::parse(host);
  } else if (host.find(':') == std::string_view::npos) {
    ip = IpAddress::parse(host);
  }
  if (!ip) return std::nullopt;
  SocketAddress a;
  a.ip = *ip;
  a.port = static_cast<uint16_t>(*port);
  return a;
}

std::string SocketAddress::to_string() const {
  std::string out;
  if (ip.is_v4()) {
    out = ip.to_string();
  } else {
    out = "[" + ip.to_string() + "]";
  }
  out.push_back(':');
  out += std::to_string(port);
  return out;
}

}  // namespace fenk
