/*
 * Turns integers, lengths and byte strings into the ledger's byte form and back, and converts
 * bytes to and from hexadecimal text. The reads of ByteReader all pass through read_span, where
 * the bounds are checked and the position moves, so the readers built on it need no check of their
 * own. Failures come back as DecodeError values and pass up through the calling decoder. The write
 * functions append to the caller's buffer and report nothing. The hexadecimal functions work by
 * table look-up, with the large pair table filled at the first decode.
 */
#include "src/ser.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace fenk {

std::string_view DecodeError::message() const {
  switch (kind_) {
    case Kind::UnexpectedEnd:
      return "unexpected end of data";
    case Kind::NonCanonicalSize:
      return "non-canonical size";
    case Kind::BytesTooLong:
      return "byte string too long";
    case Kind::CountExceedsData:
      return "count exceeds data";
    case Kind::TrailingData:
      return "trailing data";
  }
  // The switch names every Kind and has no default, so this is reached only when kind_ holds a
  // value outside the enum.
  fatal("DecodeError: unknown kind");
}

void DecodeError::fmt(std::ostream& out) const {
  out << "decode error: " << message();
}

std::string DecodeError::to_string() const {
  std::string s = "decode error: ";
  s += message();
  return s;
}

std::ostream& operator<<(std::ostream& out, const DecodeError& e) {
  e.fmt(out);
  return out;
}

