// Byte encodings of the ledger: little-endian fixed-width integers, compact sizes and
// length-prefixed byte strings, the decoding cursor every decoder advances, and the decode error.
//
// Decoders check every count and length against the bytes that remain before they allocate, so
// no input can make them reserve more memory than a small multiple of its own size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/result.h"

namespace fenk {

using Bytes = std::vector<uint8_t>;
using ByteSpan = std::span<const uint8_t>;

// The failure of every decoder of the ledger encodings: one of five fixed messages.
class DecodeError {
 public:
  enum class Kind : uint8_t {
    UnexpectedEnd,     // "unexpected end of data"
    NonCanonicalSize,  // "non-canonical size"
    BytesTooLong,      // "byte string too long"
    CountExceedsData,  // "count exceeds data"
    TrailingData,      // "trailing data"
  };

  constexpr DecodeError() = default;
  constexpr explicit DecodeError(Kind kind) : kind_(kind) {}

  constexpr Kind kind() const { return kind_; }
  // The bare message, e.g. "trailing data"; a static text.
  std::string_view message() const;
  // Writes "decode error: " followed by the message.
  void fmt(std::ostream& out) const;
  // "decode error: " followed by the message.
  std::string to_string() const;

  friend constexpr bool operator==(const DecodeError&, const DecodeError&) = default;

 private:
  Kind kind_ = Kind::UnexpectedEnd;
};

std::ostream& operator<<(std::ostream& out, const DecodeError& e);

template <class T>
using DecodeResult = Result<T, DecodeError>;

// The decoding cursor: a view of the input bytes not yet consumed.
// Requires: the viewed bytes outlive the reader. After a failed read the position is of no further
// use; callers give up the whole decode.
class ByteReader {
 public:
  explicit ByteReader(ByteSpan data) : data_(data) {}

  size_t remaining() const { return data_.size() - pos_; }
  size_t position() const { return pos_; }
  bool empty() const { return remaining() == 0; }

  // Fixed-width little-endian reads; "unexpected end of data" when fewer bytes remain.
  DecodeResult<uint8_t> read_u8();
  DecodeResult<uint16_t> read_u16();
  DecodeResult<uint32_t> read_u32();
  DecodeResult<uint64_t> read_u64();
  // Takes the next n bytes as a view into the reader's input (valid as long as that input).
  DecodeResult<ByteSpan> read_span(size_t n);
  // Copies the next out.size() bytes into out.
  Result<void, DecodeError> read_into(std::span<uint8_t> out);

 private:
  ByteSpan data_;
  size_t pos_ = 0;
};

namespace ser {

// Append v little-endian in 1, 2, 4 or 8 bytes.
void write_u8(Bytes& out, uint8_t v);
void write_u16(Bytes& out, uint16_t v);
void write_u32(Bytes& out, uint32_t v);
void write_u64(Bytes& out, uint64_t v);
// Appends the bytes as they are, without a length.
void write_raw(Bytes& out, ByteSpan bytes);
// Appends the compact size of v in its shortest form (1, 3, 5 or 9 bytes).
void write_compact_size(Bytes& out, uint64_t v);
// Appends a byte string: the compact size of its length, then the bytes.
void write_bytes(Bytes& out, ByteSpan bytes);
// Number of bytes write_compact_size writes for v.
size_t compact_size_len(uint64_t v);

// Reads a compact size; refuses any form longer than the shortest ("non-canonical size").
DecodeResult<uint64_t> read_compact_size(ByteReader& r);
// Reads a byte string of at most max_len bytes into a new vector. The declared length is checked
// against max_len before the remaining bytes are looked at.
DecodeResult<Bytes> read_bytes(ByteReader& r, size_t max_len);
// Reads a list's element count, where one element occupies at least element_size bytes (0 counts
// as 1); "count exceeds data" when the remaining bytes could not hold that many elements.
DecodeResult<uint64_t> read_count(ByteReader& r, size_t element_size);

// Writes the 2 * bytes.size() lower-case hexadecimal digits of `bytes` into the caller's `out`.
// Requires: out.size() == 2 * bytes.size().
void hex_encode(ByteSpan bytes, std::span<char> out);
// The lower-case hexadecimal digits of `bytes` as a new string.
std::string hex_string(ByteSpan bytes);
// Decodes `text`, digits of either case, into exactly the caller's `out`. False when the text is
// not 2 * out.size() characters or holds a character that is not a digit; `out` is then zeroed.
[[nodiscard]] bool hex_decode(std::string_view text, std::span<uint8_t> out);
// The value of one hexadecimal digit of either case, or -1.
int hex_digit_value(char c);

}  // namespace ser
}  // namespace fenk
