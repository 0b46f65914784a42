// crypto::decode_address on arbitrary text for one of the three prefixes (chosen by the first
// byte): an address that decodes encodes back, in lower case, to the trimmed input, and that text
// decodes to the same address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const kPrefixes[] = {"fenk", "tfenk", "rfenk"};
  const std::string prefix = kPrefixes[data[0] % 3];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const fenk::Result<fenk::Address, std::string> a = fenk::crypto::decode_address(prefix, text);
  if (!a.ok()) return 0;
  if (a->version != 0 || (a->program[27] & 0x0F) != 0) std::abort();
  const std::string encoded = fenk::crypto::encode_address(prefix, a->version, a->program);
  std::string lower(fenk::types::trim_white_space(text));
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (encoded != lower) std::abort();
  const fenk::Result<fenk::Address, std::string> back = fenk::crypto::decode_address(prefix, encoded);
  if (!back.ok() || !(*back == *a)) std::abort();
  return 0;
}
