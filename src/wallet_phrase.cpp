#include "src/wallet_phrase.h"

#include <cstring>

#include "src/lib/bip39.h"
#include "src/types.h"

namespace fenk::wallet {

namespace {

constexpr std::string_view kKelvinSign = "\xE2\x84\xAA";  // U+212A, whose lower case is "k"

// The words of `typed` joined by single spaces and lower-cased. The result is never longer than
// `typed`, so its buffer is allocated once.
SecretBuffer normalise_words(std::string_view typed) {
  SecretBuffer out(typed.size());
  bool pending_break = false;
  while (!typed.empty()) {
    if (const size_t n = types::white_space_prefix(typed)) {
      pending_break = !out.empty();
      typed.remove_prefix(n);
      continue;
    }
    if (pending_break) out.push_back(' ');
    pending_break = false;
    if (typed.starts_with(kKelvinSign)) {
      out.push_back('k');
      typed.remove_prefix(kKelvinSign.size());
      continue;
    }
    const char c = typed.front();
    out.push_back(static_cast<uint8_t>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    typed.remove_prefix(1);
  }
  return out;
}

}  // namespace

SecretString encode_phrase(const Seed& seed) {
  return bip39::encode(seed.span());
}

Result<Seed, std::string> parse_phrase(std::string_view words) {
  const SecretBuffer phrase = normalise_words(words);
  Result<SecretBuffer, std::string> entropy = bip39::decode(phrase.view());
  if (!entropy) return Err{"That recovery phrase is not valid (" + entropy.error() + ")."};
  if (entropy->size() != Seed::kSize) return Err{std::string("A Fenk recovery phrase has 24 words.")};
  Seed seed;
  std::memcpy(seed.data(), entropy->data(), Seed::kSize);
  return seed;
}

}  // namespace fenk::wallet
