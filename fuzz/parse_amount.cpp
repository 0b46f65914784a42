// types::parse_amount on arbitrary text: an amount that parses is within the money limit, formats
// to text that parses to the same amount, and the error texts are the three fixed ones.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "src/types.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const fenk::Result<fenk::Amount, std::string> a = fenk::types::parse_amount(text);
  if (!a.ok()) {
    const std::string& e = a.error();
    if (e != "Enter an amount such as 1.5" && e != "Amounts can have at most 8 decimal places" &&
        e != "Amount is too large") {
      std::abort();
    }
  } else {
    if (*a > fenk::kMaxMoney) std::abort();
    const fenk::Result<fenk::Amount, std::string> back = fenk::types::parse_amount(fenk::types::format_amount(*a));
    if (!back.ok() || *back != *a) std::abort();
  }
  // Any 64-bit value formats; within the limit its text parses back to it.
  if (size >= 8) {
    uint64_t units;
    std::memcpy(&units, data, 8);
    units %= fenk::kMaxMoney + 1;
    const fenk::Result<fenk::Amount, std::string> back = fenk::types::parse_amount(fenk::types::format_amount(units));
    if (!back.ok() || *back != units) std::abort();
  }
  return 0;
}
