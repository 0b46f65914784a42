// The BIP-39 English word list, generated from Debian's copy by scripts/gen_bip39_words.py.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace fenk::bip39 {

inline constexpr size_t kListSize = 2048;
inline constexpr size_t kMaxWordLength = 8;

// The English word list: ascending, lower-case ASCII, unique in the first four letters.
const std::array<std::string_view, kListSize>& english_words();

}  // namespace fenk::bip39
