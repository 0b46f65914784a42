// Bech32m text coding (BIP-173 character set and rules, BIP-350 checksum): a human-readable part,
// the separator "1", 5-bit data groups and a 6-character checksum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fenk::bech32m {

inline constexpr size_t kMaxLength = 1023;  // longest text that decodes
inline constexpr size_t kMaxHrpLength = 83;
inline constexpr size_t kChecksumLength = 6;

// A decoded text: the human-readable part in lower case and the data groups (each below 32)
// without the checksum.
struct Decoded {
  std::string hrp;
  std::vector<uint8_t> data;
};

// True for 1 to 83 characters, each in the ASCII range 33 to 126.
bool is_valid_hrp(std::string_view hrp);

// The text of hrp (written in lower case) and the groups, with its checksum, in lower case.
// Nothing when the hrp is not valid or a group is 32 or more. The length is not limited here;
// a text longer than kMaxLength does not decode.
std::optional<std::string> encode(std::string_view hrp, std::span<const uint8_t> groups);

// Reads a Bech32m text: the separator is the last "1"; the hrp is valid; every character after the
// separator is in the character set (either case); the text is not of mixed case; it has at most
// kMaxLength characters and at least 6 after the separator; the checksum holds. Nothing otherwise.
std::optional<Decoded> decode(std::string_view text);

}  // namespace fenk::bech32m
