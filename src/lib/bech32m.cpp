/*
 * Writes and reads Bech32m text. Both directions run the same checksum state over the lower-case
 * prefix and then the data groups: encode derives six final characters that bring the state to
 * kConstant, and decode feeds all characters in and accepts only that value. The separator itself
 * is not part of the checksum.
 */
#include "src/lib/bech32m.h"

#include <array>

namespace fenk::bech32m {

namespace {

// A character's position is its group value: 'q' is 0 and 'l' is 31. "1" is absent, which is why
// the last "1" of a text must be the separator.
constexpr char kCharset[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
// Plain Bech32 ends in 1 instead, so its texts fail the comparison in decode.
constexpr uint32_t kConstant = 0x2bc830a3;

// Group value of each ASCII character (either case), or -1 outside the character set.
constexpr std::array<int8_t, 128> make_reverse_charset() {
  std::array<int8_t, 128> rev{};
  // 0 is a real value, that of 'q', so unused entries need a mark of their own.
  for (auto& v : rev) v = -1;
  for (int i = 0; i < 32; ++i) {
    const char c = kCharset[i];
    rev[static_cast<unsigned char>(c)] = static_cast<int8_t>(i);
    if (c >= 'a' && c <= 'z') rev[static_cast<unsigned char>(c - 'a' + 'A')] = static_cast<int8_t>(i);
  }
  return rev;
}
constexpr std::array<int8_t, 128> kReverse = make_reverse_charset();

// One step of a polynomial division over 5-bit symbols. The state has 30 bits: the top 5 are
// shifted out and select which generator constants are folded back in, while `value` enters at the
// bottom.
uint32_t polymod_step(uint32_t chk, uint8_t value) {
  static constexpr uint32_t kGen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  const uint32_t top = chk >> 25;
  chk = ((chk & 0x1ffffff) << 5) ^ value;
  for (int i = 0; i < 5; ++i) {
    if ((top >> i) & 1) chk ^= kGen[i];
  }
  return chk;
}

// The checksum state after the expanded hrp (high bits, a zero, low bits). Requires: hrp in lower case.
uint32_t hrp_state(std::string_view hrp) {
  // Each character enters twice, so its case bits are covered too: 'f' is 102 and gives 3 in the
  // first pass and 6 in the second.
  uint32_t chk = 1;
  for (char c : hrp) chk = polymod_step(chk, static_cast<uint8_t>(static_cast<unsigned char>(c) >> 5));
  chk = polymod_step(chk, 0);
  for (char c : hrp) chk = polymod_step(chk, static_cast<uint8_t>(static_cast<unsigned char>(c) & 31));
  return chk;
}

char to_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool is_valid_hrp(std::string_view hrp) {
  if (hrp.empty() || hrp.size() > kMaxHrpLength) return false;
  for (char c : hrp) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 33 || u > 126) return false;
  }
  return true;
}

std::optional<std::string> encode(std::string_view hrp, std::span<const uint8_t> groups) {
  if (!is_valid_hrp(hrp)) return std::nullopt;
  std::string out;
  out.reserve(hrp.size() + 1 + groups.size() + kChecksumLength);
  for (char c : hrp) out.push_back(to_lower(c));
  // Taken while `out` holds the lowered prefix alone; after the next line it would include the
  // separator.
  uint32_t chk = hrp_state(out);
  out.push_back('1');
  for (uint8_t g : groups) {
    // Also guards the kCharset lookup below, which has 32 characters.
    if (g >= 32) return std::nullopt;
    chk = polymod_step(chk, g);
    out.push_back(kCharset[g]);
  }
  // Six zero groups make room for the checksum, which then comes out highest group first: bits 25
  // to 29 form the first character.
  for (size_t i = 0; i < kChecksumLength; ++i) chk = polymod_step(chk, 0);
  chk ^= kConstant;
  for (size_t i = 0; i < kChecksumLength; ++i) out.push_back(kCharset[(chk >> (5 * (5 - i))) & 31]);
  return out;
}

std::optional<Decoded> decode(std::string_view text) {
  if (text.size() > kMaxLength) return std::nullopt;
  bool lower = false;
  bool upper = false;
  for (char c : text) {
    if (c >= 'a' && c <= 'z') lower = true;
    if (c >= 'A' && c <= 'Z') upper = true;
  }
  if (lower && upper) return std::nullopt;

  const size_t sep = text.rfind('1');
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string_view hrp = text.substr(0, sep);
  const std::string_view rest = text.substr(sep + 1);
  if (!is_valid_hrp(hrp) || rest.size() < kChecksumLength) return std::nullopt;

  Decoded d;
  d.hrp.reserve(hrp.size());
  for (char c : hrp) d.hrp.push_back(to_lower(c));
  uint32_t chk = hrp_state(d.hrp);
  d.data.reserve(rest.size());
  for (char c : rest) {
    const unsigned char u = static_cast<unsigned char>(c);
    // The range test comes first because kReverse has only 128 entries.
    if (u >= 128 || kReverse[u] < 0) return std::nullopt;
    const uint8_t g = static_cast<uint8_t>(kReverse[u]);
    chk = polymod_step(chk, g);
    d.data.push_back(g);
  }
  if (chk != kConstant) return std::nullopt;
  // `rest` was checked to have at least 6 characters, so this cannot underflow; exactly 6 leaves
  // empty data.
  d.data.resize(d.data.size() - kChecksumLength);
  return d;
}

}  // namespace fenk::bech32m
