// fatal: the stop for a broken internal invariant. Never for anything a file, a peer or a user can cause.
#pragma once

#include <string_view>

namespace tolv {

// Writes `message` to standard error and aborts the program.
[[noreturn]] void fatal(std::string_view message);

}  // namespace tolv
