/*
 * Reads JSON by pulling one value at a time from a byte span, and writes it straight to an output
 * buffer. A caller of Reader peeks at the kind, then calls the matching read; for a container it
 * begins, asks for the next key or element until that gives false, and reads or skips each value
 * in between. Keys and strings are decoded into the one scratch_ buffer, so a view of either lasts
 * only until the next is scanned. Reader and Writer both keep a stack, first_, with a flag per
 * open container that decides where commas belong.
 */
#include "src/lib/json.h"

#include <charconv>
#include <cstring>

#include "src/ser.h"

namespace fenk::json {
namespace {

bool is_space(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }
// Bytes of the form 10xxxxxx, which follow the lead byte of a UTF-8 character.
bool is_continuation(uint8_t c) { return (c & 0xC0) == 0x80; }

// Expects a code point up to U+10FFFF that is no surrogate; scan_escape() makes sure of both.
// U+20AC takes the three-byte form: 0xE2, 0x82, 0xAC.
void append_utf8(SecretBuffer& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<uint8_t>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<uint8_t>(0xC0 | cp >> 6));
    out.push_back(static_cast<uint8_t>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<uint8_t>(0xE0 | cp >> 12));
    out.push_back(static_cast<uint8_t>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<uint8_t>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<uint8_t>(0xF0 | cp >> 18));
    out.push_back(static_cast<uint8_t>(0x80 | (cp >> 12 & 0x3F)));
    out.push_back(static_cast<uint8_t>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<uint8_t>(0x80 | (cp & 0x3F)));
  }
}

// Bytes that a string holds as they are, and a writer writes as they are.
bool is_plain_ascii(uint8_t c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// Whether any of the eight bytes of `w` is not plain ASCII. Each test is exact about whether some
// byte matches (not about which): a zero byte of w ^ pattern, a byte below 0x20, a byte with the high bit.
bool any_not_plain(uint64_t w) {
  // Multiplying by kOnes copies a byte value into all eight places, and kHigh picks the top bit of
  // each. In has_zero a zero byte borrows when 1 is taken off, which sets its top bit, while ~v
  // drops bytes that had it set before.
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  auto has_zero = [&](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  // Taking 0x20 from a smaller byte borrows in the same way. A borrow can also mark the byte
  // above, but only where a real match lies below it, so the yes or no stays right.
  const uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
  return ((w & kHigh) | below_space | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\'))) != 0;
}

// The end of the run of plain ASCII bytes that starts at `at`: eight bytes at a time, then one by one
// where a run ends.
size_t plain_run_end(std::span<const uint8_t> bytes, size_t at) {
  // Requires at <= bytes.size(), or the unsigned difference wraps around.
  while (bytes.size() - at >= 8) {
    uint64_t w;
    // memcpy allows a load from any alignment. Byte order does not matter, since only whether some
    // byte matches is asked.
    std::memcpy(&w, bytes.data() + at, 8);
    if (any_not_plain(w)) break;
    at += 8;
  }
  while (at < bytes.size() && is_plain_ascii(bytes[at])) ++at;
  return at;
}

}  // namespace

std::string Error::to_string() const {
  return message + " at line " + std::to_string(at.line) + " column " + std::to_string(at.column);
}

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::Null:
      return "null";
    case Kind::Boolean:
      return "a boolean";
    case Kind::Integer:
      return "an integer";
    case Kind::Float:
      return "a floating-point number";
    case Kind::String:
      return "a string";
    case Kind::Array:
      return "a sequence";
    case Kind::Object:
      return "a map";
  }
  return "a value";
}

// Counts characters by skipping continuation bytes and cuts where the next one would start, so no
// character is split: "aéb" cut to 2 gives the three bytes of "aé". The result is a view into
// `text`.
std::string_view cut_text(std::string_view text, size_t max_chars) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (is_continuation(static_cast<uint8_t>(text[i]))) continue;
    if (chars == max_chars) return text.substr(0, i);
    ++chars;
  }
  return text;
}

