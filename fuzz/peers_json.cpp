// The peers file reader on arbitrary bytes: it never crashes, and whatever it accepts is written
// by the saver to a text that reads back to the same pairs and is written the same way again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "src/net.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto pairs = fenk::net::parse_peers_json(std::span(data, size));
  if (!pairs) return 0;
  const std::string written = fenk::net::peers_json(*pairs);
  const auto again =
      fenk::net::parse_peers_json(std::span(reinterpret_cast<const uint8_t*>(written.data()), written.size()));
  if (!again || *again != *pairs || fenk::net::peers_json(*again) != written) std::abort();
  return 0;
}
