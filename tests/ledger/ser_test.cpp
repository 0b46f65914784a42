/*
 * Checks the byte-level encoding helpers: compact sizes, length-prefixed byte strings, element
 * counts, fixed-width integers, decode errors and hex. Most decoding cases build their input
 * bytes, put a ByteReader over them and compare the value or the error kind, often with the bytes
 * left in the reader as well. Refusals matter as much as values: a compact size has one accepted
 * encoding, and a declared length or count is held against its limit or the data behind it. Hex
 * decoding reports failure as false and clears the caller's buffer.
 */
#include "src/ser.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <sstream>
#include <vector>

namespace fenk {
namespace {

using Kind = DecodeError::Kind;

// Reads a compact size and reports either its value or the error, with the bytes left over.
struct CompactCase {
  Bytes input;
  std::optional<uint64_t> value;  // nothing: an error is expected
  // Compared only when value is empty; rows that expect a number leave it at the default.
  Kind error = Kind::UnexpectedEnd;
};

TEST(Ser, CompactSizeDecoding) {
  // A first byte up to 0xFC is the number itself; 0xFD, 0xFE and 0xFF announce 2, 4 or 8
  // little-endian bytes. A number that fits a shorter form is refused: FD FC 00 is 252, which
  // needs one byte, and FE FF FF 00 00 is 65,535, which fits the FD form. For each longer form the
  // rows pair the largest refused number with the smallest accepted one.
  const std::vector<CompactCase> cases = {
      {{0x00}, 0},
      {{0xFC}, 252},
      {{0xFD, 0xFC, 0x00}, std::nullopt, Kind::NonCanonicalSize},
      {{0xFD, 0xFD, 0x00}, 253},
      {{0xFD, 0xFF, 0xFF}, 65535},
      {{0xFE, 0xFF, 0xFF, 0x00, 0x00}, std::nullopt, Kind::NonCanonicalSize},
      {{0xFE, 0x00, 0x00, 0x01, 0x00}, 65536},
      {{0xFE, 0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFF},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00}, std::nullopt, Kind::NonCanonicalSize},
      {{0xFF, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}, 4294967296ULL},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, UINT64_MAX},
      {{}, std::nullopt, Kind::UnexpectedEnd},
      {{0xFD}, std::nullopt, Kind::UnexpectedEnd},
      {{0xFE}, std::nullopt, Kind::UnexpectedEnd},
      {{0xFF}, std::nullopt, Kind::UnexpectedEnd},
      {{0xFD, 0x01}, std::nullopt, Kind::UnexpectedEnd},
      {{0xFE, 0x01, 0x02, 0x03}, std::nullopt, Kind::UnexpectedEnd},
      {{0xFF, 1, 2, 3, 4, 5, 6, 7}, std::nullopt, Kind::UnexpectedEnd},
  };
  for (const CompactCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.input));
    ByteReader r(c.input);
    const DecodeResult<uint64_t> got = ser::read_compact_size(r);
    if (c.value) {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(*got, *c.value);
      EXPECT_TRUE(r.empty());
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().kind(), c.error);
    }
  }
}

TEST(Ser, CompactSizeEncodingLengthsAndRoundTrip) {
  const std::vector<std::pair<uint64_t, size_t>> cases = {
      {0, 1}, {252, 1}, {253, 3}, {65535, 3}, {65536, 5}, {4294967295, 5}, {4294967296, 9}, {UINT64_MAX, 9},
  };
  for (const auto& [v, len] : cases) {
    Bytes out;
    ser::write_compact_size(out, v);
    EXPECT_EQ(out.size(), len) << v;
    // The length computed without writing has to match what the writer appended, at the last
    // number of each width and the first of the next.
    EXPECT_EQ(ser::compact_size_len(v), len) << v;
    ByteReader r(out);
    const DecodeResult<uint64_t> back = ser::read_compact_size(r);
    ASSERT_TRUE(back.ok()) << v;
    EXPECT_EQ(*back, v);
    EXPECT_TRUE(r.empty());
  }
}