// Gives 0 for an empty span, a bad lead byte, and a sequence that is cut short or malformed. The
// special cases all lie in the range of the second byte; later bytes need only be continuations.
size_t utf8_sequence_length(std::span<const uint8_t> b) {
  if (b.empty()) return 0;
  const uint8_t c = b[0];
  if (c < 0x80) return 1;
  size_t n;
  uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
  // 0xC0 and 0xC1 are left out because they could only start overlong forms; they end in the last
  // branch.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  // The size test comes first, as it guards the reads of b[1] and those in the loop.
  if (b.size() < n || b[1] < lo || b[1] > hi) return 0;
  for (size_t i = 2; i < n; ++i)
    if (!is_continuation(b[i])) return 0;
  return n;
}

// ---- Reader -------------------------------------------------------------------------------------

Reader::Reader(std::span<const uint8_t> text) : text_(text) {}

// Columns count characters, not bytes: the column moves only when the next byte starts a new
// character. Must not be called at the end of the text.
void Reader::advance() {
  if (text_[pos_++] == '\n') {
    ++line_;
    column_ = 1;
  } else if (pos_ >= text_.size() || !is_continuation(text_[pos_])) {
    ++column_;
  }
}

// Shortcut for a stretch of one-byte characters without a line feed; anything else would put line_
// and column_ out of step with pos_.
void Reader::consume_ascii(size_t end) {
  column_ += static_cast<uint32_t>(end - pos_);
  pos_ = end;
}

void Reader::skip_space() {
  while (!at_end() && is_space(current())) advance();
}

// The end of the text overrides the message, which is why callers that have just tested at_end()
// pass an empty one.
Error Reader::syntax(std::string_view message) const {
  return Error{std::string(at_end() ? "unexpected end of file" : message), position()};
}

// Compares without consuming. What follows the word is not looked at: in "nullx" the x is left for
// the next call to refuse.
Status Reader::check_literal(std::string_view word) const {
  const size_t left = text_.size() - pos_;
  for (size_t i = 0; i < word.size(); ++i) {
    if (i == left) {
      // A cut literal: the fault is the end of the text.
      Error e{"unexpected end of file", position()};
      // Points just behind the text: "nul" in column 1 is reported at column 4.
      e.at.column += static_cast<uint32_t>(i);
      return Err{std::move(e)};
    }
    if (text_[pos_ + i] != static_cast<uint8_t>(word[i])) return Err{Error{"expected a value", position()}};
  }
  return {};
}

// Finds the end of the number at pos_ without consuming it, so peek() can check it and a read can
// scan it again. pos_ must be inside the text. A fault at the end of the text is reported there,
// any other at the number's first character.
ReadResult<size_t> Reader::number_end(bool& is_integer) const {
  size_t i = pos_;
  const size_t n = text_.size();
  auto fault = [&](size_t at) -> ReadResult<size_t> {
    if (at >= n) {
      Error e{"unexpected end of file", position()};
      e.at.column += static_cast<uint32_t>(at - pos_);
      return Err{std::move(e)};
    }
    return Err{Error{"invalid number", position()}};
  };
  is_integer = true;
  if (text_[i] == '-') ++i;
  if (i >= n || !is_digit(text_[i])) return fault(i);
  if (text_[i] == '0') {
    ++i;
    // "0" and "-0" are numbers, "01" is not.
    if (i < n && is_digit(text_[i])) return fault(i);  // a leading zero
  } else {
    while (i < n && is_digit(text_[i])) ++i;
  }
  if (i < n && text_[i] == '.') {
    is_integer = false;
    ++i;
    if (i >= n || !is_digit(text_[i])) return fault(i);
    while (i < n && is_digit(text_[i])) ++i;
  }
  if (i < n && (text_[i] == 'e' || text_[i] == 'E')) {
    // An exponent makes it a float even when the value is whole, as in "1e5".
    is_integer = false;
    ++i;
    if (i < n && (text_[i] == '+' || text_[i] == '-')) ++i;
    if (i >= n || !is_digit(text_[i])) return fault(i);
    while (i < n && is_digit(text_[i])) ++i;
  }
  return i;
}

