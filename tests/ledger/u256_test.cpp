// U256 against results computed with Python's exact integers (tests/vectors/u256_vectors.py).
#include "src/lib/u256.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/ledger/ledger_fixtures.h"

namespace fenk {
namespace {

using testing_ledger::u256_from_hex;

// Checks U256 in two ways: a file of precomputed vectors and a few hand-picked edge cases. Each
// vector line is split into an operation, two operands and an expected text; compute runs the
// operation and renders the result in the same textual form, so one string comparison covers
// integers, optionals, bytes and doubles. The remaining tests pin byte order, limb order, the edge
// where multiplication saturates, and the two operations that stop the process.
std::string u256_to_hex(const U256& v) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  // The shift falls from 252 to 0, so the most significant hex digit comes out first.
  for (size_t i = 0; i < 64; ++i) s += digits[(v >> static_cast<unsigned>(4 * (63 - i))).low_u64() & 0xf];
  size_t first = s.find_first_not_of('0');
  // Zero has no digit other than '0', and find_first_not_of then gives npos; it is written as a
  // single "0".
  return first == std::string::npos ? "0" : s.substr(first);
}

std::string opt_hex(const std::optional<U256>& v) {
  return v ? u256_to_hex(*v) : "none";
}

// What U256 computes for one vector line; compared as text with the expected column.
std::string compute(const std::string& op, const std::string& a_text, const std::string& b_text) {
  const U256 a = u256_from_hex(a_text);
  if (op == "bitlen") return std::to_string(a.bit_length());
  if (op == "not") return u256_to_hex(~a);
  if (op == "bytes") return testing_ledger::to_hex(a.to_le_bytes());
  if (op == "dbl") {
    // The double is compared by its bit pattern, so a rounding difference in the last bit fails
    // the vector.
    const double d = a.low_u128_to_double();
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(bits));
    return buf;
  }
  if (op == "shl") return u256_to_hex(a << static_cast<unsigned>(std::stoul(b_text)));
  if (op == "shr") return u256_to_hex(a >> static_cast<unsigned>(std::stoul(b_text)));
  // The shifts return above this line because their second column is a decimal bit count, not a
  // hex operand.
  const U256 b = u256_from_hex(b_text);
  if (op == "add") return opt_hex(a.checked_add(b));
  if (op == "sadd") return u256_to_hex(a.saturating_add(b));
  if (op == "sub") return opt_hex(a.checked_sub(b));
  if (op == "smul") return u256_to_hex(a.saturating_mul(b));
  if (op == "div") return u256_to_hex(a / b);
  if (op == "mod") return u256_to_hex(a % b);
  // This text contains spaces, and a column read with >> cannot, so an unknown operation fails the
  // comparison.
  return "unknown op " + op;
}

TEST(U256, MatchesExactIntegerVectors) {
  std::ifstream in(FENK_TEST_DATA_DIR "/u256_vectors.txt", std::ios::binary);
  ASSERT_TRUE(in) << "missing u256_vectors.txt";
  std::string line;
  int line_no = 0, checked = 0;
  while (std::getline(in, line)) {
    ++line_no;
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string op, a, b, expected;
    fields >> op >> a >> b >> expected;
    ASSERT_EQ(compute(op, a, b), expected) << "line " << line_no << ": " << line;
    ++checked;
  }
  // Without this floor an empty or truncated vector file would pass, since the loop would have
  // compared little or nothing.
  EXPECT_GT(checked, 1000);
}

TEST(U256, ByteOrderIsLittleEndian) {
  std::array<uint8_t, 32> bytes{};
  bytes[0] = 0x01;
  bytes[31] = 0x80;
  const U256 v = U256::from_le_bytes(bytes);
  // Byte 0 holds the lowest bits and byte 31 the highest, so the value is 1 + 2^255.
  EXPECT_EQ(v, (U256(1).saturating_add(U256(1) << 255)));
  EXPECT_EQ(v.to_le_bytes(), bytes);
}

TEST(U256, OrderComparesMostSignificantLimbFirst) {
  const U256 high = U256::from_limbs({0, 0, 0, 1});
  // This is 2^192 - 1 and high is 2^192, so comparing from the lowest limb would give the opposite
  // answer.
  const U256 low = U256::from_limbs({~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}, 0});
  EXPECT_LT(low, high);
  EXPECT_GT(high, low);
  EXPECT_NE(low, high);
  static_assert(U256(3) < U256(4));
  static_assert(U256::max() > U256::from_limbs({0, 0, 0, 1}));
}

TEST(U256, SaturatingMulBySmallFactors) {
  // The chain compares branch work with products such as 4 × b and 8 × a.
  const U256 near_top = U256::max() >> 2;  // 2^254 - 1
  // (2^254 - 1) × 4 = 2^256 - 4, which is max - 3 and still fits; the next line's 2^254 × 4 =
  // 2^256 is just past the top and is held at max.
  EXPECT_EQ(near_top.saturating_mul(4), U256::max() - U256(3));
  EXPECT_EQ(near_top.saturating_add(U256(1)).saturating_mul(4), U256::max());
  EXPECT_EQ(near_top.saturating_mul(3), (near_top << 1).saturating_add(near_top));
  EXPECT_EQ(U256::max().saturating_mul(0), U256());
  EXPECT_EQ(U256::max().saturating_mul(1), U256::max());
}

using U256Death = ::testing::Test;

TEST(U256Death, SubtractingALargerValueStops) {
  // The statement runs in a child process, which must die with text matching the pattern on its
  // standard error.
  EXPECT_DEATH((void)(U256(1) - U256(2)), "subtraction");
}

TEST(U256Death, DivisionByZeroStops) {
  EXPECT_DEATH((void)(U256(1) / U256()), "division by zero");
}

}  // namespace
}  // namespace fenk
