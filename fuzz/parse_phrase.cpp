// wallet::parse_phrase on arbitrary text: a phrase that parses gives a seed whose own phrase parses
// to the same seed, and every refusal is one of the fixed texts. The first 32 bytes, taken as a
// seed, also make a phrase that parses back to them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "src/wallet.h"

namespace {

void check_round_trip(const fenk::Seed& seed) {
  const fenk::SecretString phrase = fenk::wallet::encode_phrase(seed);
  const fenk::Result<fenk::Seed, std::string> back = fenk::wallet::parse_phrase(phrase.view());
  if (!back.ok() || !(*back == seed)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const fenk::Result<fenk::Seed, std::string> r = fenk::wallet::parse_phrase(text);
  if (r.ok()) {
    check_round_trip(*r);
  } else {
    const std::string& e = r.error();
    if (e != "A Fenk recovery phrase has 24 words." &&
        !(e.starts_with("That recovery phrase is not valid (") && e.ends_with(")."))) {
      std::abort();
    }
  }
  if (size >= fenk::Seed::kSize) {
    fenk::Seed seed;
    std::memcpy(seed.data(), data, fenk::Seed::kSize);
    check_round_trip(seed);
  }
  return 0;
}
