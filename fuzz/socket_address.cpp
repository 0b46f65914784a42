// SocketAddress and IpAddress text on arbitrary bytes: whatever parses writes a text that parses
// to the same address and is written the same way again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/platform/socket_address.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto a = fenk::SocketAddress::parse(text)) {
    const std::string written = a->to_string();
    const auto again = fenk::SocketAddress::parse(written);
    if (!again || !(*again == *a) || again->to_string() != written) std::abort();
  }
  if (const auto ip = fenk::IpAddress::parse(text)) {
    const std::string written = ip->to_string();
    const auto again = fenk::IpAddress::parse(written);
    if (!again || !(*again == *ip) || again->to_string() != written) std::abort();
  }
  return 0;
}
