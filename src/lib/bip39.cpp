/*
 * Converts entropy to a BIP-39 word phrase and back. Both directions work on one bit string, the
 * entropy followed by the leading bits of its SHA-256 digest, cut into 11-bit indexes into the
 * English word list. encode reads those indexes out; decode writes them into a buffer, then
 * recomputes the checksum over the entropy part and compares. The bits, the text and the digest
 * are secret, so they stay in wiping buffers or are wiped by hand.
 */
#include "src/lib/bip39.h"

#include <algorithm>

#include "src/crypto.h"

namespace fenk::bip39 {

namespace {

constexpr size_t kBitsPerWord = 11;

// Bit `pos` of `bytes`, counted from the most significant bit of the first byte.
unsigned bit_at(const uint8_t* bytes, size_t pos) {
  // Position 9 is in byte 1, shifted right by 6.
  return (bytes[pos / 8] >> (7 - pos % 8)) & 1u;
}

uint16_t read_word_index(const uint8_t* bytes, size_t word) {
  unsigned index = 0;
  // Word 1 covers bits 11 to 21, so an index can span three bytes; going bit by bit avoids special
  // cases.
  for (size_t k = 0; k < kBitsPerWord; ++k) index = (index << 1) | bit_at(bytes, word * kBitsPerWord + k);
  return static_cast<uint16_t>(index);
}

// Requires: the bits of the word are zero so far.
void write_word_index(uint8_t* bytes, size_t word, uint16_t index) {
  for (size_t k = 0; k < kBitsPerWord; ++k) {
    const size_t pos = word * kBitsPerWord + k;
    const unsigned bit = (index >> (kBitsPerWord - 1 - k)) & 1u;
    bytes[pos / 8] = static_cast<uint8_t>(bytes[pos / 8] | (bit << (7 - pos % 8)));
  }
}

// The checksum byte of the entropy: the first byte of its SHA-256 digest.
uint8_t checksum_byte(std::span<const uint8_t> entropy) {
  std::array<uint8_t, 32> digest = crypto::sha256(entropy);
  const uint8_t first = digest[0];
  // The digest is derived from the secret entropy, so the stack copy is cleared as well.
  secure_wipe(digest.data(), digest.size());
  return first;
}

bool is_word_count(size_t n) {
  return n == 12 || n == 15 || n == 18 || n == 21 || n == 24;
}

std::string word_count_reason(size_t n) {
  return "mnemonic has an invalid word count: " + std::to_string(n) + ". Word count must be 12, 15, 18, 21, or 24";
}

std::string unknown_word_reason(size_t i) {
  return "mnemonic contains an unknown word (word " + std::to_string(i) + ")";
}

}  // namespace

std::optional<uint16_t> find_word(std::string_view word) {
  const auto& words = english_words();
  // Binary search: the list must stay sorted by byte value. The match is exact, so "Abandon" is
  // not found.
  const auto it = std::lower_bound(words.begin(), words.end(), word);
  if (it == words.end() || *it != word) return std::nullopt;
  return static_cast<uint16_t>(it - words.begin());
}

bool is_entropy_size(size_t bytes) {
  return bytes >= 16 && bytes <= 32 && bytes % 4 == 0;
}

SecretString encode(std::span<const uint8_t> entropy) {
  if (!is_entropy_size(entropy.size())) fatal("bip39::encode: entropy of a size no phrase holds");
  SecretBuffer bits(entropy.size() + 1);
  bits.append(entropy);
  bits.push_back(checksum_byte(entropy));

  // 16 bytes give 12 words: 132 bits, of which 128 are entropy and 4 come from the checksum byte.
  // 32 bytes give 24 words and use all 8 checksum bits.
  const size_t count = entropy.size() * 3 / 4;
  SecretBuffer text(count * (kMaxWordLength + 1));
  for (size_t i = 0; i < count; ++i) {
    if (i != 0) text.push_back(' ');
    text.append(english_words()[read_word_index(bits.data(), i)]);
  }
  return SecretString(text.view());
}

Result<SecretBuffer, std::string> decode(std::string_view phrase) {
  if (phrase.empty()) return Err{word_count_reason(0)};
  // Checked before the count, so text that does not begin with a list word is reported as an
  // unknown word whatever its length. Word numbers in these errors start at 0.
  if (!find_word(phrase.substr(0, phrase.find(' ')))) return Err{unknown_word_reason(0)};
  // Only single spaces separate words. A doubled or trailing space adds an empty word, which
  // raises the count or fails the lookup.
  const size_t count = static_cast<size_t>(std::count(phrase.begin(), phrase.end(), ' ')) + 1;
  if (!is_word_count(count)) return Err{word_count_reason(count)};

  // The entropy bits, then the checksum bits from the start of the byte after them.
  const size_t entropy_size = count * 4 / 3;
  // 12 words mean 16 entropy bytes and 4 checksum bits; 24 words mean 32 and 8.
  const size_t checksum_bits = count / 3;
  SecretBuffer bits;
  bits.resize(entropy_size + 1);
  for (size_t i = 0; i < count; ++i) {
    const size_t end = std::min(phrase.find(' '), phrase.size());
    const std::optional<uint16_t> index = find_word(phrase.substr(0, end));
    if (!index) return Err{unknown_word_reason(i)};
    write_word_index(bits.data(), i, *index);
    // Drops the word and its space; the last word has no space after it, hence the limit.
    phrase.remove_prefix(std::min(end + 1, phrase.size()));
  }

  // For 12 words the shift is 4, so only the top 4 bits of both bytes are compared; for 24 words
  // it is 0.
  const unsigned shift = static_cast<unsigned>(8 - checksum_bits);
  const unsigned expected = checksum_byte(bits.span().first(entropy_size)) >> shift;
  if (static_cast<unsigned>(bits.data()[entropy_size] >> shift) != expected)
    return Err{std::string("the mnemonic has an invalid checksum")};
  // Cuts off the checksum byte, so the caller gets the entropy alone.
  bits.resize(entropy_size);
  return bits;
}

}  // namespace fenk::bip39