namespace {

constexpr DecodeError kUnexpectedEnd{DecodeError::Kind::UnexpectedEnd};

// Requires sizeof(T) readable bytes at p. Byte i lands at bit 8 * i, so host byte order and
// alignment play no part: the bytes 34 12 read as 0x1234.
template <class T>
T load_le(const uint8_t* p) {
  T v = 0;
  // The byte is widened to T before the shift; left as an int, it could not be shifted by the 32
  // or more bits a uint64_t needs.
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
  return v;
}

template <class T>
void store_le(Bytes& out, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

DecodeResult<ByteSpan> ByteReader::read_span(size_t n) {
  // Compared with what remains, because pos_ + n could wrap for a huge n. A refused read leaves
  // the position where it was.
  if (n > remaining()) return Err{kUnexpectedEnd};
  ByteSpan s = data_.subspan(pos_, n);
  pos_ += n;
  return s;
}

Result<void, DecodeError> ByteReader::read_into(std::span<uint8_t> out) {
  TOLV_TRY_ASSIGN(ByteSpan s, read_span(out.size()));
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!s.empty()) std::memcpy(out.data(), s.data(), s.size());
  return {};
}

DecodeResult<uint8_t> ByteReader::read_u8() {
  TOLV_TRY_ASSIGN(ByteSpan s, read_span(1));
  return s[0];
}

DecodeResult<uint16_t> ByteReader::read_u16() {
  TOLV_TRY_ASSIGN(ByteSpan s, read_span(2));
  return load_le<uint16_t>(s.data());
}

DecodeResult<uint32_t> ByteReader::read_u32() {
  TOLV_TRY_ASSIGN(ByteSpan s, read_span(4));
  return load_le<uint32_t>(s.data());
}

DecodeResult<uint64_t> ByteReader::read_u64() {
  TOLV_TRY_ASSIGN(ByteSpan s, read_span(8));
  return load_le<uint64_t>(s.data());
}

namespace ser {

void write_u8(Bytes& out, uint8_t v) {
  out.push_back(v);
}
void write_u16(Bytes& out, uint16_t v) {
  store_le(out, v);
}
void write_u32(Bytes& out, uint32_t v) {
  store_le(out, v);
}
void write_u64(Bytes& out, uint64_t v) {
  store_le(out, v);
}

void write_raw(Bytes& out, ByteSpan bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// The limits must stay equal to those in write_compact_size, since the encoded_size methods rely
// on them: 252 takes 1 byte, 253 takes 3 and 65536 takes 5.
size_t compact_size_len(uint64_t v) {
  if (v < 253) return 1;
  if (v <= 0xFFFF) return 3;
  if (v <= 0xFFFFFFFF) return 5;
  return 9;
}

// A value below 253 is its own byte; FD, FE and FF announce an integer of 2, 4 or 8 bytes. So 253
// becomes FD FD 00, and 65536 becomes FE 00 00 01 00.
void write_compact_size(Bytes& out, uint64_t v) {
  if (v < 253) {
    out.push_back(static_cast<uint8_t>(v));
  } else if (v <= 0xFFFF) {
    out.push_back(0xFD);
    write_u16(out, static_cast<uint16_t>(v));
  } else if (v <= 0xFFFFFFFF) {
    out.push_back(0xFE);
    write_u32(out, static_cast<uint32_t>(v));
  } else {
    out.push_back(0xFF);
    write_u64(out, v);
  }
}

void write_bytes(Bytes& out, ByteSpan bytes) {
  write_compact_size(out, bytes.size());
  write_raw(out, bytes);
}

// Each wider form is accepted only for values the next shorter one cannot hold, which leaves every
// number a single encoding. FD FC 00 would mean 252 and is refused.
DecodeResult<uint64_t> read_compact_size(ByteReader& r) {
  constexpr DecodeError kNonCanonical{DecodeError::Kind::NonCanonicalSize};
  TOLV_TRY_ASSIGN(uint8_t prefix, r.read_u8());
  if (prefix < 253) return uint64_t{prefix};
  if (prefix == 0xFD) {
    TOLV_TRY_ASSIGN(uint16_t v, r.read_u16());
    if (v < 253) return Err{kNonCanonical};
    return uint64_t{v};
  }
  if (prefix == 0xFE) {
    TOLV_TRY_ASSIGN(uint32_t v, r.read_u32());
    if (v < 0x10000) return Err{kNonCanonical};
    return uint64_t{v};
  }
  TOLV_TRY_ASSIGN(uint64_t v, r.read_u64());
  if (v < 0x100000000ULL) return Err{kNonCanonical};
  return v;
}

DecodeResult<Bytes> read_bytes(ByteReader& r, size_t max_len) {
  TOLV_TRY_ASSIGN(uint64_t n, read_compact_size(r));
  if (n > max_len) return Err{DecodeError{DecodeError::Kind::BytesTooLong}};
  // The cast loses nothing, as n is at most max_len, itself a size_t.
  TOLV_TRY_ASSIGN(ByteSpan s, r.read_span(static_cast<size_t>(n)));
  return Bytes(s.begin(), s.end());
}

DecodeResult<uint64_t> read_count(ByteReader& r, size_t element_size) {
  TOLV_TRY_ASSIGN(uint64_t n, read_compact_size(r));
  const size_t d = element_size == 0 ? 1 : element_size;
  // Dividing avoids the overflow that n * d could have. With 100 bytes left and elements of 40, a
  // count of 2 passes and 3 fails.
  if (n > r.remaining() / d) return Err{DecodeError{DecodeError::Kind::CountExceedsData}};
  return n;
}

namespace {

// The top bit is set here and clear in every digit value (0 to 15), so one test of 0x80 on two
// values joined by OR finds a bad one.
constexpr uint8_t kNotDigit = 0xFF;

// The value of each byte as a hexadecimal digit of either case, kNotDigit for every other byte.
constexpr std::array<uint8_t, 256> kDigitValues = [] {
  std::array<uint8_t, 256> t{};
  t.fill(kNotDigit);
  for (int c = 0; c < 10; ++c) t[static_cast<size_t>('0' + c)] = static_cast<uint8_t>(c);
  for (int c = 0; c < 6; ++c) {
    t[static_cast<size_t>('a' + c)] = static_cast<uint8_t>(10 + c);
    t[static_cast<size_t>('A' + c)] = static_cast<uint8_t>(10 + c);
  }
  return t;
}();

// The two lower-case digits of each byte value.
constexpr std::array<std::array<char, 2>, 256> kDigitPairs = [] {
  constexpr char kDigits[] = "0123456789abcdef";
  std::array<std::array<char, 2>, 256> t{};
  for (size_t b = 0; b < 256; ++b) t[b] = {kDigits[b >> 4], kDigits[b & 0x0F]};
  return t;
}();

// The cast matters where char is signed: a byte above 0x7F would otherwise become a negative
// index.
uint8_t digit_value(char c) { return kDigitValues[static_cast<uint8_t>(c)]; }

// Bit 8 lies above any decoded byte, so it survives when hex_decode joins all results by OR.
constexpr uint16_t kNotPair = 0x100;

// The byte of each pair of characters (the first in the index's low 8 bits), kNotPair where either
// is no digit: one look-up per decoded byte. Built on first use.
const uint16_t* pair_values() {
  static const std::vector<uint16_t> table = [] {
    std::vector<uint16_t> t(65536);
    for (size_t first = 0; first < 256; ++first) {
      for (size_t second = 0; second < 256; ++second) {
        const uint8_t hi = kDigitValues[first];
        const uint8_t lo = kDigitValues[second];
        // For "4f" the index is 0x6634 ('4' is 0x34, 'f' is 0x66) and the entry is 0x4F.
        t[first | second << 8] = ((hi | lo) & 0x80) != 0 ? kNotPair : static_cast<uint16_t>(hi << 4 | lo);
      }
    }
    return t;
  }();
  return table.data();
}

}  // namespace

int hex_digit_value(char c) {
  const uint8_t v = digit_value(c);
  return v == kNotDigit ? -1 : v;
}

void hex_encode(ByteSpan bytes, std::span<char> out) {
  // The loop writes two characters per byte without looking at the end of `out`, so the sizes must
  // agree beforehand.
  if (out.size() != 2 * bytes.size()) fatal("hex_encode: output of the wrong size");
  char* to = out.data();
  for (const uint8_t b : bytes) {
    std::memcpy(to, kDigitPairs[b].data(), 2);
    to += 2;
  }
}

std::string hex_string(ByteSpan bytes) {
  std::string s(2 * bytes.size(), '0');
  hex_encode(bytes, s);
  return s;
}

bool hex_decode(std::string_view text, std::span<uint8_t> out) {
  // The loop below trusts this check: it reads two characters for each output byte with no bounds
  // test.
  if (text.size() != 2 * out.size()) {
    std::fill(out.begin(), out.end(), uint8_t{0});
    return false;
  }
  // No branch per pair: a pair that is not two digits leaves kNotPair in `seen`, looked at once at the end.
  const uint16_t* pairs = pair_values();
  uint16_t seen = 0;
  const auto* from = reinterpret_cast<const uint8_t*>(text.data());
  for (uint8_t& b : out) {
    const uint16_t v = pairs[from[0] | static_cast<size_t>(from[1]) << 8];
    seen |= v;
    b = static_cast<uint8_t>(v);
    from += 2;
  }
  if ((seen & kNotPair) != 0) {
    std::fill(out.begin(), out.end(), uint8_t{0});
    return false;
  }
  return true;
}

}  // namespace ser
}  // namespace fenk
