// Bech32m coding and address text, against vectors of npm bech32 (tests/vectors/bech32m/).
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "src/crypto.h"
#include "src/lib/bech32m.h"
#include "tests/ledger/ledger_fixtures.h"

namespace fenk {
namespace {

using testing_ledger::from_hex;
using testing_ledger::read_vector_lines;
using testing_ledger::to_hex;

// The one message these tests expect when a text is not well-formed Bech32m, whether the fault is
// its checksum, its case or a space inside. The errors for another network, an empty address, its
// version or its length have their own texts.
const std::string kNotValid = "That is not a valid Fenk address. Check it for typing errors.";

// Vector fields are split at white space, so a text that may hold spaces or control bytes is
// stored as hex. A field of "-" becomes the empty string through from_hex.
std::string text_of_hex(const std::string& h) {
  const Bytes b = from_hex(h);
  return std::string(b.begin(), b.end());
}

// Reads the vector file once for the whole suite. SetUpTestSuite is static, so the lines it fills
// must be static too, and the tests only read them.
class Bech32mVectors : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    lines_ = read_vector_lines("bech32m_vectors.txt");
    // A file that cannot be opened gives an empty list, so this check also stops the suite from
    // running over no vectors.
    ASSERT_GT(lines_.size(), 100u) << "tests/vectors/bech32m_vectors.txt missing or short";
  }
  static std::vector<std::vector<std::string>> of_kind(const std::string& kind) {
    return testing_ledger::lines_of_kind(lines_, kind);
  }
  static inline std::vector<std::vector<std::string>> lines_;
};

TEST_F(Bech32mVectors, ValidTextsDecodeAndReencode) {
  const auto cases = of_kind("valid");
  ASSERT_FALSE(cases.empty());
  for (const auto& l : cases) {
    // Fields of a "valid" line: the text, its hrp, then the data groups as hex.
    SCOPED_TRACE(l[1]);
    const std::optional<bech32m::Decoded> d = bech32m::decode(l[1]);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->hrp, l[2]);
    // An empty field would vanish when the line is split, so the file writes "-" for no data,
    // while to_hex gives an empty string.
    EXPECT_EQ(to_hex(d->data), l[3] == "-" ? "" : l[3]);
    const std::optional<std::string> again = bech32m::encode(d->hrp, d->data);
    ASSERT_TRUE(again.has_value());
    // encode writes lower case, so a vector in upper case can match only after lowering. The cast
    // to unsigned char is needed because std::tolower is undefined for negative char values.
    std::string lower = l[1];
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(*again, lower);
  }
}

TEST_F(Bech32mVectors, InvalidTextsAreRefused) {
  const auto cases = of_kind("invalid");
  ASSERT_FALSE(cases.empty());
  for (const auto& l : cases) {
    const std::string text = text_of_hex(l[1]);
    EXPECT_FALSE(bech32m::decode(text).has_value()) << l[2] << ": " << text;
    // The same text must also fail one layer up, where the address decoder turns the refusal into
    // its user message. l[2] only labels the case in the output.
    EXPECT_EQ(crypto::decode_address("fenk", text).error(), kNotValid) << l[2] << ": " << text;
  }
}

TEST_F(Bech32mVectors, AddressesEncodeAndDecode) {
  const auto cases = of_kind("address");
  ASSERT_FALSE(cases.empty());
  for (const auto& l : cases) {
    SCOPED_TRACE(l[3]);
    const Bytes program = from_hex(l[2]);
    const std::string text = crypto::encode_address(l[1], 0, program);
    EXPECT_EQ(text, l[3]);
    // The parts are hrp, separator 1, version group 1, program 44 and checksum 6. With "fenk" that
    // is 4 + 1 + 1 + 44 + 6 = 56, and the five-letter prefixes give 57.
    EXPECT_EQ(text.size(), l[1] == "fenk" ? 56u : 57u);
    const Result<Address, std::string> a = crypto::decode_address(l[1], text);
    ASSERT_TRUE(a.ok()) << a.error();
    EXPECT_EQ(a->version, 0);
    EXPECT_EQ(Bytes(a->program.begin(), a->program.end()), program);
  }
}

