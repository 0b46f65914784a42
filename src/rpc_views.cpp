#include <algorithm>

#include "src/rpc.h"

namespace fenk::rpc {

std::string format_amount_plain(Amount units) {
  std::string text = types::format_amount(units);
  std::erase(text, ',');
  return text;
}

}  // namespace fenk::rpc
