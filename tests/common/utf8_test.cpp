#include "src/lib/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fenk {
namespace {

constexpr const char* kFffd = "\xEF\xBF\xBD";

TEST(Utf8, ReplacesEachMaximalIllFormedSubpart) {
  const std::string r = kFffd;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"ping", "ping"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},  // é € 😀 kept
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},                                          // U+10FFFF kept
      {"\xFF", r},
      {"a\x80z", "a" + r + "z"},
      {"\xC0\xAF", r + r},                      // overlong lead bytes are never valid
      {"\xC1\xBF", r + r},
      {"\xE0\x80\x80", r + r + r},              // overlong three-byte form
      {"\xED\xA0\x80", r + r + r},              // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},      // above U+10FFFF
      {"\xF5\x80", r + r},
      {"\xE2\x82", r},                          // cut short at the end: one replacement
      {"\xE2\x82z", r + "z"},                   // cut short before ASCII
      {"\xF0\x9F\x98", r},
      {"\xF0\x9F\x98\xC3\xA9", r + "\xC3\xA9"},  // the breaking byte starts a sequence of its own
      {"\xC3", r},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(::testing::PrintToString(in));
    EXPECT_EQ(utf8::replace_invalid(in), want);
  }
}

TEST(Utf8, OutputIsAlwaysValid) {
  // Every two-byte input: replacing twice changes nothing more.
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      const std::string in{static_cast<char>(a), static_cast<char>(b)};
      const std::string once = utf8::replace_invalid(in);
      ASSERT_EQ(utf8::replace_invalid(once), once) << a << " " << b;
    }
  }
}

// A sequence at every place after ASCII and before more of it, so that it falls inside, across and
// after the eight-byte words the check skips at once: valid exactly when replacing changes nothing.
TEST(Utf8, ValidityAtEveryPlace) {
  const std::vector<std::string> pieces = {
      "\xC3\xA9", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF", "\xFF", "\x80", "\xC0\xAF",
      "\xED\xA0\x80", "\xE2\x82", "\xF0\x9F\x98", "\xC3", "\x7F",
  };
  for (const std::string& piece : pieces) {
    for (size_t before = 0; before < 18; ++before) {
      for (const size_t after : {size_t{0}, size_t{1}, size_t{9}}) {
        const std::string text = std::string(before, 'a') + piece + std::string(after, 'b');
        EXPECT_EQ(utf8::is_valid(text), utf8::replace_invalid(text) == text)
            << ::testing::PrintToString(piece) << " after " << before << " before " << after;
      }
    }
  }
  EXPECT_TRUE(utf8::is_valid(std::string(1000, 'x')));
}

TEST(Utf8, ToUtf16) {
  const std::vector<std::pair<std::string, std::u16string>> cases = {
      {"", u""},
      {"J\xC3\xBCrgen", u"J\u00FCrgen"},
      {"n\xC3\xB6te \xE2\x82\xAC", u"n\u00F6te \u20AC"},
      {"\xDF\xBF\xE0\xA0\x80", u"\u07FF\u0800"},         // the edges of the two- and three-byte forms
      {"\xEF\xBF\xBF", u"\uFFFF"},
      {"\xF0\x90\x80\x80", u"\xD800\xDC00"},             // U+10000: the first surrogate pair
      {"\xF0\x9F\x98\x80", u"\xD83D\xDE00"},             // U+1F600
      {"\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},             // U+10FFFF
      {"a\x80z", u"a\uFFFDz"},
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},         // an encoded surrogate is not passed on
      {"\xE2\x82z", u"\uFFFDz"},
      {"\xF0\x9F\x98", u"\uFFFD"},
      {"line\n", u"line\n"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(::testing::PrintToString(in));
    EXPECT_EQ(utf8::to_utf16(in), want);
  }
  // Ill-formed input converts as its repaired form does.
  for (int a = 0x80; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      const std::string in{static_cast<char>(a), static_cast<char>(b)};
      ASSERT_EQ(utf8::to_utf16(in), utf8::to_utf16(utf8::replace_invalid(in))) << a << " " << b;
    }
  }
}

}  // namespace
}  // namespace fenk
