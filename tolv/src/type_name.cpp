/*
 * Builds type names, converts them to and from their stored form, and holds the UTF-8 check that
 * from_bytes depends on. Reading refuses bad bytes with an empty result, whereas writing a
 * classification above 2 stops the program.
 */
#include "tolv/src/type_name.h"

#include "tolv/src/fatal.h"

namespace tolv {

TypeName TypeName::internal(std::string name) {
  return TypeName{0, std::move(name)};
}

TypeName TypeName::fixed_bytes(size_t n) {
  return internal("[u8;" + std::to_string(n) + "]");
}

std::vector<uint8_t> TypeName::to_bytes() const {
  if (classification > 2) fatal("type name classification above 2");
  std::vector<uint8_t> out;
  out.reserve(encoded_len());
  out.push_back(static_cast<uint8_t>(classification + 1));
  out.insert(out.end(), name.begin(), name.end());
  return out;
}

std::optional<TypeName> TypeName::from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.empty() || bytes[0] < 1 || bytes[0] > 3) return std::nullopt;
  const std::span<const uint8_t> name = bytes.subspan(1);
  if (!types::is_valid_utf8(name)) return std::nullopt;
  return TypeName{static_cast<uint8_t>(bytes[0] - 1), std::string(name.begin(), name.end())};
}

namespace types {

bool is_valid_utf8(std::span<const uint8_t> bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    const uint8_t b = bytes[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t extra = 0;
    // `min` is the smallest code point that needs this sequence length, so the final test can
    // refuse overlong forms: C0 80 gives 0, which is below 0x80.
    uint32_t min = 0;
    uint32_t cp = 0;
    if ((b & 0xE0) == 0xC0) {
      extra = 1, min = 0x80, cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      extra = 2, min = 0x800, cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      extra = 3, min = 0x10000, cp = b & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end is refused before its continuation bytes are read.
    if (bytes.size() - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const uint8_t c = bytes[i + k];
      if ((c & 0xC0) != 0x80) return false;
      // Each step appends six bits: E2 82 AC builds up 0x2, 0x82, 0x20AC.
      cp = (cp << 6) | (c & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace types

}  // namespace tolv