// Consumes only white space, so it can be repeated. Literals and numbers are checked in full here,
// and the reads rely on that; strings and containers are told by their first byte alone, and their
// faults show up when they are read.
ReadResult<Kind> Reader::peek() {
  skip_space();
  if (at_end()) return Err{syntax("")};
  switch (current()) {
    case 'n':
      if (auto s = check_literal("null"); !s) return Err{std::move(s.error())};
      return Kind::Null;
    case 't':
      if (auto s = check_literal("true"); !s) return Err{std::move(s.error())};
      return Kind::Boolean;
    case 'f':
      if (auto s = check_literal("false"); !s) return Err{std::move(s.error())};
      return Kind::Boolean;
    case '"':
      return Kind::String;
    case '[':
      return Kind::Array;
    case '{':
      return Kind::Object;
    default:
      break;
  }
  if (current() == '-' || is_digit(current())) {
    bool is_integer = false;
    auto end = number_end(is_integer);
    if (!end) return Err{std::move(end.error())};
    return is_integer ? Kind::Integer : Kind::Float;
  }
  return Err{syntax("expected a value")};
}

// Holds nesting to kDepthLimit - 1 levels, which also bounds the recursion of skip_value(). The
// bracket itself is consumed unchecked: the caller must have peeked the right kind.
Status Reader::open() {
  if (depth_ + 1 >= kDepthLimit) return Err{Error{"recursion limit exceeded", position()}};
  ++depth_;
  first_.push_back(true);
  advance();
  return {};
}

Status Reader::begin_object() { return open(); }
Status Reader::begin_array() { return open(); }

// Undoes open(): depth_ and first_ must go down together. Must not be called at the end of the
// text.
bool Reader::close_if(char bracket) {
  if (current() != static_cast<uint8_t>(bracket)) return false;
  // Taken before advance(), so close_ is the place of the bracket itself.
  close_ = position();
  advance();
  --depth_;
  first_.pop_back();
  return true;
}

// On true the reader stands behind the ':' and the value must be read or skipped before the next
// call. `key` is a view of scratch_, so reading a string value overwrites it; copy it first if it
// is needed later.
ReadResult<bool> Reader::next_key(std::string_view& key) {
  skip_space();
  if (at_end()) return Err{syntax("")};
  if (close_if('}')) return false;
  if (!first_.back()) {
    if (current() != ',') return Err{syntax("expected ',' or '}'")};
    advance();
    skip_space();
    if (at_end()) return Err{syntax("")};
  }
  // After a comma this also refuses '}', so an object cannot end in a trailing comma.
  if (current() != '"') return Err{syntax("key must be a string")};
  first_.back() = false;
  key_at_ = position();
  if (auto s = scan_string(); !s) return Err{std::move(s.error())};
  skip_space();
  if (at_end()) return Err{syntax("")};
  if (current() != ':') return Err{syntax("expected ':'")};
  advance();
  key = scratch_.view();
  return true;
}

// On true the element itself has not been looked at. In "[1,]" the comma is taken here, and the
// peek that follows fails on the ']'.
ReadResult<bool> Reader::next_element() {
  skip_space();
  if (at_end()) return Err{syntax("")};
  if (close_if(']')) return false;
  if (first_.back()) {
    first_.back() = false;
    return true;
  }
  if (current() != ',') return Err{syntax("expected ',' or ']'")};
  advance();
  return true;
}

