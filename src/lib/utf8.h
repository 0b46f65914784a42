// UTF-8 text from untrusted bytes.
#pragma once

#include <string>
#include <string_view>

namespace fenk::utf8 {

// The bytes as valid UTF-8: every ill-formed sequence is replaced by U+FFFD, one replacement per
// maximal ill-formed subpart (the Unicode and WHATWG practice), so valid text comes back unchanged.
std::string replace_invalid(std::string_view bytes);

// Whether the bytes are well-formed UTF-8 throughout.
bool is_valid(std::string_view bytes);

// The bytes as UTF-16 code units (characters above U+FFFF as surrogate pairs), ill-formed sequences
// replaced as replace_invalid does.
std::u16string to_utf16(std::string_view bytes);

}  // namespace fenk::utf8
