// The wallet's 24-word recovery phrase: the seed itself as BIP-39 entropy, in the English list.
#pragma once

#include <string>
#include <string_view>

#include "src/lib/secret.h"
#include "src/result.h"

namespace fenk::wallet {

// The recovery phrase of the seed: 24 words in lower case, separated by single spaces.
SecretString encode_phrase(const Seed& seed);

// Reads a recovery phrase as the user typed it: words split at Unicode white space (runs count as
// one break, either end ignored), then lower-cased (A to Z, and U+212A KELVIN SIGN to "k"; any other
// non-ASCII character leaves its word outside the list). Returns the seed, or the text to show:
// "That recovery phrase is not valid ({reason})." for a text that is not a BIP-39 English phrase,
// "A Fenk recovery phrase has 24 words." for a valid phrase of fewer words.
Result<Seed, std::string> parse_phrase(std::string_view words);

}  // namespace fenk::wallet