Status Reader::scan_escape() {
  // Faults in the escape are reported at its backslash, however far the scan got; only the end of
  // the text is reported where it is.
  const Position at = position();
  advance();  // the backslash
  if (at_end()) return Err{syntax("")};
  const uint8_t c = current();
  uint8_t simple = 0;
  switch (c) {
    case '"':
    case '\\':
    case '/':
      simple = c;
      break;
    case 'b':
      simple = '\b';
      break;
    case 'f':
      simple = '\f';
      break;
    case 'n':
      simple = '\n';
      break;
    case 'r':
      simple = '\r';
      break;
    case 't':
      simple = '\t';
      break;
    case 'u':
      break;
    default:
      return Err{Error{"invalid escape", at}};
  }
  advance();
  if (simple != 0) {
    scratch_.push_back(simple);
    return {};
  }
  auto read_hex4 = [&]() -> ReadResult<uint32_t> {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return Err{syntax("")};
      const int d = ser::hex_digit_value(static_cast<char>(current()));
      if (d < 0) return Err{Error{"invalid escape", at}};
      v = v << 4 | static_cast<uint32_t>(d);
      advance();
    }
    return v;
  };
  auto unit = read_hex4();
  if (!unit) return Err{std::move(unit.error())};
  uint32_t cp = *unit;
  // A low surrogate must not come first; a high one has to be followed at once by an escaped low
  // one.
  if (cp >= 0xDC00 && cp <= 0xDFFF) return Err{Error{"invalid unicode in string", at}};
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (at_end()) return Err{syntax("")};
    if (current() != '\\') return Err{Error{"invalid unicode in string", at}};
    advance();
    if (at_end()) return Err{syntax("")};
    if (current() != 'u') return Err{Error{"invalid unicode in string", at}};
    advance();
    auto low = read_hex4();
    if (!low) return Err{std::move(low.error())};
    if (*low < 0xDC00 || *low > 0xDFFF) return Err{Error{"invalid unicode in string", at}};
    cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
  }
  append_utf8(scratch_, cp);
  return {};
}

// Starts on the opening quotation mark and ends behind the closing one, with the decoded text in
// scratch_. Runs of plain ASCII are copied whole; only what stops a run is looked at byte by byte.
Status Reader::scan_string() {
  scratch_.clear();
  advance();  // the opening quotation mark
  for (;;) {
    const size_t run = plain_run_end(text_, pos_);
    if (run != pos_) {
      scratch_.append(text_.subspan(pos_, run - pos_));
      consume_ascii(run);
    }
    if (at_end()) return Err{syntax("")};
    const uint8_t c = current();
    if (c == '"') {
      advance();
      return {};
    }
    if (c == '\\') {
      if (auto s = scan_escape(); !s) return s;
      continue;
    }
    if (c < 0x20) return Err{Error{"control character in string", position()}};
    const size_t n = utf8_sequence_length(text_.subspan(pos_));
    if (n == 0) return Err{Error{"invalid unicode in string", position()}};
    scratch_.append(text_.subspan(pos_, n));
    pos_ += n;
    // One column for the whole character, as advance() would count it.
    ++column_;
  }
}

ReadResult<std::string_view> Reader::read_string() {
  if (auto s = scan_string(); !s) return Err{std::move(s.error())};
  return scratch_.view();
}

// Call it only after peek() gave Kind::Integer; a float is not refused here. v.text is a view into
// the source text, not scratch_, so later reads leave it intact.
ReadResult<Integer> Reader::read_integer() {
  bool is_integer = false;
  auto end = number_end(is_integer);
  if (!end) return Err{std::move(end.error())};
  Integer v;
  v.text = std::string_view(reinterpret_cast<const char*>(text_.data()) + pos_, *end - pos_);
  v.negative = v.text[0] == '-';
  // A negative number is not converted: its digits are in v.text only.
  if (!v.negative) {
    const auto [ptr, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), v.value);
    // The whole text must be used up without overflow. 18446744073709551616 is still a valid
    // integer, but does not fit and leaves value at 0.
    v.fits_u64 = ec == std::errc() && ptr == v.text.data() + v.text.size();
    if (!v.fits_u64) v.value = 0;
  }
  consume_ascii(*end);
  return v;
}

// Relies on peek() having checked the word, so the first letter is enough to tell "true" from
// "false".
ReadResult<bool> Reader::read_boolean() {
  const bool value = current() == 't';
  consume_ascii(pos_ + (value ? 4 : 5));
  return value;
}

