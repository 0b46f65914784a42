#include "src/lib/utf8.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace fenk::utf8 {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The number of bytes of a well-formed sequence that starts with `lead`, and the range its second
// byte must lie in; 0 for a byte that cannot start one.
struct LeadRule {
  size_t length = 0;
  uint8_t second_low = 0x80;
  uint8_t second_high = 0xBF;
};

LeadRule rule_for(uint8_t lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return {2};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};
  if (lead == 0xED) return {3, 0x80, 0x9F};  // no surrogates
  if (lead >= 0xE1 && lead <= 0xEF) return {3};
  if (lead == 0xF0) return {4, 0x90, 0xBF};
  if (lead >= 0xF1 && lead <= 0xF3) return {4};
  if (lead == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
  return {};
}

// How many bytes of the sequence at `i` are well formed: its whole length when it is complete.
size_t well_formed_prefix(std::string_view bytes, size_t i) {
  const LeadRule rule = rule_for(static_cast<uint8_t>(bytes[i]));
  size_t good = rule.length == 0 ? 0 : 1;
  while (good > 0 && good < rule.length && i + good < bytes.size()) {
    const auto b = static_cast<uint8_t>(bytes[i + good]);
    const uint8_t low = good == 1 ? rule.second_low : 0x80;
    const uint8_t high = good == 1 ? rule.second_high : 0xBF;
    if (b < low || b > high) break;
    ++good;
  }
  return good;
}

// The code point of the well-formed sequence of `length` bytes at `i`.
char32_t decode(std::string_view bytes, size_t i, size_t length) {
  static constexpr uint8_t kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t c = static_cast<uint8_t>(bytes[i]) & kLeadMask[length];
  for (size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<uint8_t>(bytes[i + k]) & 0x3F);
  return c;
}

// Walks the bytes in order: `sequence(i, length)` for each well-formed sequence (an ASCII byte is one of
// length 1), `invalid()` once for each ill-formed one, which is skipped as replace_invalid replaces it.
template <class Sequence, class Invalid>
void for_each_sequence(std::string_view bytes, Sequence sequence, Invalid invalid) {
  size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<uint8_t>(bytes[i]);
    if (lead < 0x80) {
      sequence(i, 1);
      ++i;
      continue;
    }
    const size_t good = well_formed_prefix(bytes, i);
    if (good > 0 && good == rule_for(lead).length) {
      sequence(i, good);
    } else {
      invalid();
    }
    i += good == 0 ? 1 : good;
  }
}

}  // namespace

std::string replace_invalid(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for_each_sequence(
      bytes, [&](size_t i, size_t length) { out.append(bytes.substr(i, length)); },
      [&] { out.append(kReplacement); });
  return out;
}

bool is_valid(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    // Long texts are mostly ASCII: eight bytes without a high bit at a time.
    if (bytes.size() - i >= 8) {
      uint64_t word;
      std::memcpy(&word, bytes.data() + i, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<uint8_t>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t good = well_formed_prefix(bytes, i);
    if (good == 0 || good != rule_for(static_cast<uint8_t>(bytes[i])).length) return false;
    i += good;
  }
  return true;
}

std::u16string to_utf16(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  for_each_sequence(
      bytes,
      [&](size_t i, size_t length) {
        const char32_t c = decode(bytes, i, length);
        if (c >= 0x10000) {
          out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
          out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
          out.push_back(static_cast<char16_t>(c));
        }
      },
      [&] { out.push_back(u'\uFFFD'); });
  return out;
}

}  // namespace fenk::utf8