TEST_F(Bech32mVectors, AddressErrorsInTheirOrder) {
  // Maps the error name in the vector file to the exact message. The values are functions because
  // the network message contains the expected hrp. An unknown name makes at() throw, so a new kind
  // of error cannot pass unnoticed.
  const std::map<std::string, std::function<std::string(const std::string&)>> texts = {
      {"invalid", [](const std::string&) { return kNotValid; }},
      {"network",
       [](const std::string& hrp) {
         return "This address belongs to a different network (expected one starting with " + hrp + "1).";
       }},
      {"empty", [](const std::string&) { return std::string("This address is empty."); }},
      {"version", [](const std::string&) { return std::string("This address needs a newer version of Fenk."); }},
      {"length", [](const std::string&) { return std::string("This address has the wrong length."); }},
  };
  const auto cases = of_kind("address_error");
  ASSERT_FALSE(cases.empty());
  for (const auto& l : cases) {
    const std::string text = text_of_hex(l[2]);
    const Result<Address, std::string> a = crypto::decode_address(l[1], text);
    ASSERT_FALSE(a.ok()) << text;
    EXPECT_EQ(a.error(), texts.at(l[3])(l[1])) << l[3] << ": " << text;
  }
}

TEST(Address, CaseAndWhiteSpace) {
  std::array<uint8_t, 28> program;
  for (size_t i = 0; i < program.size(); ++i) program[i] = static_cast<uint8_t>(0x31 * i + 5);
  // Clears the last four bits of the program: the remaining 220 bits fill exactly 44 five-bit
  // groups. Without this the program would take 45 groups and the text would not decode.
  program[27] &= 0xF0;
  const std::string text = crypto::encode_address("fenk", 0, program);
  ASSERT_EQ(text.size(), 56u);

  std::string upper = text;
  // A text wholly in upper case is accepted; the cases below show that mixing the two is not.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Result<Address, std::string> from_upper = crypto::decode_address("fenk", upper);
  ASSERT_TRUE(from_upper.ok()) << from_upper.error();
  EXPECT_EQ(from_upper->program, program);

  // The search starts at 5 to skip "fenk1", so the raised letter lies in the data part and the
  // prefix stays intact.
  const size_t letter = text.find_first_of("abcdefghijklmnopqrstuvwxyz", 5);
  ASSERT_NE(letter, std::string::npos);
  std::string one_upper = text;
  one_upper[letter] = static_cast<char>(std::toupper(static_cast<unsigned char>(one_upper[letter])));
  EXPECT_EQ(crypto::decode_address("fenk", one_upper).error(), kNotValid);
  std::string upper_prefix = text;
  // Mixed case in the prefix gives the general message, not the one about a different network.
  upper_prefix[0] = 'F';
  EXPECT_EQ(crypto::decode_address("fenk", upper_prefix).error(), kNotValid);

  // The last entry starts with U+3000, a three-byte UTF-8 space, so trimming must cover more than
  // ASCII.
  for (const std::string& wrapped : {"  " + text + "\n", "\t" + text + "\r\n", "\xE3\x80\x80" + text}) {
    const Result<Address, std::string> a = crypto::decode_address("fenk", wrapped);
    ASSERT_TRUE(a.ok()) << a.error();
    EXPECT_EQ(a->program, program);
  }
  // Space inside is not trimmed.
  EXPECT_EQ(crypto::decode_address("fenk", text.substr(0, 20) + " " + text.substr(20)).error(), kNotValid);

  // A test address on main names the main prefix.
  const std::string test_text = crypto::encode_address("tfenk", 0, program);
  EXPECT_EQ(crypto::decode_address("fenk", test_text).error(),
            "This address belongs to a different network (expected one starting with fenk1).");
}