// Checks the value as strictly as reading it would, and recurses once per nesting level. Strings
// inside it go through scratch_, which ends any key view the caller still holds.
Status Reader::skip_value() {
  auto kind = peek();
  if (!kind) return Err{std::move(kind.error())};
  switch (*kind) {
    case Kind::Null:
      consume_ascii(pos_ + 4);
      return {};
    case Kind::Boolean:
      (void)read_boolean();
      return {};
    case Kind::Integer:
    case Kind::Float: {
      bool is_integer = false;
      auto end = number_end(is_integer);
      // `end` needs no test: peek() has just scanned the same number without a fault.
      consume_ascii(*end);
      return {};
    }
    case Kind::String:
      return scan_string();
    case Kind::Array: {
      if (auto s = begin_array(); !s) return s;
      for (;;) {
        auto more = next_element();
        if (!more) return Err{std::move(more.error())};
        if (!*more) return {};
        if (auto s = skip_value(); !s) return s;
      }
    }
    case Kind::Object: {
      if (auto s = begin_object(); !s) return s;
      std::string_view key;
      for (;;) {
        auto more = next_key(key);
        if (!more) return Err{std::move(more.error())};
        if (!*more) return {};
        if (auto s = skip_value(); !s) return s;
      }
    }
  }
  return {};
}

// To be called after the outermost value; only white space may follow it.
Status Reader::finish() {
  skip_space();
  if (!at_end()) return Err{Error{"trailing characters", position()}};
  return {};
}

// ---- Writer -------------------------------------------------------------------------------------

void Writer::separate() {
  // Runs before each key and value. In {"a":1,"b":2} the key "a" clears the flag, the 1 finds
  // after_key_ set and writes nothing, and the key "b" writes the comma.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // A value outside any container takes no separator.
  if (first_.empty()) return;
  if (first_.back()) {
    first_.back() = false;
  } else {
    out_.push_back(',');
  }
}

void Writer::open(char bracket) {
  // Must come before the push: the comma belongs to the enclosing container, not to the new one.
  separate();
  out_.push_back(static_cast<uint8_t>(bracket));
  first_.push_back(true);
}

// Nothing checks that the bracket matches the one opened; the caller pairs them, and a close
// without an open would pop an empty stack.
void Writer::close(char bracket) {
  first_.pop_back();
  out_.push_back(static_cast<uint8_t>(bracket));
}

void Writer::key(std::string_view name) {
  separate();
  quoted(name);
  out_.push_back(':');
  after_key_ = true;
}

void Writer::string(std::string_view text) {
  separate();
  quoted(text);
}

void Writer::u64(uint64_t value) {
  separate();
  // The largest 64-bit value has exactly 20 digits, so the conversion cannot run out of room.
  char digits[20];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  (void)ec;
  out_.append(std::string_view(digits, static_cast<size_t>(end - digits)));
}

void Writer::boolean(bool value) {
  separate();
  out_.append(value ? std::string_view("true") : std::string_view("false"));
}

void Writer::null() {
  separate();
  out_.append(std::string_view("null"));
}

// Writes valid UTF-8 whatever the input: plain runs and well-formed characters are copied,
// quotation marks, backslashes and control characters escaped, and stray bytes replaced.
void Writer::quoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto bytes = std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  out_.push_back('"');
  size_t i = 0;
  while (i < bytes.size()) {
    const size_t run = plain_run_end(bytes, i);
    if (run != i) {
      out_.append(bytes.subspan(i, run - i));
      i = run;
      continue;
    }
    const uint8_t c = bytes[i];
    if (c == '"' || c == '\\') {
      out_.push_back('\\');
      out_.push_back(c);
      ++i;
    } else if (c < 0x20) {
      out_.push_back('\\');
      switch (c) {
        case '\b':
          out_.push_back('b');
          break;
        case '\f':
          out_.push_back('f');
          break;
        case '\n':
          out_.push_back('n');
          break;
        case '\r':
          out_.push_back('r');
          break;
        case '\t':
          out_.push_back('t');
          break;
        default:
          out_.append(std::string_view("u00"));
          out_.push_back(static_cast<uint8_t>(kHex[c >> 4]));
          out_.push_back(static_cast<uint8_t>(kHex[c & 0x0F]));
      }
      ++i;
    } else {
      const size_t n = utf8_sequence_length(bytes.subspan(i));
      // Moves on by one byte only, so a character cut after two of its three bytes gives two
      // replacements, and a good character right behind a bad byte is kept.
      if (n == 0) {
        out_.append(std::string_view("\xEF\xBF\xBD"));  // U+FFFD for a byte that starts no character
        ++i;
      } else {
        out_.append(bytes.subspan(i, n));
        i += n;
      }
    }
  }
  out_.push_back('"');
}

}  // namespace fenk::json
