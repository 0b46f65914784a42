// The wallet file reader on arbitrary bytes: no crash, and a document that reads writes back to a
// text that reads as the same record and writes the very same bytes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/wallet_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto read = fenk::wallet::read_data(fenk::ByteSpan(data, size));
  if (!read.ok()) {
    if (read.error().find(" at line ") == std::string::npos) std::abort();
    return 0;
  }
  fenk::SecretBuffer text;
  fenk::wallet::write_data(*read, text);
  const auto again = fenk::wallet::read_data(text.span());
  if (!again.ok() || !(*again == *read)) std::abort();
  fenk::SecretBuffer text2;
  fenk::wallet::write_data(*again, text2);
  if (text2.view() != text.view()) std::abort();
  return 0;
}
