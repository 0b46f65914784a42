/*
 * Checks the result type's contract through three small digit helpers: a value or an error comes
 * back out as it went in, and the first error ends a chain of calls. Reading the side that is not
 * held must end the process. The last test checks basic properties of the platform's clocks,
 * random bytes and process figures.
 */
#include "tolv/src/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "src/platform/clock.h"
#include "src/platform/process.h"
#include "src/platform/random.h"

namespace {

using tolv::Err;
using tolv::Result;

Result<int, std::string> parse_digit(char c) {
  if (c < '0' || c > '9') return Err{std::string("not a digit")};
  return c - '0';
}

Result<int, std::string> sum_two(char a, char b) {
  // A failure here returns at once, so b is parsed only when a is a digit; '3','x' passes this
  // line and fails on the next.
  TOLV_TRY_ASSIGN(int x, parse_digit(a));
  TOLV_TRY_ASSIGN(int y, parse_digit(b));
  return x + y;
}

Result<void, std::string> check_digit(char c) {
  // The digit is dropped; only the error crosses into the void result.
  TOLV_TRY(parse_digit(c));
  return {};
}

TEST(Result, ValueAndErrorPropagate) {
  EXPECT_EQ(*sum_two('3', '4'), 7);
  auto bad = sum_two('3', 'x');
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "not a digit");
  EXPECT_TRUE(check_digit('1').ok());
  EXPECT_EQ(check_digit('a').error(), "not a digit");
}

TEST(Result, SameTypeForValueAndError) {
  Result<std::string, std::string> ok = std::string("value");
  // With equal types, only the Err wrapper selects the error side.
  Result<std::string, std::string> bad = Err{std::string("error")};
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(*ok, "value");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "error");
}

TEST(Result, MoveOnlyValue) {
  Result<std::unique_ptr<int>, int> r = std::make_unique<int>(5);
  // unique_ptr cannot be copied, so value() must be called on an rvalue to move it out.
  std::unique_ptr<int> p = std::move(r).value();
  EXPECT_EQ(*p, 5);
}

TEST(ResultDeathTest, WrongSideIsFatal) {
  Result<int, std::string> r = 1;
  EXPECT_DEATH((void)r.error(), "error taken from a value");
  Result<int, std::string> e = Err{std::string("x")};
  EXPECT_DEATH((void)e.value(), "value taken from an error");
}

TEST(Platform, ClockAndRandom) {
  EXPECT_GT(fenk::platform::wall_clock_seconds(), 1700000000u);
  uint8_t a[32] = {}, b[32] = {};
  ASSERT_TRUE(fenk::platform::random_bytes(a));
  ASSERT_TRUE(fenk::platform::random_bytes(b));
  EXPECT_NE(std::string(a, a + 32), std::string(b, b + 32));
  const uint64_t t0 = fenk::platform::monotonic_millis();
  // Equality is allowed, since both reads may fall within one millisecond.
  EXPECT_GE(fenk::platform::monotonic_millis(), t0);
  const auto& clock = fenk::platform::system_clock();
  const uint64_t n0 = clock.monotonic_nanos();
  EXPECT_GE(clock.monotonic_nanos(), n0);
  EXPECT_GT(clock.unix_seconds(), 1700000000u);
  EXPECT_GE(fenk::platform::processor_count(), 1u);
  EXPECT_GT(fenk::platform::peak_memory_bytes(), 0u);
}

}  // namespace