TEST(Ser, ReadBytes) {
  // 65 declared where 64 are allowed: too long even though the input ends right after the size.
  {
    const Bytes in = {65};
    ByteReader r(in);
    const DecodeResult<Bytes> got = ser::read_bytes(r, 64);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind(), Kind::BytesTooLong);
  }
  // Within the limit but short of data.
  {
    const Bytes in = {3, 1, 2};
    ByteReader r(in);
    const DecodeResult<Bytes> got = ser::read_bytes(r, 64);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind(), Kind::UnexpectedEnd);
  }
  // Exactly at the limit, followed by one byte that stays in the reader.
  {
    Bytes in;
    // A length of 64 needs a one-byte prefix, so the reader will hold 1 + 64 + 1 bytes; the limit
    // itself is allowed.
    Bytes payload(64, 0xAB);
    ser::write_bytes(in, payload);
    in.push_back(0x7F);
    ByteReader r(in);
    const DecodeResult<Bytes> got = ser::read_bytes(r, 64);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, payload);
    EXPECT_EQ(r.remaining(), 1u);
  }
  // A non-canonical length prefix.
  {
    // The prefix spells 1 in the three-byte form and one data byte follows, so the form of the
    // prefix is the sole reason to refuse.
    const Bytes in = {0xFD, 0x01, 0x00, 0x00};
    ByteReader r(in);
    const DecodeResult<Bytes> got = ser::read_bytes(r, 1000);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind(), Kind::NonCanonicalSize);
  }
}

TEST(Ser, ReadCountAgainstRemainingBytes) {
  struct Case {
    uint64_t count;
    size_t remaining_after;
    // The fewest bytes an element can take; 0 is treated as 1, so 5 elements fit in 5 bytes and 6
    // do not.
    size_t element_size;
    bool ok;
  };
  // A count passes when count × size fits in the bytes after it: 3 × 10 needs 30, so 29 is
  // refused.
  const std::vector<Case> cases = {
      {3, 29, 10, false}, {3, 30, 10, true}, {0, 0, 10, true}, {1, 0, 10, false},
      {5, 5, 0, true},    {6, 5, 0, false},  {5, 5, 1, true},  {UINT64_MAX, 100, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << " elements of " << c.element_size << " in " << c.remaining_after);
    Bytes in;
    ser::write_compact_size(in, c.count);
    in.resize(in.size() + c.remaining_after);
    ByteReader r(in);
    const DecodeResult<uint64_t> got = ser::read_count(r, c.element_size);
    ASSERT_EQ(got.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.count);
      // Reading the count consumes only the count; the elements stay in the reader for the caller.
      EXPECT_EQ(r.remaining(), c.remaining_after);
    } else {
      EXPECT_EQ(got.error().kind(), Kind::CountExceedsData);
    }
  }
}

TEST(Ser, FixedWidthReadsAreLittleEndian) {
  const Bytes in = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D};
  ByteReader r(in);
  EXPECT_EQ(*r.read_u8(), 0x01);
  // The 13 bytes are read as 1 + 4 + 8: after 01, the bytes 02 03 04 05 become 0x05040302, lowest
  // byte first.
  EXPECT_EQ(*r.read_u32(), 0x05040302u);
  EXPECT_EQ(*r.read_u64(), 0x0D0C0B0A09080706ULL);
  EXPECT_TRUE(r.empty());
  const DecodeResult<uint8_t> past = r.read_u8();
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error().kind(), Kind::UnexpectedEnd);

  Bytes out;
  ser::write_u32(out, 0x05040302u);
  ser::write_u64(out, 0x0D0C0B0A09080706ULL);
  EXPECT_EQ(out, Bytes(in.begin() + 1, in.end()));
}