TEST(Address, EveryChangedCharacterIsRefused) {
  std::array<uint8_t, 28> program{};
  program[0] = 0x80;
  const std::string text = crypto::encode_address("rfenk", 0, program);
  // The 32 characters of the Bech32 alphabet. Each replacement is itself a legal character, so the
  // refusal has to come from the checksum.
  static const std::string kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
  // Starts after "rfenk1" and runs through the version, program and checksum: 51 positions with 31
  // replacements each. A changed version character must also give kNotValid, which shows that the
  // checksum is tested before the version.
  for (size_t i = 6; i < text.size(); ++i) {
    for (char c : kCharset) {
      if (c == text[i]) continue;
      std::string changed = text;
      changed[i] = c;
      ASSERT_EQ(crypto::decode_address("rfenk", changed).error(), kNotValid) << changed;
    }
  }
}

TEST(Address, RoundTripOfKeyPrograms) {
  // A fixed seed makes every run use the same keys, and the failure messages print it.
  const uint64_t seed = 1105;
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 500; ++i) {
    Bytes key(2592);
    for (auto& b : key) b = static_cast<uint8_t>(rng());
    const auto program = crypto::key_program(key);
    // key_program must leave the low four bits of byte 27 clear, or the address made from it would
    // not decode.
    ASSERT_EQ(program[27] & 0x0F, 0);
    for (const char* hrp : {"fenk", "tfenk", "rfenk"}) {
      const Result<Address, std::string> a = crypto::decode_address(hrp, crypto::encode_address(hrp, 0, program));
      ASSERT_TRUE(a.ok()) << "seed " << seed << ": " << a.error();
      ASSERT_EQ(a->program, program) << "seed " << seed;
    }
  }
}

TEST(Address, ProgramsOtherThanVersionZeroFormAreWrittenInFull) {
  // A 28-byte program with low bits set in byte 27 needs 45 groups; it does not decode as an address.
  std::array<uint8_t, 28> program{};
  program[27] = 0x01;
  const std::string text = crypto::encode_address("fenk", 0, program);
  // 224 bits need 45 groups, the last with one bit of padding: 4 + 1 + 1 + 45 + 6 = 57.
  EXPECT_EQ(text.size(), 57u);
  EXPECT_EQ(crypto::decode_address("fenk", text).error(), "This address has the wrong length.");
  // A 32-byte program: 52 groups.
  const std::string long_text = crypto::encode_address("fenk", 0, Bytes(32, 0xFF));
  // 256 bits fill 51 groups and leave one bit over, hence 52. The 5 is "fenk1", the 1 the version
  // and the 6 the checksum.
  EXPECT_EQ(long_text.size(), 5u + 1 + 52 + 6);
  EXPECT_EQ(crypto::decode_address("fenk", long_text).error(), "This address has the wrong length.");
}

TEST(Bech32m, LimitsAndCase) {
  // The longest text that decodes has 1,023 characters.
  const std::string hrp = "a";
  // 1,023 less one hrp character, the separator and six checksum characters leaves 1,015 groups.
  std::vector<uint8_t> groups(bech32m::kMaxLength - hrp.size() - 1 - 6, 7);
  const std::optional<std::string> max_text = bech32m::encode(hrp, groups);
  ASSERT_TRUE(max_text.has_value());
  ASSERT_EQ(max_text->size(), 1023u);
  EXPECT_TRUE(bech32m::decode(*max_text).has_value());
  // One group more gives 1,024 characters. encode still writes it, so the length limit is enforced
  // by decode alone.
  groups.push_back(7);
  const std::optional<std::string> too_long = bech32m::encode(hrp, groups);
  ASSERT_TRUE(too_long.has_value());
  EXPECT_FALSE(bech32m::decode(*too_long).has_value());

  EXPECT_FALSE(bech32m::encode("", {}).has_value());
  EXPECT_FALSE(bech32m::encode(std::string(84, 'x'), {}).has_value());
  EXPECT_FALSE(bech32m::encode("a b", {}).has_value());
  // A group holds five bits, so 31 is the largest value and 32 the first to be refused.
  const std::vector<uint8_t> bad_group = {32};
  EXPECT_FALSE(bech32m::encode("a", bad_group).has_value());
  // The hrp is written in lower case.
  EXPECT_EQ(bech32m::encode("ABC", {}), bech32m::encode("abc", {}));
}

}  // namespace
}  // namespace fenk
