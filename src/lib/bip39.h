// BIP-39 phrases with the English word list: entropy of 16 to 32 bytes (a multiple of 4) followed by
// the first entropy-bits/32 bits of its SHA-256 checksum, read as words of 11 bits each. Only the
// coding between entropy and words: no key stretching and no BIP-39 passphrase.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "src/lib/bip39_words.h"
#include "src/lib/secret.h"
#include "src/result.h"

namespace fenk::bip39 {

// The index of `word` in the English list; nothing for a text that is not in it.
std::optional<uint16_t> find_word(std::string_view word);

// True for an entropy size the phrases can hold: 16, 20, 24, 28 or 32 bytes.
bool is_entropy_size(size_t bytes);

// The phrase of `entropy`: 3 words for every 4 bytes, in lower case, separated by single spaces.
// Requires: is_entropy_size(entropy.size()).
SecretString encode(std::span<const uint8_t> entropy);

// Reads a phrase of lower-case words separated by single spaces (an empty text has no words) and
// returns its entropy, or the reason it is not a phrase, checked in this order: the first word is
// not in the list ("(word 0)"), the count is not 12, 15, 18, 21 or 24, a later word is not in the
// list, the checksum does not match.
Result<SecretBuffer, std::string> decode(std::string_view phrase);

}  // namespace fenk::bip39
