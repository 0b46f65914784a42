// The command server's request parser on arbitrary bytes, fed whole and then cut into pieces at
// points the input's first bytes choose: both ways must reach the same state and body, and a
// complete request never holds more body than the limit.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "src/lib/http.h"
#include "tolv/src/fatal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t step = 1 + data[0] % 61;
  const std::span<const uint8_t> text(data + 1, size - 1);

  fenk::http::RequestParser whole;
  const auto state = whole.feed(text);

  fenk::http::RequestParser pieces;
  auto piece_state = fenk::http::RequestParser::State::Head;
  for (size_t at = 0; at < text.size(); at += step) piece_state = pieces.feed(text.subspan(at, std::min(step, text.size() - at)));

  if (state != piece_state) tolv::fatal("pieces reached another state");
  if (whole.body().view() != pieces.body().view()) tolv::fatal("pieces gave another body");
  if (whole.body().size() > fenk::http::kBodyLimit) tolv::fatal("body above the limit");
  whole.finish();
  return 0;
}
