// The strict reader's tree form.
#include "src/lib/json_value.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fenk::json {
namespace {

ReadResult<nlohmann::json> parse(const std::string& text, RepeatedKeys repeated = RepeatedKeys::Refuse) {
  return parse_value(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), repeated);
}

TEST(JsonValue, RepeatedKeysRefusedOrLastKept) {
  auto refused = parse(R"({"a":1,"b":{"a":2},"a":3})");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "repeated key at line 1 column 20");
  auto kept = parse(R"({"a":1,"b":{"a":2},"a":3})", RepeatedKeys::KeepLast);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ((*kept)["a"], 3);
  EXPECT_EQ((*kept)["b"]["a"], 2);
}

TEST(JsonValue, NumbersKeepTheirForm) {
  auto v = parse(R"([18446744073709551615,-9223372036854775808,-9223372036854775809,1.5,1e3,0])");
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE((*v)[0].is_number_unsigned());
  EXPECT_EQ((*v)[0].get<uint64_t>(), 18446744073709551615u);
  EXPECT_TRUE((*v)[1].is_number_integer() && !(*v)[1].is_number_unsigned());
  EXPECT_TRUE((*v)[2].is_number_float());
  EXPECT_TRUE((*v)[3].is_number_float());
  EXPECT_TRUE((*v)[4].is_number_float());
  EXPECT_TRUE((*v)[5].is_number_unsigned());
  EXPECT_FALSE(parse("[1] 2").ok());
  EXPECT_FALSE(parse(std::string(300, '[')).ok());
}

// Each byte that ends a run of plain characters, at every place of the eight-byte words the string
// scan takes at once and of the tail after them: the run ends exactly there.
TEST(JsonValue, StringScanStopsAtEveryPlace) {
  struct Case {
    std::string stop;      // what follows the plain run
    std::string expected;  // the decoded string after the run, or the error's message
    bool ok;
  };
  const std::vector<Case> cases = {
      {"\"", "", true},
      {"\\n\"", "\n", true},
      {"\\\"\"", "\"", true},
      {"\xc3\xa9\"", "\xc3\xa9", true},
      {"\x7f\"", "\x7f", true},
      {"\x01\"", "control character in string", false},
      {"\x1f\"", "control character in string", false},
      {"\n\"", "control character in string", false},
      {"\xff\"", "invalid unicode in string", false},
      {"\xc0\xaf\"", "invalid unicode in string", false},
  };
  for (size_t run = 0; run < 20; ++run) {
    for (const Case& c : cases) {
      const std::string plain(run, 'x');
      const std::string text = "[\"" + plain + c.stop + "]";
      auto v = parse(text);
      if (c.ok) {
        ASSERT_TRUE(v.ok()) << run << ": " << v.error().to_string();
        EXPECT_EQ((*v)[0].get<std::string>(), plain + c.expected) << run;
      } else {
        ASSERT_FALSE(v.ok()) << run;
        EXPECT_EQ(v.error().to_string(), c.expected + " at line 1 column " + std::to_string(run + 3)) << run;
      }
    }
  }
}

}  // namespace
}  // namespace fenk::json
