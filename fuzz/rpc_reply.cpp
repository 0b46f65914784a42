// The command-line client's reading of a reply on arbitrary bytes: a result or a failure text,
// never a crash, and a result always writes as JSON.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/rpc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const auto reply = fenk::rpc::read_reply(raw);
  if (reply) (void)fenk::rpc::to_json_text(*reply);
  (void)fenk::rpc::dechunk(raw);
  return 0;
}
