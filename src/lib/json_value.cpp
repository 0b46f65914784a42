/*
 * Builds an nlohmann-json tree from one JSON text by recursive descent over the pull reader.
 * value() peeks at the next kind and passes numbers, arrays and objects to their own methods, and
 * the two container methods call value() again for each child. They all advance the same reader,
 * so each must consume exactly its own value before it returns. The first error stops the parse
 * and is passed up with its position, and the partly built tree is dropped.
 */
#include "src/lib/json_value.h"

#include <charconv>
#include <string>
#include <string_view>
#include <utility>

namespace fenk::json {
namespace {

class TreeBuilder {
 public:
  TreeBuilder(Reader& reader, RepeatedKeys repeated) : reader_(reader), repeated_(repeated) {}

  ReadResult<nlohmann::json> value() {
    auto kind = reader_.peek();
    if (!kind) return Err{std::move(kind.error())};
    switch (*kind) {
      case Kind::Null:
        if (auto s = reader_.skip_value(); !s) return Err{std::move(s.error())};
        return nlohmann::json(nullptr);
      case Kind::Boolean: {
        auto b = reader_.read_boolean();
        if (!b) return Err{std::move(b.error())};
        return nlohmann::json(*b);
      }
      case Kind::Integer:
      case Kind::Float:
        return number();
      case Kind::String: {
        auto s = reader_.read_string();
        if (!s) return Err{std::move(s.error())};
        // The view lasts only until the next reader call, so the tree takes its own copy.
        return nlohmann::json(std::string(*s));
      }
      case Kind::Array:
        return array();
      case Kind::Object:
        return object();
    }
    return Err{reader_.error_here("expected a value")};
  }

 private:
  ReadResult<nlohmann::json> number() {
    // read_integer scans any number and gives its text; the value is set only for a u64.
    auto n = reader_.read_integer();
    if (!n) return Err{std::move(n.error())};
    if (n->fits_u64) return nlohmann::json(n->value);
    const std::string_view text = n->text;
    const char* end = text.data() + text.size();
    // A negative integer below -2^63, such as -9223372036854775809, fails this conversion and
    // falls through to the double below.
    if (n->negative && text.find_first_of(".eE") == std::string_view::npos) {
      int64_t v = 0;
      const auto [ptr, ec] = std::from_chars(text.data(), end, v);
      if (ec == std::errc() && ptr == end) return nlohmann::json(v);
    }
    double d = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), end, d);
    if (ptr != end || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
      return Err{reader_.error_here("invalid number")};
    }
    return nlohmann::json(d);
  }

  ReadResult<nlohmann::json> array() {
    // The reader refuses too deep a container here, before value() recurses, so its limit also
    // bounds this call stack.
    if (auto s = reader_.begin_array(); !s) return Err{std::move(s.error())};
    nlohmann::json out = nlohmann::json::array();
    for (;;) {
      auto more = reader_.next_element();
      if (!more) return Err{std::move(more.error())};
      if (!*more) return out;
      auto v = value();
      if (!v) return v;
      out.push_back(std::move(*v));
    }
  }

  ReadResult<nlohmann::json> object() {
    if (auto s = reader_.begin_object(); !s) return Err{std::move(s.error())};
    nlohmann::json out = nlohmann::json::object();
    for (;;) {
      std::string_view key_view;
      auto more = reader_.next_key(key_view);
      if (!more) return Err{std::move(more.error())};
      if (!*more) return out;
      std::string key(key_view);  // the view dies with the next call on the reader
      const Position at = reader_.key_position();
      if (repeated_ == RepeatedKeys::Refuse && out.contains(key)) return Err{Error{"repeated key", at}};
      auto v = value();
      if (!v) return v;
      // Under KeepLast this assignment overwrites, so {"a":1,"a":2} yields a = 2.
      out[key] = std::move(*v);
    }
  }

  Reader& reader_;
  RepeatedKeys repeated_;
};

}  // namespace

ReadResult<nlohmann::json> parse_value(std::span<const uint8_t> text, RepeatedKeys repeated) {
  Reader reader(text);
  TreeBuilder builder(reader, repeated);
  auto value = builder.value();
  if (!value) return value;
  // Without this check "1 2" would be accepted as 1.
  if (auto s = reader.finish(); !s) return Err{std::move(s.error())};
  return value;
}

}  // namespace fenk::json
