// TypeName: the stored name of a key or value type, kept in every table definition so that a table is
// reopened only with the types it was created with.
//
// Stored form: one byte holding classification + 1 (1, 2 or 3), then the name's UTF-8 bytes; no length
// and no terminator (the enclosing record delimits it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tolv {

struct TypeName {
  uint8_t classification = 0;  // 0, 1 or 2; every type of this engine has 0
  std::string name;            // UTF-8

  // A type of classification 0 named `name`.
  static TypeName internal(std::string name);
  // The name of a byte array of `n` bytes: "[u8;" n "]".
  static TypeName fixed_bytes(size_t n);

  // The stored form. Requires: classification <= 2.
  std::vector<uint8_t> to_bytes() const;
  // The length of the stored form: the name's length + 1.
  size_t encoded_len() const { return name.size() + 1; }
  // Decodes a stored form; none for an empty one, a classification byte other than 1, 2 or 3, or a name
  // that is not UTF-8.
  static std::optional<TypeName> from_bytes(std::span<const uint8_t> bytes);

  bool operator==(const TypeName&) const = default;
};

namespace types {

// Whether `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::span<const uint8_t> bytes);

}  // namespace types

}  // namespace tolv
