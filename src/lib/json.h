// A strict JSON reader and a compact JSON writer for documents whose values need exact 64-bit
// integers, positions in their error texts and buffers that wipe themselves.
//
// The reader is a pull reader over one UTF-8 text: the caller asks for the next value of the kind it
// expects and so reads a document in one pass, without building a tree. Every failure carries a
// fixed message and the line and column (from 1, columns in characters) of its place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/lib/secret.h"
#include "src/result.h"

namespace fenk::json {

// A place in the text: line and column counted from 1, the column in characters.
struct Position {
  uint32_t line = 1;
  uint32_t column = 1;
  friend bool operator==(const Position&, const Position&) = default;
};

// A failure of the reader: its message and its place.
struct Error {
  std::string message;
  Position at;
  // The message followed by " at line {l} column {c}".
  std::string to_string() const;
};

template <class T>
using ReadResult = Result<T, Error>;
using Status = Result<void, Error>;

// The kind of a value, as the reader sees its first characters.
enum class Kind : uint8_t { Null, Boolean, Integer, Float, String, Array, Object };

// The name of a kind in a type error: "null", "a boolean", "an integer", "a floating-point
// number", "a string", "a sequence", "a map".
std::string_view kind_name(Kind kind);

// An integer as written: its text (a view into the document) and, when it fits, its value.
struct Integer {
  std::string_view text;
  bool negative = false;
  bool fits_u64 = false;  // not negative and at most 2^64 - 1
  uint64_t value = 0;     // when fits_u64
};

// Ends a text at `max_chars` characters without splitting one (for names shown in messages).
std::string_view cut_text(std::string_view text, size_t max_chars);

class Reader {
 public:
  // A container opened at this depth or deeper is refused ("recursion limit exceeded"); the
  // outermost value is at depth 1.
  static constexpr uint32_t kDepthLimit = 128;

  // Requires: `text` outlives the reader.
  explicit Reader(std::span<const uint8_t> text);
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The kind of the next value, white space skipped; a syntax error when no value starts here.
  ReadResult<Kind> peek();
  // The place of the next character after white space (call peek first to skip it).
  Position position() const { return {line_, column_}; }

  // Opens an object. Then next_key gives each key in turn, the caller reads or skips its value,
  // until next_key reports the closing brace (consumed; close_position() tells where it stood).
  Status begin_object();  // Requires: peek() gave Object.
  // True with the key when a member follows; false at the closing brace. The key is a view into
  // the reader's scratch buffer, valid until the next call on the reader.
  ReadResult<bool> next_key(std::string_view& key);
  // Opens an array; next_element reports whether a value follows or the closing bracket came.
  Status begin_array();  // Requires: peek() gave Array.
  ReadResult<bool> next_element();
  // The place of the last closing bracket or brace consumed.
  Position close_position() const { return close_; }
  // The position of the key given last by next_key.
  Position key_position() const { return key_at_; }

  // The next string, a view into the reader's scratch buffer (wiped when overwritten or released),
  // valid until the next call on the reader. Requires: peek() gave String.
  ReadResult<std::string_view> read_string();
  // Requires: peek() gave Integer.
  ReadResult<Integer> read_integer();
  // Requires: peek() gave Boolean.
  ReadResult<bool> read_boolean();
  // Consumes whatever value comes next, checking its syntax.
  Status skip_value();
  // After the document: only white space may follow ("trailing characters").
  Status finish();

  Error error_here(std::string message) const { return Error{std::move(message), position()}; }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  uint8_t current() const { return text_[pos_]; }
  void advance();  // one byte, keeping line and column
  void skip_space();
  Error syntax(std::string_view message) const;
  Status open();
  bool close_if(char bracket);
  Status scan_string();  // decodes into scratch_
  Status scan_escape();
  // Checks the number at the current place without consuming it; gives the byte after it.
  ReadResult<size_t> number_end(bool& is_integer) const;
  // Checks the literal at the current place without consuming it.
  Status check_literal(std::string_view word) const;
  void consume_ascii(size_t end);

  std::span<const uint8_t> text_;
  size_t pos_ = 0;
  uint32_t line_ = 1;
  uint32_t column_ = 1;
  uint32_t depth_ = 0;
  std::vector<bool> first_;  // per open container: no member read yet
  Position close_;
  Position key_at_;
  SecretBuffer scratch_;
};

// A compact writer: no white space anywhere. Strings escape the quotation mark, the backslash and
// U+0000 to U+001F (\b \f \n \r \t, else \u00xx in lower case) and nothing else; bytes that are not
// UTF-8 are written as U+FFFD, so everything written reads back. The caller keeps the nesting right.
class Writer {
 public:
  explicit Writer(SecretBuffer& out) : out_(out) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void key(std::string_view name);
  void string(std::string_view text);
  void u64(uint64_t value);
  void boolean(bool value);
  void null();

 private:
  void separate();
  void open(char bracket);
  void close(char bracket);
  void quoted(std::string_view text);

  SecretBuffer& out_;
  std::vector<bool> first_;
  bool after_key_ = false;
};

// Length of the well-formed UTF-8 sequence at the start of `bytes` (1 to 4), or 0 when none starts
// there (a stray continuation, an overlong form, a surrogate, a value above U+10FFFF, a cut end).
size_t utf8_sequence_length(std::span<const uint8_t> bytes);

}  // namespace fenk::json