TEST(Ser, DecodeErrorTexts) {
  const std::vector<std::pair<Kind, std::string>> cases = {
      {Kind::UnexpectedEnd, "decode error: unexpected end of data"},
      {Kind::NonCanonicalSize, "decode error: non-canonical size"},
      {Kind::BytesTooLong, "decode error: byte string too long"},
      {Kind::CountExceedsData, "decode error: count exceeds data"},
      {Kind::TrailingData, "decode error: trailing data"},
  };
  for (const auto& [kind, text] : cases) {
    const DecodeError e(kind);
    EXPECT_EQ(e.to_string(), text);
    std::ostringstream s;
    e.fmt(s);
    EXPECT_EQ(s.str(), text);
  }
}

}  // namespace
}  // namespace fenk

namespace fenk {
namespace {

TEST(SerHex, EncodesLowerCaseAndDecodesEitherCaseIntoTheCallersBuffer) {
  const Bytes bytes = {0x00, 0x01, 0xab, 0xff};
  EXPECT_EQ(ser::hex_string(bytes), "0001abff");
  std::array<uint8_t, 4> out{};
  ASSERT_TRUE(ser::hex_decode("0001ABff", out));
  EXPECT_EQ(Bytes(out.begin(), out.end()), bytes);
  // Wrong length or a character that is not a digit: false, and the buffer is zeroed.
  for (std::string_view bad : {"0001abf", "0001abff00", "0001abfg", "0x01abff", " 001abff"}) {
    // Filled with nonzero bytes so that the clearing shows; zeros left by the previous case would
    // hide a decoder that returns early.
    out = {1, 2, 3, 4};
    EXPECT_FALSE(ser::hex_decode(bad, out)) << bad;
    EXPECT_EQ(out, (std::array<uint8_t, 4>{})) << bad;
  }
  std::array<uint8_t, 0> none{};
  EXPECT_TRUE(ser::hex_decode("", none));
}

// Every byte value both ways, and every character that is not a digit refused in either place of a
// pair (bytes with the high bit set included, which a table indexed by a signed char would miss).
TEST(SerHex, EveryByteValueAndEveryCharacter) {
  Bytes all(256);
  for (size_t b = 0; b < 256; ++b) all[b] = static_cast<uint8_t>(b);
  const std::string text = ser::hex_string(all);
  for (size_t b = 0; b < 256; ++b) {
    const std::string pair = {"0123456789abcdef"[b >> 4], "0123456789abcdef"[b & 15]};
    EXPECT_EQ(text.substr(2 * b, 2), pair) << b;
  }
  Bytes back(256);
  ASSERT_TRUE(ser::hex_decode(text, back));
  EXPECT_EQ(back, all);

  const std::string_view digits = "0123456789abcdefABCDEF";
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    const size_t at = digits.find(ch);
    // The upper-case letters sit at 16 to 21 in the list, so taking away 6 maps A to 10 and F to
    // 15.
    const int want = at == std::string_view::npos ? -1 : static_cast<int>(at < 16 ? at : at - 6);
    EXPECT_EQ(ser::hex_digit_value(ch), want) << c;
    for (size_t place = 0; place < 2; ++place) {
      std::string pair = "a5a5";
      // The first pair stays a5 and ch replaces one digit of the second, so a refusal has to clear
      // the good first byte as well. For C the second byte is 0xC5 in place 0 and 0xAC in place 1.
      pair[2 + place] = ch;
      std::array<uint8_t, 2> out{7, 7};
      EXPECT_EQ(ser::hex_decode(pair, out), want >= 0) << c << " at " << place;
      std::array<uint8_t, 2> expected{};  // zeroed on a refusal
      if (want >= 0) expected = {0xa5, static_cast<uint8_t>(place == 0 ? want << 4 | 5 : 0xa0 | want)};
      EXPECT_EQ(out, expected) << c << " at " << place;
    }
  }
}

}  // namespace
}  // namespace fenk
