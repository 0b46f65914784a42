// The recovery phrase: the BIP-39 English coder against vectors of Debian's python3-mnemonic
// (tests/vectors/bip39_vectors.py), the word table, and how typed phrases are split, lower-cased and
// refused.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "src/lib/bip39.h"
#include "src/wallet.h"
#include "tests/ledger/ledger_fixtures.h"

namespace fenk {
namespace {

using testing_ledger::from_hex;
using testing_ledger::read_vector_lines;
using testing_ledger::to_hex;

// Encodes one code point as one to four bytes: the lead byte holds the top bits and each following
// byte holds six more under 0x80. For example 0x212A takes the three-byte branch and gives E2 84
// AA. Surrogates are not filtered out, so callers pass real characters only.
std::string utf8(char32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

// Unicode's White_Space property, written out from the character database.
const std::vector<char32_t>& white_space_code_points() {
  static const std::vector<char32_t> kList = {
      0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003,
      0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
  };
  return kList;
}

// The separator goes between words only, so cases that want white space at the ends add it
// themselves.
std::string join(const std::vector<std::string>& words, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) out += (i ? sep : "") + words[i];
  return out;
}

// Empty pieces are kept: "a  b" with two spaces gives three entries, and an empty input gives one.
// Counting the pieces therefore also shows whether a phrase has exactly one space at each break.
std::vector<std::string> split_spaces(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t at = s.find(' ', start);
    // After the last space `at` is npos, and npos - start is still longer than the rest, so substr
    // stops at the end of the text.
    out.emplace_back(s.substr(start, at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// EXPECT is used because ASSERT needs a function returning void. The min keeps the copy inside
// both buffers when the size is wrong.
Seed seed_of(const Bytes& bytes) {
  Seed seed;
  EXPECT_EQ(bytes.size(), Seed::kSize);
  std::memcpy(seed.data(), bytes.data(), std::min(bytes.size(), Seed::kSize));
  return seed;
}

// The wallet's wrapping around a decoder's reason. The badsum test below compares both layers:
// bip39::decode gives the bare reason, parse_phrase the wrapped one.
std::string invalid(const std::string& reason) {
  return "That recovery phrase is not valid (" + reason + ").";
}
std::string count_reason(size_t n) {
  return invalid("mnemonic has an invalid word count: " + std::to_string(n) +
                 ". Word count must be 12, 15, 18, 21, or 24");
}
// Words are counted from zero, so an unknown first word is reported as "word 0".
std::string word_reason(size_t i) {
  return invalid("mnemonic contains an unknown word (word " + std::to_string(i) + ")");
}
const std::string kChecksumReason = invalid("the mnemonic has an invalid checksum");
// Not wrapped by invalid(): it is expected for phrases that decode correctly but to a size other
// than a seed's.
const std::string kNot24 = "A Fenk recovery phrase has 24 words.";

// What parse_phrase gave: the seed's digits, or the failure text.
std::string parsed(std::string_view typed) {
  // Digits and failure texts share one string, so a single comparison checks both outcomes, and a
  // mismatch prints the error text.
  const Result<Seed, std::string> r = wallet::parse_phrase(typed);
  return r ? to_hex(r->span()) : r.error();
}

TEST(Bip39WordTable, DistinctAscendingLowerCaseAndUniqueInFourLetters) {
  const auto& words = bip39::english_words();
  ASSERT_EQ(words.size(), 2048u);
  std::set<std::string_view> prefixes;
  for (size_t i = 0; i < words.size(); ++i) {
    SCOPED_TRACE(words[i]);
    ASSERT_FALSE(words[i].empty());
    EXPECT_LE(words[i].size(), bip39::kMaxWordLength);
    for (char c : words[i]) EXPECT_TRUE(c >= 'a' && c <= 'z');
    // Strictly ascending order also rules out duplicates.
    if (i > 0) {
      EXPECT_LT(words[i - 1], words[i]);
    }
    // insert reports false for a prefix seen before. A three-letter word such as "zoo" enters
    // whole.
    EXPECT_TRUE(prefixes.insert(words[i].substr(0, 4)).second);
    EXPECT_EQ(bip39::find_word(words[i]), std::optional<uint16_t>(static_cast<uint16_t>(i)));
  }
  EXPECT_EQ(words.front(), "abandon");
  EXPECT_EQ(words.back(), "zoo");
  // Near misses: a cut and a lengthened word, a capital, stray spaces, and strings sorting before
  // the first and after the last entry. The lookup is exact; lower-casing and trimming belong to
  // parse_phrase.
  for (std::string_view absent : {"", "abando", "abandonx", "Abandon", "zoo ", " zoo", "zzz", "aaa"}) {
    EXPECT_FALSE(bip39::find_word(absent)) << absent;
  }
}

class Bip39Vectors : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, when no fixture object exists yet, which is why
  // lines_ is static.
  static void SetUpTestSuite() { lines_ = read_vector_lines("bip39_vectors.txt"); }
  static std::vector<std::vector<std::string>> of_kind(const std::string& kind) {
    return testing_ledger::lines_of_kind(lines_, kind);
  }
  static inline std::vector<std::vector<std::string>> lines_;
};

TEST_F(Bip39Vectors, EncodeAndDecodeMatchTheOracle) {
  const auto vectors = of_kind("phrase");
  // Without a minimum, an empty vector list would let the loop pass without checking anything.
  ASSERT_GE(vectors.size(), 60u) << "tests/vectors/bip39_vectors.txt missing or short";
  size_t seeds = 0;
  for (const auto& v : vectors) {
    const Bytes entropy = from_hex(v[1]);
    const std::string phrase = join({v.begin() + 2, v.end()}, " ");
    SCOPED_TRACE(v[1]);
    ASSERT_TRUE(bip39::is_entropy_size(entropy.size()));
    // Each 4 bytes of entropy bring one checksum bit, and a word carries 11 bits, so 4 bytes make
    // 33 bits or 3 words: 16 bytes give 12 words, 32 give 24.
    ASSERT_EQ(v.size() - 2, entropy.size() * 3 / 4);
    EXPECT_EQ(bip39::encode(entropy).view(), phrase);
    const auto decoded = bip39::decode(phrase);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(to_hex(decoded->span()), v[1]);

    // Only entropy of a seed's size passes through the wallet's own calls. The other sizes are
    // valid for the decoder above, yet parse_phrase must refuse them.
    if (entropy.size() == Seed::kSize) {
      ++seeds;
      EXPECT_EQ(wallet::encode_phrase(seed_of(entropy)).view(), phrase);
      EXPECT_EQ(parsed(phrase), v[1]);
    } else {
      EXPECT_EQ(parsed(phrase), kNot24);
    }
  }
  // Shows that the seed branch really ran, since the total above could be met by shorter phrases.
  EXPECT_GE(seeds, 50u);
}

// These lines carry no entropy field, so the words start at v[1] instead of v[2].
TEST_F(Bip39Vectors, ChecksumsTheOracleRejects) {
  const auto vectors = of_kind("badsum");
  ASSERT_GE(vectors.size(), 20u);
  for (const auto& v : vectors) {
    const std::string phrase = join({v.begin() + 1, v.end()}, " ");
    SCOPED_TRACE(phrase);
    const auto decoded = bip39::decode(phrase);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), "the mnemonic has an invalid checksum");
    EXPECT_EQ(parsed(phrase), kChecksumReason);
  }
}

// A seed and its phrase from the vectors: "thank" (word 6) has a k, "wise" (word 5) an i.
constexpr char kSeedHex[] = "fffefdfcfbfaf9f8f7f6f5f4f3f2f1f0efeeedecebeae9e8e7e6e5e4e3e2e1e0";
// The cases below replace words by zero-based index and rely on the letters found there, such as
// "left" at 2 and "panel" at 9. Changing this phrase means revisiting them along with the digits
// above.
constexpr char kPhrase[] =
    "zoo wave left wave question wise thank team visual panel round tide year ivory recipe later try elbow whale "
    "slim evolve vapor maple adapt";
// The phrase of 16 zero bytes.
constexpr char kTwelve[] =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";

struct ParseCase {
  std::string name;
  std::string typed;
  std::string expected;  // the seed's digits, or the failure text
};

// Each case departs from the valid phrase in one respect where it can, so that the expected text
// shows which check answered. Together they pin the order: first word, word count, remaining
// words, checksum, and last the demand for 24 words.
std::vector<ParseCase> parse_cases() {
  const std::vector<std::string> words = split_spaces(kPhrase);
  // Works on a copy, so no case sees another's change; the index must be below 24.
  auto with_word = [&](size_t i, const std::string& w) {
    std::vector<std::string> out = words;
    out[i] = w;
    return out;
  };
  auto first = [&](size_t n) { return std::vector<std::string>(words.begin(), words.begin() + n); };
  std::vector<ParseCase> cases;

  for (char32_t cp : white_space_code_points()) {
    const std::string ws = utf8(cp);
    char name[32];
    std::snprintf(name, sizeof name, "separator U+%04X", static_cast<unsigned>(cp));
    // One separator in front and two behind: runs at the ends must not count as empty words.
    cases.push_back({name, ws + join(words, ws) + ws + ws, kSeedHex});
  }
  std::string every;
  for (char32_t cp : white_space_code_points()) every += utf8(cp);
  cases.push_back({"every white space in each break and at both ends", every + join(words, every) + every, kSeedHex});
  cases.push_back({"doubled spaces, tabs and line breaks", "  " + join(words, " \t ") + "\r\n", kSeedHex});
  cases.push_back({"one space", kPhrase, kSeedHex});

  // Not White_Space: the information separators (Python's str.split() breaks there), zero-width
  // space, the Mongolian vowel separator, the byte-order mark, a soft hyphen.
  for (char32_t cp : {0x1C, 0x1D, 0x1E, 0x1F, 0x200B, 0x180E, 0xFEFF, 0xAD}) {
    char name[32];
    std::snprintf(name, sizeof name, "not a separator U+%04X", static_cast<unsigned>(cp));
    // With nothing to split at, the whole text is one unknown word. It is reported as such and not
    // as a count of 1, because the first word is looked up before the count is judged.
    cases.push_back({name, join(words, utf8(cp)), word_reason(0)});
    // Here the real spaces still give 24 words, so the damaged one is named by its own index.
    cases.push_back(
        {std::string(name) + " inside word 3", join(with_word(3, "wa" + utf8(cp) + "ve"), " "), word_reason(3)});
  }

  std::string upper = kPhrase;
  for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  cases.push_back({"capitals", upper, kSeedHex});
  cases.push_back({"mixed case", join(with_word(0, "ZoO"), " "), kSeedHex});
  // U+212A lower-cases to an ordinary k in Unicode, so "than" plus this sign must read as "thank".
  cases.push_back({"kelvin sign for k", join(with_word(6, "than" + utf8(0x212A)), " "), kSeedHex});
  cases.push_back({"kelvin sign in capitals", join(with_word(6, "THAN" + utf8(0x212A)), "  "), kSeedHex});
  // Full Unicode lower-casing turns U+0130 into i plus a combining dot, which is not "wise". A
  // one-to-one mapping to plain i would wrongly accept it.
  cases.push_back({"dotted capital I", join(with_word(5, "w" + utf8(0x130) + "se"), " "), word_reason(5)});
  cases.push_back({"dotless i", join(with_word(5, "w" + utf8(0x131) + "se"), " "), word_reason(5)});
  // Fullwidth l equals l only under compatibility normalization, which must not be applied.
  cases.push_back({"fullwidth letter", join(with_word(2, utf8(0xFF4C) + "eft"), " "), word_reason(2)});
  cases.push_back({"e with acute", join(with_word(9, "pan" + utf8(0xE9) + "l"), " "), word_reason(9)});
  // The literal is split because a hex escape takes every hex digit after it, and the "a" of "am"
  // would be swallowed. The byte C2 announces a continuation byte that never comes.
  cases.push_back({"a stray UTF-8 byte",
                   join(with_word(7,
                                  "te\xC2"
                                  "am"),
                        " "),
                   word_reason(7)});
  // The explicit length keeps the bytes after the zero. It must neither end the phrase nor
  // separate words, which would change the count.
  cases.push_back({"a zero byte", join(with_word(7, std::string("te\0am", 5)), " "), word_reason(7)});
  // The split makes 25 words, and since "zoo" is known the count is reported before the unknown
  // halves are looked at.
  cases.push_back(
      {"a word split by ideographic space", join(with_word(1, "wa" + utf8(0x3000) + "ve"), " "), count_reason(25)});

  cases.push_back({"empty", "", count_reason(0)});
  cases.push_back({"white space only", every + " \t\n", count_reason(0)});
  cases.push_back({"one word", "zoo", count_reason(1)});
  cases.push_back({"23 words", join(first(23), " "), count_reason(23)});
  cases.push_back({"25 words", join(words, " ") + " zoo", count_reason(25)});
  // Three words are a wrong count too, but the unknown first word wins.
  cases.push_back({"unknown first word, wrong count", "fenk abandon abandon", word_reason(0)});
  cases.push_back({"unknown first word, 24 words", join(with_word(0, "fenk"), " "), word_reason(0)});
  cases.push_back({"unknown first word alone", "fenk", word_reason(0)});
  // Beyond the first word the order turns round: with 23 words the count is reported, and the same
  // unknown word is named only once there are 24.
  std::vector<std::string> short_unknown = with_word(5, "fenk");
  short_unknown.pop_back();
  cases.push_back({"unknown sixth word in 23", join(short_unknown, " "), count_reason(23)});
  cases.push_back({"unknown sixth word in 24", join(with_word(5, "fenk"), " "), word_reason(5)});
  // Both 20 and 22 are unknown; the leftmost is reported.
  std::vector<std::string> two_unknown = with_word(20, "fenk");
  two_unknown[22] = "fenkd";
  cases.push_back({"two unknown words", join(two_unknown, " "), word_reason(20)});
  cases.push_back({"unknown last word", join(with_word(23, "adapts"), " "), word_reason(23)});
  // Four letters are enough to identify a word in the table, but a shortened word is not
  // completed.
  cases.push_back({"prefix of a word", join(with_word(4, "ques"), " "), word_reason(4)});
  // "zoo" is a known word and the count is right, so only the checksum can refuse this phrase.
  cases.push_back({"wrong checksum", join(with_word(23, "zoo"), " "), kChecksumReason});
  // Only the checksum can notice a changed order. It has 8 bits for 24 words, so about one swap in
  // 256 would pass; other words chosen here must be checked to fail.
  std::vector<std::string> swapped = words;
  std::swap(swapped[0], swapped[1]);
  cases.push_back({"first two words swapped", join(swapped, " "), kChecksumReason});
  cases.push_back({"12 words", kTwelve, kNot24});
  cases.push_back({"12 words in capitals with tabs", "\tABANDON" + std::string(kTwelve).substr(7) + "\t", kNot24});
  // Twelve zero-entropy words must end in "about", as kTwelve does. The checksum is refused before
  // the length of 12 is.
  cases.push_back(
      {"12 words with a wrong checksum", join(std::vector<std::string>(12, "abandon"), " "), kChecksumReason});
  cases.push_back({"12 words, one unknown", std::string(kTwelve).replace(0, 7, "fenk"), word_reason(0)});
  return cases;
}

// EXPECT lets the remaining cases run after a failure, and the trace names the one that failed.
TEST(ParsePhrase, SplitsLowerCasesAndRefusesInOrder) {
  for (const ParseCase& c : parse_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parsed(c.typed), c.expected);
  }
}

// Random seeds, typed with random white space runs and random capitals, read back as themselves.
TEST(ParsePhrase, RandomSeedsTypedCarelesslyComeBack) {
  // Fixed and printed on failure, so a round can be repeated. Adding or removing an rng() call
  // changes all the data after it.
  const uint32_t rng_seed = 1847;
  std::mt19937 rng(rng_seed);
  const auto& ws = white_space_code_points();
  for (int round = 0; round < 200; ++round) {
    Seed seed;
    for (uint8_t& b : seed.span()) b = static_cast<uint8_t>(rng());
    const SecretString phrase = wallet::encode_phrase(seed);
    ASSERT_EQ(split_spaces(phrase.view()).size(), 24u);
    std::string typed;
    for (char c : phrase.view()) {
      if (c != ' ') {
        // The subtraction is valid because phrase words hold only the letters a to z; about one
        // letter in three becomes a capital.
        typed += rng() % 3 == 0 ? static_cast<char>(c - 'a' + 'A') : c;
        continue;
      }
      // One to three characters, never none, since an empty break would fuse two words.
      for (uint32_t n = 1 + rng() % 3; n > 0; --n) typed += utf8(ws[rng() % ws.size()]);
    }
    const Result<Seed, std::string> back = wallet::parse_phrase(typed);
    ASSERT_TRUE(back) << "rng seed " << rng_seed << ", round " << round << ": " << back.error();
    EXPECT_TRUE(*back == seed) << "rng seed " << rng_seed << ", round " << round;
  }
}

}  // namespace
}  // namespace fenk
