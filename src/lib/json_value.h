// A whole JSON text read by the strict reader into an nlohmann-json value, for callers that want
// a tree (the peers file, RPC requests). Numbers keep their exact form: an integer that fits
// 64 unsigned bits is unsigned, a negative one that fits 64 signed bits is signed, everything else
// is floating point.
#pragma once

#include <cstdint>
#include <span>

#include <nlohmann/json.hpp>

#include "src/lib/json.h"

namespace fenk::json {

// What to do with a key that appears twice in one object.
enum class RepeatedKeys : uint8_t {
  Refuse,    // the text is refused ("repeated key")
  KeepLast,  // the later value replaces the earlier one
};

// Parses the whole text as one value; white space may surround it, nothing else may follow.
// Nesting is bounded by Reader::kDepthLimit.
ReadResult<nlohmann::json> parse_value(std::span<const uint8_t> text, RepeatedKeys repeated);

}  // namespace fenk::json
