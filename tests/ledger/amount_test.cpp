#include <gtest/gtest.h>

#include <random>

#include "src/types.h"

namespace fenk {
namespace {

const std::string kEnter = "Enter an amount such as 1.5";
const std::string kDecimals = "Amounts can have at most 8 decimal places";
const std::string kTooLarge = "Amount is too large";

struct ParseCase {
  std::string input;
  std::optional<Amount> units;
  std::string error;
};

TEST(ParseAmount, Table) {
  const std::vector<ParseCase> cases = {
      {"  2.5  ", 250'000'000},
      {"1.", 100'000'000},
      {".5", 50'000'000},
      {"0", 0},
      {"1,5", 1'500'000'000},
      {"1,000.25", 100'025'000'000},
      {"0.00000001", 1},
      {"10000000", kMaxMoney},
      {"10,000,000.00000000", kMaxMoney},
      {"007.10", 710'000'000},
      {"00000000000000000000000000001", kCoin},  // leading zeros do not overflow
      {"1.5,", 150'000'000},                     // commas go before the split, also in the fraction
      {"", std::nullopt, kEnter},
      {",", std::nullopt, kEnter},
      {".", std::nullopt, kEnter},
      {"   ", std::nullopt, kEnter},
      {"-1", std::nullopt, kEnter},
      {"+1", std::nullopt, kEnter},
      {"1e3", std::nullopt, kEnter},
      {"1.2.3", std::nullopt, kEnter},
      {"1 000", std::nullopt, kEnter},
      {"\xd9\xa1", std::nullopt, kEnter},  // ARABIC-INDIC DIGIT ONE is not an ASCII digit
      {"1.123456789", std::nullopt, kDecimals},
      {"1.12345678x", std::nullopt, kEnter},
      {"x.123456789", std::nullopt, kEnter},
      {"99999999999999999999.123456789", std::nullopt, kDecimals},  // decimals checked before size
      {"10000000.00000001", std::nullopt, kTooLarge},
      {"18446744073709551616", std::nullopt, kTooLarge},
      {"18446744073709551615", std::nullopt, kTooLarge},  // fits 64 bits, overflows as units
      {"184467440737.09551616", std::nullopt, kTooLarge},
      {"10000001", std::nullopt, kTooLarge},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE("input [" + c.input + "]");
    const Result<Amount, std::string> got = types::parse_amount(c.input);
    if (c.units) {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(*got, *c.units);
    } else {
      ASSERT_FALSE(got.ok()) << *got;
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

TEST(ParseAmount, UnicodeWhiteSpaceAtBothEnds) {
  // Every White_Space code point, in UTF-8, is removed at either end; other characters are not.
  const std::vector<std::string> spaces = {
      "\t",           "\n",           "\v",           "\f",           "\r",           " ",
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
      "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
      "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
      "\xE3\x80\x80",
  };
  for (const std::string& ws : spaces) {
    SCOPED_TRACE(::testing::PrintToString(ws));
    const Result<Amount, std::string> got = types::parse_amount(ws + ws + "2.5" + ws);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, 250'000'000u);
    const Result<Amount, std::string> inside = types::parse_amount("2" + ws + "5");
    ASSERT_FALSE(inside.ok());
    EXPECT_EQ(inside.error(), kEnter);
  }
  // Not white space: ZERO WIDTH SPACE (U+200B), BYTE ORDER MARK (U+FEFF), MONGOLIAN VOWEL SEPARATOR (U+180E).
  for (const char* other : {"\xE2\x80\x8B", "\xEF\xBB\xBF", "\xE1\xA0\x8E"}) {
    const Result<Amount, std::string> got = types::parse_amount(std::string(other) + "1");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), kEnter);
  }
  // A cut sequence at the end is not white space.
  EXPECT_FALSE(types::parse_amount("1\xE2\x80").ok());
}

TEST(FormatAmount, Table) {
  const std::vector<std::pair<Amount, std::string>> cases = {
      {0, "0.00"},
      {1, "0.00000001"},
      {10'000, "0.0001"},
      {12'345, "0.00012345"},
      {150'000'000, "1.50"},
      {100'000'000, "1.00"},
      {123'450'000'000, "1,234.50"},
      {100'000'000'000, "1,000.00"},
      {99'900'000'000, "999.00"},
      {kMaxMoney, "10,000,000.00"},
      {UINT64_MAX, "184,467,440,737.09551615"},
  };
  for (const auto& [units, text] : cases) EXPECT_EQ(types::format_amount(units), text) << units;
}

void expect_round_trip(Amount units) {
  const std::string text = types::format_amount(units);
  const Result<Amount, std::string> back = types::parse_amount(text);
  ASSERT_TRUE(back.ok()) << units << " -> " << text << ": " << back.error();
  ASSERT_EQ(*back, units) << text;
}

TEST(Amount, FormatThenParseRoundTrips) {
  // Every fraction pattern near the ends and near each power of ten, then random amounts.
  for (Amount u = 0; u < 100'000; ++u) expect_round_trip(u);
  for (Amount u = kMaxMoney - 100'000; u <= kMaxMoney; ++u) expect_round_trip(u);
  for (Amount p = 1; p <= kMaxMoney; p *= 10) {
    for (Amount d = 0; d < 3 && p >= d; ++d) {
      expect_round_trip(p - d);
      if (p + d <= kMaxMoney) expect_round_trip(p + d);
    }
  }
  const uint64_t seed = 1104;
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<Amount> any(0, kMaxMoney);
  for (int i = 0; i < 200'000; ++i) {
    SCOPED_TRACE(seed);
    expect_round_trip(any(rng));
  }
  // Above the money limit the text is still formatted, but refused.
  const Result<Amount, std::string> over = types::parse_amount(types::format_amount(kMaxMoney + 1));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), kTooLarge);
}

}  // namespace
}  // namespace fenk
